#include "testsupport/sql_session.h"

#include <stdexcept>

namespace repl::testing {
namespace {

std::string trimmed(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

SqlSession::SqlSession(const PgCluster& cluster, const std::string& db)
    : conn_(PQconnectdb(cluster.superuserConnectionString(db).c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string why = trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    throw std::runtime_error("connect to " + db + ": " + why);
  }
}

SqlSession::~SqlSession() { PQfinish(conn_); }

Rows SqlSession::exec(const std::string& sql) {
  std::unique_ptr<PGresult, ResultClear> result(PQexec(conn_, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
    throw std::runtime_error(
        sql.substr(0, 200) + ": " +
        (result ? trimmed(PQresultErrorMessage(result.get())) : trimmed(PQerrorMessage(conn_))));
  }
  Rows rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    auto& values = rows.emplace_back();
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      if (PQgetisnull(result.get(), row, column)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(PQgetvalue(result.get(), row, column),
                                        PQgetlength(result.get(), row, column)));
      }
    }
  }
  return rows;
}

std::string SqlSession::value(const std::string& sql) {
  Rows rows = exec(sql);
  if (rows.empty() || rows.front().empty() || !rows.front().front()) {
    throw std::runtime_error("no value from " + sql.substr(0, 200));
  }
  return *rows.front().front();
}

}  // namespace repl::testing
