/*
 * Buffers a JSON answer until it reaches a size threshold, then replays the held text through a
 * character scanner that also takes each later piece. The scanner copies characters to the kept
 * text, but hands the named member's string values to a base64 decoder that fills a buffer per
 * record. All scan and decode state lives in fields, so a piece may end anywhere, even inside an
 * escape or a base64 group. A failure is final: later pieces are ignored.
 */
#include "client/detaching_sink.h"

#include <cstdint>
#include <utility>

#include "client/base64_digit.h"

namespace repl::client {

DetachingSink::DetachingSink(std::string_view member, bool inArray, std::size_t detachFrom)
    : member_(member), recordDepth_(inArray ? 2 : 1), detachFrom_(detachFrom) {}

void DetachingSink::write(std::string_view part) {
  if (failed_) return;
  if (!scanning_) {
    text_.append(part);
    if (text_.size() < detachFrom_) return;
    // Large: from here on its values are detached, from its first byte.
    scanning_ = true;
    // The held text is moved out first because scan() appends to text_ while it reads its input.
    std::string held = std::move(text_);
    text_.clear();
    scan(held);
    return;
  }
  scan(part);
}

// Each value can be taken once. Records after the last detached value have no slot, hence the
// bounds check.
std::optional<std::string> DetachingSink::takeBytes(std::size_t index) {
  if (index >= detached_.size() || !detached_[index]) return std::nullopt;
  std::optional<std::string> bytes = std::move(detached_[index]);
  // A moved-from optional still holds a value, so it is reset to make a second call return
  // nullopt.
  detached_[index].reset();
  return bytes;
}

void DetachingSink::scan(std::string_view part) {
  for (char c : part) {
    ++scanned_;
    if (failed_) return;
    if (detaching_) {
      detach(c);
      continue;
    }
    if (valueNext_ && !inString_ && c == '"') {
      // The bytes member's text begins: it goes to its bytes, with room for
      // all of what the answer has left.
      valueNext_ = false;
      detaching_ = true;
      detachEscaped_ = false;
      quartet_ = 0;
      group_ = 0;
      pads_ = 0;
      if (detached_.size() < records_) detached_.resize(records_);
      std::optional<std::string>& slot = detached_[records_ - 1];
      // A repeated member starts again with an empty string, so the later value wins. bytes_ stays
      // valid because detached_ can't grow until this value ends.
      slot.emplace();
      if (announced_ > scanned_) slot->reserve((announced_ - scanned_) / 4 * 3 + 3);
      bytes_ = &*slot;
      continue;
    }
    text_.push_back(c);
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inKey_) {
          inKey_ = false;
          memberNamed_ = key_ == member_;
        }
        continue;
      }
      if (inKey_) key_.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        // In a batch, '[' makes the depth 1 and '{' makes it 2, so strings nested deeper are never
        // taken as keys.
        inKey_ = depth_ == recordDepth_ && expectingKey_;
        if (inKey_) {
          key_.clear();
          expectingKey_ = false;
        }
        valueNext_ = false;
        break;
      case '{':
        ++depth_;
        if (depth_ == recordDepth_) {
          expectingKey_ = true;
          ++records_;
        }
        valueNext_ = false;
        break;
      case '[':
        ++depth_;
        valueNext_ = false;
        break;
      case '}':
      case ']':
        --depth_;
        valueNext_ = false;
        break;
      case ':':
        valueNext_ = depth_ == recordDepth_ && memberNamed_;
        memberNamed_ = false;
        break;
      case ',':
        if (depth_ == recordDepth_) expectingKey_ = true;
        valueNext_ = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        valueNext_ = false;
        memberNamed_ = false;
    }
  }
}

void DetachingSink::detach(char c) {
  if (detachEscaped_) {
    detachEscaped_ = false;
    // A line's end; the database ignores it as it decodes.
    if (c != 'n') fail();
    return;
  }
  if (c == '\\') {
    detachEscaped_ = true;
    return;
  }
  if (c == '"') {
    if (quartet_ != 0) return fail();
    detaching_ = false;
    bytes_ = nullptr;
    // The opening quote was withheld from the text too, so both are written here.
    text_.append("\"\"");
    return;
  }
  // Nothing but line ends after the padding.
  if (pads_ > 0 && quartet_ == 0) return fail();
  if (c == '=') {
    if (quartet_ < 2) return fail();
    ++pads_;
  } else {
    const int digit = base64Digit(c);
    if (digit < 0 || pads_ > 0) return fail();
    // The first digit takes the top six of 24 bits. For "QQ==", 16 << 18 | 16 << 12 is 0x410000,
    // and two pads leave one byte, 0x41.
    group_ |= static_cast<std::uint32_t>(digit) << (6 * (3 - quartet_));
  }
  if (++quartet_ < 4) return;
  bytes_->push_back(static_cast<char>(group_ >> 16));
  if (pads_ < 2) bytes_->push_back(static_cast<char>((group_ >> 8) & 0xff));
  if (pads_ < 1) bytes_->push_back(static_cast<char>(group_ & 0xff));
  quartet_ = 0;
  group_ = 0;
}

}  // namespace repl::client
