#include "client/sorted_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "client/big_endian.h"

namespace repl::client {

std::size_t SortedKeys::bytes() const {
  return chunks_.size() * kChunkBytes + blocks_.capacity() * sizeof(const char*) +
         directory_.capacity() * sizeof(uint32_t);
}

std::size_t SortedKeys::leading(std::string_view key) const {
  if (directoryBits_ == 0) return 0;
  const uint64_t first = readBigEndian(key.data(), 8);
  return static_cast<std::size_t>(first >> (64 - directoryBits_));
}

std::size_t SortedKeys::blockFor(std::string_view key) const {
  const std::size_t bucket = leading(key);
  // Blocks before the bucket's start before the key, those after it after.
  const auto first = blocks_.begin() + directory_[bucket];
  const auto last = blocks_.begin() + directory_[bucket + 1];
  const auto after = std::upper_bound(first, last, key.data(), [&](const char* k, const char* b) {
    return std::memcmp(k, b, width_) < 0;
  });
  return after == blocks_.begin() ? blocks_.size()
                                  : static_cast<std::size_t>(after - blocks_.begin()) - 1;
}

bool SortedKeys::contains(std::string_view key) const {
  if (count_ == 0 || key.size() != width_) return false;
  const std::size_t block = blockFor(key);
  if (block == blocks_.size()) return false;
  // Walks the block knowing how many leading bytes the key shares with the
  // key before (`same`), which sorts before it: a key sharing more with that
  // one sorts before the key too, one sharing less after it, and only one
  // sharing as much is compared, from there on.
  const unsigned char* at = reinterpret_cast<const unsigned char*>(blocks_[block]);
  const auto* wanted = reinterpret_cast<const unsigned char*>(key.data());
  std::size_t same = static_cast<std::size_t>(std::mismatch(at, at + width_, wanted).first - at);
  if (same == width_) return true;
  at += width_;
  const std::size_t keys = std::min(kBlockKeys, count_ - block * kBlockKeys);
  for (std::size_t i = 1; i < keys; ++i) {
    const std::size_t shared = *at++;
    const std::size_t rest = width_ - shared;
    if (shared < same) return false;
    if (shared == same) {
      const std::size_t more =
          static_cast<std::size_t>(std::mismatch(at, at + rest, wanted + same).first - at);
      if (more == rest) return true;
      if (at[more] > wanted[same + more]) return false;
      same += more;
    }
    at += rest;
  }
  return false;
}

SortedKeys::Builder::Builder(std::size_t width) { keys_.width_ = width; }

bool SortedKeys::Builder::add(std::string_view key) {
  const std::size_t width = keys_.width_;
  if (keys_.count_ > 0 && std::memcmp(key.data(), last_.data(), width) < 0) return false;
  if (keys_.count_ % kBlockKeys == 0) {
    // A block starts: room for the whole of it in one chunk.
    const std::size_t blockBytes = kBlockKeys * (width + 1);
    if (keys_.chunks_.empty() || chunkUsed_ + blockBytes > kChunkBytes) {
      keys_.chunks_.push_back(std::make_unique<char[]>(kChunkBytes));
      chunkUsed_ = 0;
    }
    char* at = keys_.chunks_.back().get() + chunkUsed_;
    keys_.blocks_.push_back(at);
    std::memcpy(at, key.data(), width);
    chunkUsed_ += width;
  } else {
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(key.begin(), key.end(), last_.begin()).first - key.begin());
    char* at = keys_.chunks_.back().get() + chunkUsed_;
    *at++ = static_cast<char>(shared);
    std::memcpy(at, key.data() + shared, width - shared);
    chunkUsed_ += 1 + width - shared;
  }
  last_.assign(key);
  ++keys_.count_;
  return true;
}

SortedKeys SortedKeys::Builder::finish() && {
  SortedKeys keys = std::move(keys_);
  // About one block per directory entry, at most 2^16 entries.
  const std::size_t blocks = keys.blocks_.size();
  keys.directoryBits_ = blocks < 2 ? 0 : std::min<unsigned>(16, std::bit_width(blocks) - 1);
  keys.directory_.assign((std::size_t{1} << keys.directoryBits_) + 1, 0);
  std::size_t block = 0;
  for (std::size_t bucket = 0; bucket < keys.directory_.size(); ++bucket) {
    while (block < blocks &&
           keys.leading(std::string_view(keys.blocks_[block], keys.width_)) < bucket) {
      ++block;
    }
    keys.directory_[bucket] = static_cast<uint32_t>(block);
  }
  keys.directory_.back() = static_cast<uint32_t>(blocks);
  keys.blocks_.shrink_to_fit();
  return keys;
}

}  // namespace repl::client
