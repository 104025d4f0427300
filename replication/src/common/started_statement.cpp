/*
 * Runs a prepared statement in steps between which the caller waits on the socket. start() queues
 * it, flush() pushes it out and read() collects results in result_ until libpq reports the end.
 * Failure leaves the connection open until abandon() drops it, except that a failed send in
 * start() drops it there.
 */
#include "common/started_statement.h"

#include <utility>

namespace repl {

bool StartedStatement::start(Connection& connection, std::string_view statement,
                             const std::vector<TextParam>& params, ResultValues format) {
  const std::string* name = connection.preparedName(statement);
  // Non-blocking mode is switched on last, so a missing name or an unhealthy connection leaves the
  // mode untouched.
  if (name == nullptr || !connection.healthy() || PQsetnonblocking(connection.get(), 1) != 0) {
    return false;
  }
  const std::vector<const char*> values = parameterValues(params);
  result_.reset();
  if (PQsendQueryPrepared(connection.get(), name->c_str(), static_cast<int>(values.size()),
                          values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                          /*resultFormat=*/format == ResultValues::kBinary ? 1 : 0) != 1) {
    abandon(connection);
    return false;
  }
  return true;
}

StartedStatement::Step StartedStatement::fail() {
  // The connection stays open until its socket is no longer watched: a
  // descriptor closed while watched could be reused and confuse the watcher.
  result_.reset();
  return Step::kFailed;
}

void StartedStatement::abandon(Connection& connection) {
  result_.reset();
  connection.drop();
}

StartedStatement::Step StartedStatement::flush(Connection& connection) {
  // PQflush gives 0 when all is sent, 1 when some is still queued and -1 on failure.
  const int flushed = PQflush(connection.get());
  if (flushed < 0) return fail();
  return flushed == 0 ? Step::kWantRead : Step::kWantWrite;
}

StartedStatement::Step StartedStatement::read(Connection& connection,
                                              std::optional<QueryResult>& result) {
  PGconn* conn = connection.get();
  if (PQconsumeInput(conn) != 1) return fail();
  // PQgetResult would block while libpq is busy, so it is called only when a result is ready.
  while (PQisBusy(conn) == 0) {
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      // The statement's results are all in.
      if (!result_ || PQsetnonblocking(conn, 0) != 0) return fail();
      result = std::move(result_);
      result_.reset();
      return Step::kDone;
    }
    QueryResult part(raw);
    const ExecStatusType status = PQresultStatus(part.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return fail();
    // Kept across calls, as the terminating null may only come in a later read().
    result_ = std::move(part);
  }
  return Step::kWantRead;
}

}  // namespace repl
