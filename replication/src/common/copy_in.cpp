#include "common/copy_in.h"

#include <string>

namespace repl {

Status CopyIn::send(Connection& connection, std::string_view statement, std::string_view data) {
  if (Status error = connection.usable(); !error.ok()) return error.error();
  const std::string text(statement);
  PGresult* started = PQexec(connection.get(), text.c_str());
  if (PQresultStatus(started) != PGRES_COPY_IN) {
    StatusOr<QueryResult> failed = connection.finish(started);
    while (PGresult* rest = PQgetResult(connection.get())) PQclear(rest);
    if (!failed) return failed.error();
    return Error{"the statement copies nothing in"};
  }
  PQclear(started);
  // The data goes in pieces libpq buffers without copying all of it twice.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::string_view piece = data.substr(at, kPiece);
    if (PQputCopyData(connection.get(), piece.data(), static_cast<int>(piece.size())) != 1) {
      return unsent(connection, "the copy's data was not sent");
    }
  }
  if (PQputCopyEnd(connection.get(), nullptr) != 1 || PQflush(connection.get()) != 0) {
    return unsent(connection, "the copy's end was not sent");
  }
  underWay_ = true;
  return okStatus();
}

Status CopyIn::unsent(Connection& connection, std::string_view otherwise) {
  const Error failed = connection.lastError(otherwise);
  if (Status outcome = collect(connection); !outcome.ok()) return outcome;
  return connection.marked(failed);
}

Status CopyIn::finish(Connection& connection) {
  if (!underWay_) return okStatus();
  underWay_ = false;
  return collect(connection);
}

Status CopyIn::collect(Connection& connection) {
  PGresult* result = PQgetResult(connection.get());
  if (result == nullptr) return connection.lastError("the copy ended without an outcome");
  StatusOr<QueryResult> outcome = connection.finish(result);
  while (PGresult* rest = PQgetResult(connection.get())) PQclear(rest);
  if (!outcome) return outcome.error();
  return okStatus();
}

}  // namespace repl
