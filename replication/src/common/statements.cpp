/*
 * Runs statements on a connection and waits for their outcome. Except in runStatement, which sends
 * its text each time, the connection first supplies a prepared name, and a failure there returns
 * before anything is executed. Results go through connection.finish(), save the single rows that
 * runPreparedByRow hands to its callback.
 */
#include "common/statements.h"

#include <string>

namespace repl {

StatusOr<QueryResult> runStatement(Connection& connection, std::string_view statement,
                                   const std::vector<TextParam>& params) {
  if (Status error = connection.usable(); !error.ok()) return error.error();
  const std::vector<const char*> values = parameterValues(params);
  // libpq wants a terminated string, which a string_view doesn't promise.
  const std::string text(statement);
  return connection.finish(PQexecParams(connection.get(), text.c_str(),
                                        static_cast<int>(values.size()), /*paramTypes=*/nullptr,
                                        values.data(), /*paramLengths=*/nullptr,
                                        /*paramFormats=*/nullptr, /*resultFormat=*/0));
}

StatusOr<QueryResult> runPrepared(Connection& connection, std::string_view statement,
                                  const std::vector<TextParam>& params, ResultValues format) {
  StatusOr<std::string> name = connection.prepared(statement);
  if (!name) return name.error();
  const std::vector<const char*> values = parameterValues(params);
  return connection.finish(PQexecPrepared(
      connection.get(), name.value().c_str(), static_cast<int>(values.size()), values.data(),
      /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
      /*resultFormat=*/format == ResultValues::kBinary ? 1 : 0));
}

StatusOr<QueryResult> runBound(Connection& connection, const BoundStatement& statement) {
  StatusOr<std::string> name = connection.prepared(statement.text);
  if (!name) return name.error();
  // Lengths and formats go along here because a binary value may contain zero bytes, so its end
  // can't be found from a terminator.
  const BoundValues values = boundValues(statement);
  return connection.finish(PQexecPrepared(
      connection.get(), name.value().c_str(), static_cast<int>(values.values.size()),
      values.values.data(), values.lengthsOrNull(), values.formatsOrNull(), /*resultFormat=*/0));
}

Status runPreparedByRow(Connection& connection, std::string_view statement,
                        const std::vector<TextParam>& params, ResultValues format,
                        const std::function<bool(QueryResult row)>& row) {
  StatusOr<std::string> name = connection.prepared(statement);
  if (!name) return name.error();
  const std::vector<const char*> values = parameterValues(params);
  PGconn* conn = connection.get();
  if (PQsendQueryPrepared(conn, name.value().c_str(), static_cast<int>(values.size()),
                          values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                          /*resultFormat=*/format == ResultValues::kBinary ? 1 : 0) != 1) {
    return connection.marked(connection.lastError("the statement could not be sent"));
  }
  // This works only right after the send and before the first PQgetResult; otherwise libpq would
  // gather the whole result in memory.
  PQsetSingleRowMode(conn);
  Status outcome;
  bool wanted = true;
  // Every result is read, to the last, so that the connection is ready for
  // the next statement however this one ended.
  while (PGresult* raw = PQgetResult(conn)) {
    if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
      QueryResult one(raw);
      // Once a row is declined or an error is recorded, the callback isn't called again, though
      // the loop keeps reading.
      if (wanted && outcome.ok() && !row(std::move(one))) {
        wanted = false;
        // Cancelling is only a request: rows already on their way still arrive, and if it comes
        // too late the loop simply reads to the normal end.
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char ignored[256];
          (void)PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
      }
      continue;
    }
    // Not a row: three rows come as three single-row results, then an empty one with the final
    // status, then null. An error midway arrives here too, after rows already handed over.
    StatusOr<QueryResult> finished = connection.finish(raw);
    // A statement given up may end in its cancellation: not an error of it.
    if (!finished && wanted && outcome.ok()) outcome = finished.error();
  }
  // A null result ends the loop on a lost connection as well, so an outcome that is still ok is
  // checked against the connection's health, even after the caller gave up.
  if (outcome.ok() && !connection.healthy()) {
    outcome = connection.marked(connection.lastError("the connection was lost"));
  }
  return outcome;
}

}  // namespace repl
