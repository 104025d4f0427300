// The two plain statement styles on a Connection: a statement run once, and
// a statement prepared once per connection and run by name afterwards. Both
// send their positional parameters ($1, $2, ...) separately from the
// statement, as text (or, prepared, all in their types' binary forms), and
// connect first when not connected. Stateless; the connection
// is used by one thread at a time.
#pragma once

#include <string_view>
#include <vector>

#include "common/connection.h"
#include "common/query_result.h"
#include "common/status.h"

namespace repl {

// The form in which a statement's values come back.
enum class ResultValues { kText, kBinary };

StatusOr<QueryResult> runStatement(Connection& connection, std::string_view statement,
                                   const std::vector<TextParam>& params);

StatusOr<QueryResult> runPrepared(Connection& connection, std::string_view statement,
                                  const std::vector<TextParam>& params, ResultValues values);

// The same with every parameter in its type's binary form, values as text.
StatusOr<QueryResult> runPreparedWithBinaryParams(Connection& connection,
                                                  std::string_view statement,
                                                  const std::vector<std::string>& params);

}  // namespace repl
