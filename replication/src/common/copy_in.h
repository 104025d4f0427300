// "COPY ... FROM STDIN" on a Connection in two steps, so that the owner works
// on while the database takes the rows: send() starts the statement, hands
// over every byte of the data and ends it; finish() reads its outcome. The
// statement is one transaction of its own: all of its rows are committed, or
// none is. The error is the database's (libpq's message); a connection that
// broke on the way is dropped and the error is its loss (kUnavailable), as a
// statement alone on it would have answered.
//
// Used by one thread at a time, with the connection it is given; between the
// two steps nothing else may use the connection.
#pragma once

#include <string_view>

#include "common/connection.h"
#include "common/status.h"

namespace repl {

class CopyIn {
 public:
  // The error is a failure to start the statement or to send the data; the
  // statement's outcome is then read already, and there is nothing to finish.
  Status send(Connection& connection, std::string_view statement, std::string_view data);
  Status finish(Connection& connection);
  bool underWay() const { return underWay_; }

 private:
  // The statement's result and whatever follows it up to the end.
  Status collect(Connection& connection);
  // A send that failed: the statement's outcome if it has one, else the failure.
  Status unsent(Connection& connection, std::string_view otherwise);

  bool underWay_ = false;
};

}  // namespace repl
