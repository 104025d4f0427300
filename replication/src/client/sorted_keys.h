// A set of keys of one fixed width, given in ascending byte order and held
// compactly: in blocks of 16, each block's first key whole and every other
// key as the count of leading bytes it shares with the one before it and
// the bytes after those. A kind's keys read in index order share much (the
// versions of one record differ only in their time), so the set takes a
// fraction of the keys' own bytes. A key is found from a directory indexed
// by its leading bits (the blocks whose first keys start with them), a
// binary search over those blocks' first keys and a walk through one block.
//
// Built once through a Builder and read-only afterwards: any number of
// threads may then look keys up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace repl::client {

class SortedKeys {
 public:
  class Builder;

  SortedKeys() = default;
  std::size_t size() const { return count_; }
  // The bytes the set holds.
  std::size_t bytes() const;
  bool contains(std::string_view key) const;

 private:
  static constexpr std::size_t kBlockKeys = 16;
  // Blocks are laid out in chunks of this size, so that the set grows
  // without ever copying what it holds.
  static constexpr std::size_t kChunkBytes = 256 << 10;

  // The key's leading bits that index directory_.
  std::size_t leading(std::string_view key) const;
  // The last block whose first key is at most `key`; blocks_.size() when none.
  std::size_t blockFor(std::string_view key) const;

  std::size_t width_ = 0;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<const char*> blocks_;
  // For each value of the leading bits, the first block whose first key's
  // leading bits are that value or more; one entry more at the end.
  std::vector<uint32_t> directory_;
  unsigned directoryBits_ = 0;
};

class SortedKeys::Builder {
 public:
  // `width`: at least 8 bytes and less than 256.
  explicit Builder(std::size_t width);
  // Appends `key` (width bytes); false, appending nothing, when it sorts
  // before the key added last.
  bool add(std::string_view key);
  // The bytes held so far.
  std::size_t bytes() const { return keys_.bytes(); }
  SortedKeys finish() &&;

 private:
  SortedKeys keys_;
  std::size_t chunkUsed_ = 0;
  std::string last_;
};

}  // namespace repl::client
