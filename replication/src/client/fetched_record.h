// A whole record as fetched from the server, ready to insert: the record,
// and, for a kind whose member holds bytes in base64 (an attachment), those
// bytes when they were decoded as the answer arrived (see DetachingSink): the
// member's text is then empty, and the insert takes the bytes themselves.
// A plain value.
#pragma once

#include <optional>
#include <string>

#include "common/records.h"

namespace repl::client {

struct FetchedRecord {
  AnyRecord record;
  std::optional<std::string> bytes;
};

}  // namespace repl::client
