/*
 * Holds one libpq connection from construction to destruction and runs SQL text on it; value()
 * goes through exec(), which turns a failed statement into an exception.
 */
#include "testsupport/sql_session.h"

#include <stdexcept>

namespace repl::testing {
namespace {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

SqlSession::SqlSession(const PgCluster& cluster, const std::string& db)
    : conn_(PQconnectdb(cluster.superuserConnectionString(db).c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message belongs to the connection, so it is taken before PQfinish frees it. The
    // destructor doesn't run when a constructor throws.
    std::string why = trimmedMessage(PQerrorMessage(conn_));
    PQfinish(conn_);
    throw std::runtime_error("connect to " + db + ": " + why);
  }
}

SqlSession::~SqlSession() { PQfinish(conn_); }

Rows SqlSession::exec(const std::string& sql) {
  std::unique_ptr<PGresult, ResultClear> result(PQexec(conn_, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  // PQexec may return null; PQresultStatus then reports a fatal error, and the message comes from
  // the connection.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
    throw std::runtime_error(sql.substr(0, 200) + ": " +
                             (result ? trimmedMessage(PQresultErrorMessage(result.get()))
                                     : trimmedMessage(PQerrorMessage(conn_))));
  }
  return rowsOf(result.get());
}

std::string SqlSession::value(const std::string& sql) {
  Rows rows = exec(sql);
  if (rows.empty() || rows.front().empty() || !rows.front().front()) {
    throw std::runtime_error("no value from " + sql.substr(0, 200));
  }
  return *rows.front().front();
}

}  // namespace repl::testing
