/*
 * Gives the statement styles one face by passing each call on to a function or helper object that
 * works on the same connection_. The helpers for two-step styles are members, so what they keep
 * between the steps lasts from one call to the next. Since the connection is shared, a drop caused
 * by one style also discards the names prepared for the others.
 */
#include "common/database.h"

#include <utility>

#include "common/copy_out.h"
#include "common/type_lookup.h"

namespace repl {

// Without further settings the session's options are just "-c DateStyle=ISO".
Database::Database(const ServiceConfiguration& settings) : connection_(settings, {}) {}

// The settings become part of the connection's option string, so they apply again after each
// reconnect.
Database::Database(const ServiceConfiguration& settings, std::vector<std::string> sessionSettings)
    : connection_(settings, sessionSettings) {}

StatusOr<QueryResult> Database::query(std::string_view statement,
                                      const std::vector<TextParam>& params) {
  return runStatement(connection_, statement, params);
}

StatusOr<QueryResult> Database::queryPrepared(std::string_view statement,
                                              const std::vector<TextParam>& params, Values values) {
  return runPrepared(connection_, statement, params, values);
}

Status Database::runAsOneTransaction(const std::vector<BoundStatement>& statements) {
  // If sending fails, that error is the answer and finishTransaction() is not called.
  if (Status unsent = sendAsOneTransaction(statements); !unsent.ok()) return unsent;
  return finishTransaction();
}

Status Database::sendAsOneTransaction(const std::vector<BoundStatement>& statements) {
  return transaction_.send(connection_, statements);
}

Status Database::finishTransaction() { return transaction_.finish(connection_); }

StatusOr<std::vector<std::string>> Database::parameterTypes(std::string_view statement) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // namespace's function of the same name.
  return repl::parameterTypes(connection_, statement);
}

StatusOr<std::vector<std::string>> Database::columnTypes(std::string_view statement) {
  return repl::columnTypes(connection_, statement);
}

StatusOr<QueryResult> Database::describe(std::string_view statement) {
  return repl::describePrepared(connection_, statement);
}

StatusOr<QueryResult> Database::queryBound(const BoundStatement& statement) {
  return runBound(connection_, statement);
}

Status Database::queryPreparedByRow(std::string_view statement,
                                    const std::vector<TextParam>& params, Values values,
                                    const std::function<bool(QueryResult)>& row) {
  return runPreparedByRow(connection_, statement, params, values, row);
}

Status Database::copyOut(std::string_view statement,
                         const std::function<bool(std::string_view)>& consume) {
  return repl::copyOut(connection_, statement, consume);
}

bool Database::startPrepared(std::string_view statement, const std::vector<TextParam>& params,
                             Values values) {
  // The bool carries no error text or rows; the caller goes on with flushStarted() and
  // readStarted(), which use the same started_ object, or gives up with abandonStarted().
  return started_.start(connection_, statement, params, values);
}

}  // namespace repl
