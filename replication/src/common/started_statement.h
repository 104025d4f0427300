// A prepared statement sent without waiting, for a caller that waits on the
// connection's socket itself. Until it ends, the connection is in libpq's
// non-blocking mode and nothing else may use it.
//
// Used by one thread at a time, with the connection it is given.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/connection.h"
#include "common/query_result.h"
#include "common/statements.h"

namespace repl {

class StartedStatement {
 public:
  enum class Step { kWantWrite, kWantRead, kDone, kFailed };

  // Only a statement already prepared on an open, healthy connection is
  // started (false otherwise, and nothing was sent).
  bool start(Connection& connection, std::string_view statement,
             const std::vector<TextParam>& params, ResultValues values = ResultValues::kText);
  // Sends what the statement still has queued: kWantWrite while the socket
  // can't take it all, then kWantRead.
  Step flush(Connection& connection);
  // Takes in what has arrived: kWantRead until the answer is whole, then
  // kDone with `result` set, and the connection is blocking again. Any
  // failure, the database's own error included, is kFailed: the caller stops
  // watching the socket, then calls abandon().
  Step read(Connection& connection, std::optional<QueryResult>& result);
  // Closes the connection of a statement that didn't end well, so that it is
  // never reused in an unknown state.
  void abandon(Connection& connection);

 private:
  Step fail();

  std::optional<QueryResult> result_;  // the last result read so far
};

}  // namespace repl
