// The bytes of a record's key columns as the database stores them, for
// comparing listed keys with the target's in memory (see target_keys.h for
// the forms read plainly). Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace repl::client {

// How a key column's values are compared.
enum class KeyForm { kUuid, kTime, kTimeWithZone };

// The bytes of one key column of `form`: 16 for a uuid, 8 for a time.
std::size_t keyWidth(KeyForm form);

// The bytes of a record's key columns, each as plainKeyBytes gives them for
// the text the record's lookup sends, without making that text where the
// value alone says it: a uuid field's text, a time. False where any of them
// is false.
bool recordKeyBytes(const std::vector<KeyForm>& forms, const AnyRecord& record, std::string& key);

// The bytes that the text a statement is sent for `time` (parameterText)
// reads as in a column of type timestamp (`withZone` false) or timestamptz.
// False, with nothing appended, where the database would read the text
// otherwise (a fraction beyond microseconds, a year outside 0001-9999, an
// offset of 15 hours or more).
bool timeValueBytes(const Time& time, bool withZone, std::string& out);

// The bytes of a uuid's text in the 36-character form, or of a time's text
// (what the lookup sends) as the database stores it for the form: microseconds
// since 2000-01-01, big-endian. False outside the plain forms.
bool plainKeyBytes(KeyForm form, std::string_view text, std::string& out);

}  // namespace repl::client
