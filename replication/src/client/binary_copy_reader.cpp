/*
 * Decodes binary COPY data that arrives in arbitrary pieces. Each read() appends its piece to a
 * buffer, takes the whole rows off the front and erases them, so an unfinished row waits for the
 * next piece. The stage only moves forward, from header to rows to ended. A false return skips the
 * erase, so the reader must not be fed again after one.
 */
#include "client/binary_copy_reader.h"

#include <cstdint>
#include <utility>

#include "client/big_endian.h"

namespace repl::client {
namespace {

// The length is given because the signature ends in a zero byte, which a length counted from the
// literal would drop.
constexpr std::string_view kCopySignature{"PGCOPY\n\377\r\n\0", 11};

uint32_t readUint32(const char* at) { return static_cast<uint32_t>(readBigEndian(at, 4)); }

}  // namespace

BinaryCopyReader::BinaryCopyReader(std::vector<std::size_t> widths) : widths_(std::move(widths)) {}

void BinaryCopyReader::releasePartial() {
  partial_.clear();
  partial_.shrink_to_fit();
}

// The binary copy: a signature, flags and a header extension, then each row
// as a count of fields and each field as a length (-1 for NULL) and its
// bytes, and -1 for a count at the end.
bool BinaryCopyReader::read(std::string_view data) {
  partial_.append(data);
  std::size_t at = 0;
  const std::size_t size = partial_.size();
  const char* bytes = partial_.data();
  if (stage_ == Stage::kHeader) {
    // The 8 bytes are the flags and the extension's length, four each, so without an extension the
    // rows start at byte 19.
    if (size < kCopySignature.size() + 8) return true;
    if (std::string_view(bytes, kCopySignature.size()) != kCopySignature) return false;
    const std::size_t extension = readUint32(bytes + kCopySignature.size() + 4);
    if (size < kCopySignature.size() + 8 + extension) return true;
    at = kCopySignature.size() + 8 + extension;
    stage_ = Stage::kRows;
  }
  while (stage_ == Stage::kRows && at + 2 <= size) {
    const uint16_t count = static_cast<uint16_t>(readBigEndian(bytes + at, 2));
    if (count == 0xffff) {
      stage_ = Stage::kEnded;
      at += 2;
      break;
    }
    if (count != widths_.size()) return false;
    // A whole row first.
    std::size_t end = at + 2;
    // This loop only measures: `at` stays on the row's start, so breaking off leaves the row
    // buffered to be measured again.
    bool whole = true, hasNull = false;
    for (std::size_t field = 0; field < count; ++field) {
      if (end + 4 > size) {
        whole = false;
        break;
      }
      const uint32_t length = readUint32(bytes + end);
      end += 4;
      if (length == 0xffffffff) {
        hasNull = true;
        continue;
      }
      // Checked before waiting for the bytes, so a wrong length fails at once instead of buffering
      // up to it.
      if (length != widths_[field]) return false;
      if (end + length > size) {
        whole = false;
        break;
      }
      end += length;
    }
    if (!whole) break;
    if (!hasNull) {
      // With widths 16 and 8 a row takes 2 + 4 + 16 + 4 + 8 = 34 bytes, of which 24 are kept.
      for (std::size_t field = 0, value = at + 2; field < count; ++field) {
        rows_.append(bytes + value + 4, widths_[field]);
        value += 4 + widths_[field];
      }
    }
    at = end;
  }
  partial_.erase(0, at);
  return stage_ != Stage::kEnded || partial_.empty();
}

}  // namespace repl::client
