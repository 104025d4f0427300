#include "common/pipelined_transaction.h"

#include <optional>
#include <string>
#include <utility>

namespace repl {

Status PipelinedTransaction::send(Connection& connection,
                                  const std::vector<BoundStatement>& statements) {
  sentStatements_ = 0;
  if (statements.empty()) return okStatus();
  // Preparing can't be done inside a pipeline; each distinct statement is
  // prepared once per connection anyway.
  std::vector<std::string> names;
  names.reserve(statements.size());
  for (const BoundStatement& statement : statements) {
    StatusOr<std::string> name = connection.prepared(statement.text);
    if (!name) return name.error();
    names.push_back(std::move(name).value());
  }
  PGconn* conn = connection.get();
  if (PQenterPipelineMode(conn) != 1) {
    return connection.marked(Error{trimmedMessage(PQerrorMessage(conn))});
  }
  // Without BEGIN the statements up to the sync point run in one implicit
  // transaction: committed at the sync, or rolled back whole when one fails,
  // and the session is idle again either way.
  bool sent = true;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    const BoundValues values = boundValues(statements[i]);
    sent = PQsendQueryPrepared(conn, names[i].c_str(), static_cast<int>(values.values.size()),
                               values.values.data(), values.lengthsOrNull(), values.formatsOrNull(),
                               /*resultFormat=*/0) == 1;
  }
  if (sent) sent = PQpipelineSync(conn) == 1;
  if (!sent) {
    Error error = connection.lastError("could not send the statements to the database");
    connection.drop();  // its pipeline is in no known state
    return connection.marked(std::move(error));
  }
  sentStatements_ = statements.size();
  return okStatus();
}

Status PipelinedTransaction::finish(Connection& connection) {
  if (sentStatements_ == 0) return okStatus();
  const std::size_t statements = sentStatements_;
  sentStatements_ = 0;
  if (!connection.connected()) {
    return Error{"connection to the database is broken", ErrorCode::kUnavailable};
  }
  PGconn* conn = connection.get();
  Status first = collect(connection, statements);
  if (PQstatus(conn) == CONNECTION_BAD || PQexitPipelineMode(conn) != 1) connection.drop();
  if (!first.ok()) return connection.marked(std::move(first).error());
  return first;
}

Status PipelinedTransaction::collect(Connection& connection, std::size_t statements) {
  PGconn* conn = connection.get();
  // A statement alone answers the last error libpq saw, which for a lost
  // connection is the loss itself rather than the server's farewell before it.
  std::optional<Error> first, last;
  auto outcome = [](const std::optional<Error>& error) {
    return error ? Status(*error) : okStatus();
  };
  std::size_t finished = 0;  // statements whose results have all been read
  for (;;) {
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      // Each statement's results end with nothing; the sync point's result
      // follows the last. More ends than statements, or a broken connection,
      // mean no sync point will come.
      if (PQstatus(conn) == CONNECTION_BAD || ++finished > statements) {
        if (!last) last = Error{trimmedMessage(PQerrorMessage(conn))};
        if (last->text.empty()) last->text = "connection to the database is broken";
        return *last;
      }
      continue;
    }
    QueryResult result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_PIPELINE_SYNC:
        return outcome(PQstatus(conn) == CONNECTION_BAD ? last : first);
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after an earlier failure
        if (!first) first = last = Error{"the statement was skipped after a failure"};
        break;
      default:
        last = Error{trimmedMessage(PQresultErrorMessage(raw))};
        if (last->text.empty()) last->text = trimmedMessage(PQerrorMessage(conn));
        if (!first) first = last;
        break;
    }
  }
}

}  // namespace repl
