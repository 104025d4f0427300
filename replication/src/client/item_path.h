// Item paths: the route of one whole record, built from the keys of its list
// record. The kind's item prefix is followed by its path fields, joined by
// "/": each text key percent-encoded as one path segment (the server decodes
// the path, so a user name with blanks, "%", "?", "#" or non-ASCII letters
// arrives intact), the time in RFC 3339 form with a numeric offset, since the
// item patterns of the server admit "+00:00" where the short "Z" would not be
// read by every server of this protocol. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/kind.h"
#include "common/status.h"

namespace repl::client {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as "%XX" with upper-case hexadecimal digits.
std::string percentEncodeSegment(std::string_view text);

// The record's path fields, joined by "/": what follows the item prefix.
StatusOr<std::string> itemPathKeys(const AnyRecord& record);

// The item prefix of the record's kind and its path fields.
StatusOr<std::string> itemPath(const AnyRecord& record);

}  // namespace repl::client
