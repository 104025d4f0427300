/*
 * Runs a COPY TO STDOUT statement and passes its data to the caller's function piece by piece,
 * then reads the statement's outcome. The data is read to its end even after the function refuses
 * a piece, since the connection can't take another statement before that.
 */
#include "common/copy_out.h"

#include <memory>
#include <string>

namespace repl {

Status copyOut(Connection& connection, std::string_view statement,
               const std::function<bool(std::string_view)>& consume) {
  if (Status error = connection.usable(); !error.ok()) return error.error();
  const std::string text(statement);
  PGresult* started = PQexec(connection.get(), text.c_str());
  if (PQresultStatus(started) != PGRES_COPY_OUT) {
    StatusOr<QueryResult> failed = connection.finish(started);
    if (!failed) return failed.error();
    return Error{"the statement copies nothing out"};
  }
  PQclear(started);
  bool accepted = true;
  for (;;) {
    char* data = nullptr;
    const int length = PQgetCopyData(connection.get(), &data, /*async=*/0);
    if (length < 0) break;  // -1: the copy is done; -2: it failed, as the result says
    // libpq allocates each buffer and this frees it at the end of the round, so `consume` must
    // copy whatever it wants to keep.
    std::unique_ptr<char, decltype(&PQfreemem)> owned(data, &PQfreemem);
    if (accepted) accepted = consume(std::string_view(data, static_cast<std::size_t>(length)));
  }
  // The copy's own outcome, then the end of the statement.
  StatusOr<QueryResult> ended = connection.finish(PQgetResult(connection.get()));
  while (PGresult* rest = PQgetResult(connection.get())) PQclear(rest);
  // The database's error comes before a refusal by `consume`.
  if (!ended) return ended.error();
  if (!accepted) return Error{"the copied data was not what was expected", ErrorCode::kBadInput};
  return okStatus();
}

}  // namespace repl
