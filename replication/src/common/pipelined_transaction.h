// Statements run as one transaction sent and answered in one round trip
// (libpq's pipeline mode): either all of them commit or none does. Each is
// prepared first as by runPrepared. The error is the first failing
// statement's, as runPrepared would give it. When the connection broke on the
// way it is dropped (the next statement connects afresh) and the error is the
// loss, as a statement alone on that connection would have answered. The
// server's answers (one short command tag per statement) are read only after
// everything is sent, so the owner keeps the number of statements to what
// socket buffers hold (hundreds).
//
// Used by one thread at a time, with the connection it is given.
#pragma once

#include <cstddef>
#include <vector>

#include "common/connection.h"
#include "common/query_result.h"
#include "common/status.h"

namespace repl {

class PipelinedTransaction {
 public:
  // Sends the statements (the error is a failure to send them, and the
  // connection is then dropped). Until finish() nothing else may use the
  // connection. Nothing to finish when none were sent.
  Status send(Connection& connection, const std::vector<BoundStatement>& statements);
  // Reads the outcome of what send() sent.
  Status finish(Connection& connection);
  bool underWay() const { return sentStatements_ > 0; }

 private:
  // Reads the answers up to the sync point; the first error among them.
  Status collect(Connection& connection, std::size_t statements);

  std::size_t sentStatements_ = 0;  // sent and not yet finished
};

}  // namespace repl
