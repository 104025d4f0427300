/*
 * Feeds data to a COPY FROM STDIN statement and reads its outcome later. send() starts the
 * statement, passes the data on in pieces, ends the copy and sets underWay_; finish() clears that
 * flag and lets collect() read the results. A send that fails midway goes through unsent(), which
 * collects at once, so the flag stays false and a later finish() has nothing to do.
 */
#include "common/copy_in.h"

#include <cstring>
#include <string>

namespace repl {

Status CopyIn::send(Connection& connection, std::string_view statement, std::string_view data) {
  if (Status error = connection.usable(); !error.ok()) return error.error();
  const std::string text(statement);
  PGresult* started = PQexec(connection.get(), text.c_str());
  if (PQresultStatus(started) != PGRES_COPY_IN) {
    // An ordinary statement that succeeds passes finish() without an error; it has already run,
    // yet the caller still gets one below.
    StatusOr<QueryResult> failed = connection.finish(started);
    while (PGresult* rest = PQgetResult(connection.get())) PQclear(rest);
    if (!failed) return failed.error();
    return Error{"the statement copies nothing in"};
  }
  PQclear(started);
  // The data goes in pieces libpq buffers without copying all of it twice.
  constexpr std::size_t kPiece = 1 << 20;
  // 2,500,000 bytes go as two pieces of 1,048,576 and one of 402,848; pieces may split a row.
  // Empty data sends none, and the copy just ends.
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::string_view piece = data.substr(at, kPiece);
    if (PQputCopyData(connection.get(), piece.data(), static_cast<int>(piece.size())) != 1) {
      return unsent(connection, "the copy's data was not sent");
    }
  }
  // PQflush gives 0 only when nothing is left in libpq's buffer, so the database has the whole
  // copy before the caller turns to other work.
  if (PQputCopyEnd(connection.get(), nullptr) != 1 || PQflush(connection.get()) != 0) {
    return unsent(connection, "the copy's end was not sent");
  }
  underWay_ = true;
  return okStatus();
}

Status CopyIn::unsent(Connection& connection, std::string_view otherwise) {
  // Copied first, because collect() may change the connection's message or drop the connection.
  const Error failed = connection.lastError(otherwise);
  if (Status outcome = collect(connection); !outcome.ok()) return outcome;
  return connection.marked(failed);
}

Status CopyIn::finish(Connection& connection) {
  if (!underWay_) return okStatus();
  // Cleared before collecting, so a failed outcome is reported once and a repeated call returns
  // ok.
  underWay_ = false;
  return collect(connection);
}

Status CopyIn::collect(Connection& connection) {
  PGconn* conn = connection.get();
  PGresult* result = PQgetResult(conn);
  while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
  // As for a statement alone, a lost connection answers the loss itself
  // rather than the server's farewell before it.
  if (PQstatus(conn) == CONNECTION_BAD) {
    std::string said = PQerrorMessage(conn);
    const char* farewell = result != nullptr ? PQresultErrorMessage(result) : "";
    // If the connection says "A\nB" and the result says "A\n", only "B" is kept. The farewell
    // points into the result, which is therefore cleared afterwards.
    if (*farewell != '\0' && said.starts_with(farewell)) said.erase(0, std::strlen(farewell));
    PQclear(result);
    Error lost{trimmedMessage(said.c_str()), ErrorCode::kUnavailable};
    if (lost.text.empty()) lost.text = "connection to the database is broken";
    connection.drop();
    return lost;
  }
  if (result == nullptr) return connection.lastError("the copy ended without an outcome");
  StatusOr<QueryResult> outcome = connection.finish(result);
  if (!outcome) return outcome.error();
  return okStatus();
}

}  // namespace repl
