// A database handle shared by both programs: one Connection (see
// common/connection.h for when and how it connects) and the statement styles
// its owners use on it, under one name. Each style lives in its own file:
// common/statements.h (run once, prepared), common/pipelined_transaction.h,
// common/copy_out.h, common/copy_in.h, common/started_statement.h, common/type_lookup.h.
//
// An error met on a connection that is then no longer healthy has the code
// kUnavailable: the owner connects afresh, or reports the loss.
//
// A Database is used by one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/connection.h"
#include "common/copy_in.h"
#include "common/pipelined_transaction.h"
#include "common/query_result.h"
#include "common/started_statement.h"
#include "common/statements.h"
#include "common/status.h"

namespace repl {

class Database {
 public:
  // Keeps the parameters; connects at the first statement.
  explicit Database(const ServiceConfiguration& settings);
  // The same, with run-time settings of the session given at connection
  // ("synchronous_commit=off"), as libpq's "-c name=value" options.
  Database(const ServiceConfiguration& settings, std::vector<std::string> sessionSettings);

  // Runs `statement` once (runStatement). The error's text is libpq's message.
  StatusOr<QueryResult> query(std::string_view statement,
                              const std::vector<TextParam>& params = {});

  // The same, but the statement is prepared once per connection and run by
  // name afterwards (runPrepared). Values come in their types' text forms, or
  // all in binary.
  using Values = ResultValues;
  StatusOr<QueryResult> queryPrepared(std::string_view statement,
                                      const std::vector<TextParam>& params = {},
                                      Values values = Values::kText);
  // queryPrepared, its rows handed to `row` one at a time
  // (runPreparedByRow); a false from `row` gives the rest up.
  [[nodiscard]] Status queryPreparedByRow(std::string_view statement,
                                          const std::vector<TextParam>& params, Values values,
                                          const std::function<bool(QueryResult)>& row);
  // A bound statement, prepared as queryPrepared prepares it (runBound).
  StatusOr<QueryResult> queryBound(const BoundStatement& statement);

  // The statements as one transaction (PipelinedTransaction), in one call or
  // in two steps, so that the caller works on while the database runs them.
  Status runAsOneTransaction(const std::vector<BoundStatement>& statements);
  Status sendAsOneTransaction(const std::vector<BoundStatement>& statements);
  Status finishTransaction();
  bool transactionUnderWay() const { return transaction_.underWay(); }

  // A "COPY ... FROM STDIN" statement and its data, in two steps (copy_in.h).
  Status sendCopyIn(std::string_view statement, std::string_view data) {
    return copyIn_.send(connection_, statement, data);
  }
  Status finishCopyIn() { return copyIn_.finish(connection_); }

  // The types of the statement's parameters and of its columns (type_lookup.h).
  StatusOr<std::vector<std::string>> parameterTypes(std::string_view statement);
  StatusOr<std::vector<std::string>> columnTypes(std::string_view statement);
  // The prepared statement's description: its result's column names and
  // types (QueryResult::columnName, columnType), without rows.
  StatusOr<QueryResult> describe(std::string_view statement);

  // A "COPY ... TO STDOUT" statement's data as it arrives (copy_out.h).
  Status copyOut(std::string_view statement, const std::function<bool(std::string_view)>& consume);

  // A prepared statement sent without waiting (StartedStatement).
  using Step = StartedStatement::Step;
  bool startPrepared(std::string_view statement, const std::vector<TextParam>& params,
                     Values values = Values::kText);
  Step flushStarted() { return started_.flush(connection_); }
  Step readStarted(std::optional<QueryResult>& result) {
    return started_.read(connection_, result);
  }
  void abandonStarted() { started_.abandon(connection_); }
  int socket() const { return connection_.socket(); }

  // Connects now unless connected.
  Status connect() { return connection_.connect(); }
  bool connected() const { return connection_.connected(); }
  // Whether the connection is open and not known to be broken.
  bool healthy() const { return connection_.healthy(); }

 private:
  Connection connection_;
  PipelinedTransaction transaction_;
  CopyIn copyIn_;
  StartedStatement started_;
};

}  // namespace repl
