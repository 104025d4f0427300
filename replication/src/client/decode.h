// Decoding of the server's answers: the JSON text of a list or an item, and
// `mapToStruct`, which builds a record of a kind from one decoded object.
//
// A member sets the field of exactly its name (letter case included); a
// member that names no field is ignored. "Index" and "Depth" take any JSON
// number, truncated toward zero; "Modified" and "Timestamp" are read by the
// strict RFC 3339 parser (a value that is no text counts as text that doesn't
// parse) under "Unable to parse time"; every other member must have exactly
// its field's type, null being no value of any. A member that can't be stored
// fails the record: no record is made. Of two members with one name, the
// later wins.
//
// Stateless; thread-safe.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "common/kind.h"
#include "common/status.h"

namespace repl::client {

// A list answer: a JSON array of objects, a null element counting as an
// object with no members, or the literal null, which counts as no records.
// (A pass decodes it as it arrives, with ListStream, to the same result.)
StatusOr<std::vector<boost::json::object>> decodeListBody(std::string_view body);

// The name of a JSON value's kind as the decoder's messages write it.
std::string_view jsonKindName(const boost::json::value& value);

// The parser's options for every answer, and the decoder's message for text
// that isn't JSON (`anythingButBlanks`: the text held more than blanks), so
// that a list decoded as it arrives reads and fails as the whole text does.
boost::json::parse_options answerParseOptions();
Error jsonSyntaxError(bool anythingButBlanks, const boost::system::error_code& ec);

// An item answer: one JSON object, or the literal null as an empty one; its
// values in `storage` (which must outlive it) when given.
StatusOr<boost::json::object> decodeItemBody(std::string_view body,
                                             boost::json::storage_ptr storage = {});

// The record of an item answer's text: what mapToStruct makes of
// decodeItemBody's object, read without a parser where the text is a plain
// object (plainObjectRecordInto). Raises decodeItemBody's failure under
// "fullItem Unmarshal", and mapToStruct's as it is.
AnyRecord itemRecord(std::string_view body, Kind kind);

// A new record of `kind`, filled from `input`; the error is the first member
// that can't be stored.
StatusOr<AnyRecord> decodeRecord(const boost::json::object& input, Kind kind);
// The same, its error raised as it is.
AnyRecord mapToStruct(const boost::json::object& input, Kind kind);

// The record that decodeRecord makes of the JSON text `json`, made in
// `record` (of the kind it holds) and reusing the room of its texts, read
// without a JSON parser when the text is a flat object of plain texts:
// members "Name":"text" (blanks allowed between tokens), each name and text
// of printable ASCII without a quote or backslash. False for any other text,
// and where decodeRecord would fail (it then says why), `record` then
// holding some record of its kind.
bool plainObjectRecordInto(std::string_view json, AnyRecord& record);

}  // namespace repl::client
