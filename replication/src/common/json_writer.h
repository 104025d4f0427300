// The JSON form of records: compact, members in declared order, if-set members
// left out when empty, texts escaped byte for byte as peers expect (\" \\ \n \r,
// other controls and < > & as \u00xx, U+2028/U+2029, invalid UTF-8 as \ufffd).
// Stateless free functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/status.h"

namespace repl {

// Appends `text` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);
// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// Appends one record as a JSON object. Fails (leaving `out` in an unspecified
// state) when a time has no JSON form (a year outside 0-9999).
Status appendRecordJson(std::string& out, const AnyRecord& record);

// One record as a JSON object.
StatusOr<std::string> recordJson(const AnyRecord& record);

// A list of records as a JSON array, "[]" when empty.
StatusOr<std::string> listJson(const std::vector<AnyRecord>& records);

// JSON text written in pieces: whoever writes appends to text() and calls
// written(), which hands the text to `flush` once it holds `pieceBytes`
// (flush takes what it wants of it, and may leave it).
class JsonPieces {
 public:
  using Flush = std::function<void(std::string& text)>;
  JsonPieces(std::string& text, Flush flush, std::size_t pieceBytes = std::size_t{64} << 10)
      : text_(text), flush_(std::move(flush)), pieceBytes_(pieceBytes) {}

  std::string& text() { return text_; }
  void written() {
    if (text_.size() >= pieceBytes_ && flush_) flush_(text_);
  }
  std::size_t pieceBytes() const { return pieceBytes_; }

 private:
  std::string& text_;
  Flush flush_;
  const std::size_t pieceBytes_;
};

// A text member too large to copy into its record, written from where it
// lies (a database result) in pieces: its bytes as a text, escaped as
// appendJsonString escapes them, or bytes written in the database's base64
// form (encode(..., 'base64'): lines of 76 characters, each ended by a line
// feed, the last one too when it is full).
struct LargeText {
  enum class Form { kText, kBase64 };
  Form form = Form::kText;
  std::string_view bytes;
};

// Appends the database's base64 form of `bytes` (encode(..., 'base64')).
void appendDatabaseBase64(std::string& out, std::string_view bytes);

// Appends one record as a JSON object, as appendRecordJson does, but the
// member of every field that `large` names (by the field's index in its
// kind's fields; `large` holds one entry per field, or none) is written from
// there, in pieces; written() is called as the text grows.
Status writeRecordJson(JsonPieces& out, const AnyRecord& record,
                       std::span<const std::optional<LargeText>> large);

}  // namespace repl
