// The two plain statement styles on a Connection: a statement run once, and
// a statement prepared once per connection and run by name afterwards. Both
// send their positional parameters ($1, $2, ...) as text, separately from the
// statement, and connect first when not connected. Stateless; the connection
// is used by one thread at a time.
#pragma once

#include <functional>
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

// A bound statement (its binary values as bytes), prepared as runPrepared
// prepares it, its values in text form.
StatusOr<QueryResult> runBound(Connection& connection, const BoundStatement& statement);

// The same, its rows handed to `row` one at a time as they arrive (libpq's
// single-row mode), each a result of one row, so that no more than one row
// is held at once. When `row` answers false, the rest of the statement is
// given up: the database is asked to cancel it and whatever still comes is
// read and dropped, and the outcome is ok. The error is the statement's.
Status runPreparedByRow(Connection& connection, std::string_view statement,
                        const std::vector<TextParam>& params, ResultValues values,
                        const std::function<bool(QueryResult row)>& row);

}  // namespace repl
