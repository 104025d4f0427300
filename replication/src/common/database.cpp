#include "common/database.h"

#include <cstdlib>

namespace repl {
namespace {

bool unsetOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

std::string trimmedMessage(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Database::Database(const ServiceConfiguration& settings)
    : user_(settings.DBUser), password_(settings.DBPassword), dbname_(settings.DBName) {}

MaybeError Database::connect() {
  if (conn_ != nullptr) return std::nullopt;
  std::vector<const char*> keywords{"user",    "password",        "dbname",
                                    "sslmode", "client_encoding", "options"};
  std::vector<const char*> values{user_.c_str(), password_.c_str(), dbname_.c_str(), "disable",
                                  "UTF8",        "-c DateStyle=ISO"};
  // Without PGHOST the library would pick its Unix socket; the programs talk
  // TCP to localhost then. PGPORT likewise overrides the default port.
  if (unsetOrEmpty("PGHOST") && unsetOrEmpty("PGHOSTADDR")) {
    keywords.push_back("host");
    values.push_back("localhost");
  }
  if (unsetOrEmpty("PGPORT")) {
    keywords.push_back("port");
    values.push_back("5432");
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, PGconnFinish> conn(
      PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (conn == nullptr) return Error{"out of memory"};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Error{trimmedMessage(PQerrorMessage(conn.get()))};
  }
  conn_ = std::move(conn);
  return std::nullopt;
}

Result<QueryResult> Database::query(std::string_view statement,
                                    const std::vector<TextParam>& params) {
  if (MaybeError error = connect()) return *error;
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    Error error{trimmedMessage(PQerrorMessage(conn_.get()))};
    if (error.text.empty()) error.text = "connection to the database is broken";
    conn_.reset();  // the next statement connects afresh
    return error;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  const std::string text(statement);
  QueryResult result(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                                  /*paramTypes=*/nullptr, values.data(), /*paramLengths=*/nullptr,
                                  /*paramFormats=*/nullptr, /*resultFormat=*/0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
  Error error{result.get() != nullptr ? trimmedMessage(PQresultErrorMessage(result.get())) : ""};
  if (error.text.empty()) error.text = trimmedMessage(PQerrorMessage(conn_.get()));
  if (PQstatus(conn_.get()) == CONNECTION_BAD) conn_.reset();
  return error;
}

}  // namespace repl
