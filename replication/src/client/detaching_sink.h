// The body of a large item or batch answer as it arrives, kept as its text
// but for the values of one member of each record, a member whose text is
// bytes in base64 (an attachment's): once the body has reached kDetachFrom
// bytes, each such value is decoded into its bytes as it arrives, kept apart
// by record, and left in the text as "" (so the rest of the text decodes as
// before, to the same record but for that member). A large record then
// costs its bytes, not its text, its decoded text and its record beside
// each other.
//
// Only values as the server writes them are detached: a string of base64
// digits, its lines ended by escaped line feeds ("\n"), padded at its end.
// Anything else in such a value (another escape, a misplaced pad, a digit
// short) makes the sink fail: the caller then asks for the answer again and
// decodes it whole, so that whatever it holds fails, or inserts, exactly as
// it always would.
//
// Used by the transport's thread while the answer arrives, then by its
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/body_sink.h"

namespace repl::client {

class DetachingSink : public BodySink {
 public:
  static constexpr std::size_t kDetachFrom = std::size_t{16} << 20;

  // `member` names the bytes member; `inArray`: the answer is a JSON array
  // of records (a batch's), else one record (an item's).
  DetachingSink(std::string_view member, bool inArray, std::size_t detachFrom = kDetachFrom);

  void write(std::string_view part) override;
  void announced(std::size_t length) override { announced_ = length; }

  // Whether a value couldn't be detached: the text is then no answer.
  bool failed() const { return failed_; }
  // The text, its detached values left empty.
  std::string takeText() { return std::move(text_); }
  // The bytes detached from the `index`-th record (0 for an item's answer).
  std::optional<std::string> takeBytes(std::size_t index);

 private:
  void scan(std::string_view part);
  // A character of a detached value.
  void detach(char c);
  void fail() { failed_ = true; }

  const std::string member_;
  const int recordDepth_;  // the depth of a record's members
  const std::size_t detachFrom_;
  std::size_t announced_ = 0;
  std::size_t scanned_ = 0;  // bytes of the body seen by scan()
  bool scanning_ = false;
  bool failed_ = false;
  std::string text_;

  // Where the scan is in the JSON text.
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool expectingKey_ = false;  // at a record's members, before the next key
  bool inKey_ = false;
  std::string key_;
  bool memberNamed_ = false;  // the key just read names the bytes member
  bool valueNext_ = false;    // its value comes next
  std::size_t records_ = 0;   // records begun

  // The value being detached.
  bool detaching_ = false;
  bool detachEscaped_ = false;
  unsigned quartet_ = 0;  // digits of the group under way
  std::uint32_t group_ = 0;
  int pads_ = 0;
  std::string* bytes_ = nullptr;
  std::vector<std::optional<std::string>> detached_;  // by record
};

}  // namespace repl::client
