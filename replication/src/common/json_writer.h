// The JSON form of records: compact, members in declared order, if-set members
// left out when empty, texts escaped byte for byte as peers expect (\" \\ \n \r,
// other controls and < > & as \u00xx, U+2028/U+2029, invalid UTF-8 as \ufffd).
// Stateless free functions; thread-safe.
#pragma once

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

}  // namespace repl
