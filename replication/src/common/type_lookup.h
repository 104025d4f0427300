// The type names ("timestamp without time zone", "cstring") that a database
// infers for a statement's parameters or gives its result's columns, in
// order, and the description itself, read from the statement prepared on a
// Connection. Stateless; the
// connection is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/connection.h"
#include "common/status.h"

namespace repl {

StatusOr<std::vector<std::string>> parameterTypes(Connection& connection,
                                                  std::string_view statement);
StatusOr<std::vector<std::string>> columnTypes(Connection& connection, std::string_view statement);
// The prepared statement's description: its result's column names and types
// (QueryResult::columnName, columnType), without rows.
StatusOr<QueryResult> describePrepared(Connection& connection, std::string_view statement);

}  // namespace repl
