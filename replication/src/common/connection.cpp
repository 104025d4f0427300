/*
 * Opens one libpq connection when first needed and remembers which statements are prepared on it.
 * connect() makes the session, usable() also checks that an existing one isn't known to be broken,
 * and finish() turns a raw result into rows or an error. The handle and the list of prepared names
 * live and die together, because prepared statements belong to one server session. When a loss is
 * noticed, the message is read first, the connection is dropped next, and marked() then finds it
 * gone and sets kUnavailable.
 */
#include "common/connection.h"

#include <cstdlib>

namespace repl {
namespace {

bool unsetOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

Connection::Connection(const ServiceConfiguration& settings,
                       const std::vector<std::string>& sessionSettings)
    : user_(settings.DBUser),
      password_(settings.DBPassword),
      dbname_(settings.DBName),
      options_("-c DateStyle=ISO") {
  // With "synchronous_commit=off" the string becomes "-c DateStyle=ISO -c synchronous_commit=off".
  // The server splits it at spaces, so a space inside a value must arrive escaped with a
  // backslash.
  for (const std::string& setting : sessionSettings) options_ += " -c " + setting;
}

void Connection::drop() {
  conn_.reset();
  preparedNames_.clear();
}

Status Connection::connect() {
  if (conn_ != nullptr) return okStatus();
  std::vector<const char*> keywords{"user",    "password",        "dbname",
                                    "sslmode", "client_encoding", "options"};
  std::vector<const char*> values{user_.c_str(), password_.c_str(), dbname_.c_str(), "disable",
                                  "UTF8",        options_.c_str()};
  // Without PGHOST the library would pick its Unix socket; the programs talk
  // TCP to localhost then. PGPORT likewise overrides the default port.
  if (unsetOrEmpty("PGHOST") && unsetOrEmpty("PGHOSTADDR")) {
    // A keyword passed here would win over its environment variable, so it is added only when the
    // variables leave the choice open.
    keywords.push_back("host");
    values.push_back("localhost");
  }
  if (unsetOrEmpty("PGPORT")) {
    keywords.push_back("port");
    values.push_back("5432");
  }
  // libpq reads the two arrays in step and stops at the null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // Held locally until the status is known: a refused connection is closed on return, conn_ stays
  // null, and the next call tries again.
  std::unique_ptr<PGconn, PGconnFinish> conn(
      PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (conn == nullptr) return Error{"out of memory", ErrorCode::kUnavailable};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Error{trimmedMessage(PQerrorMessage(conn.get())), ErrorCode::kUnavailable};
  }
  conn_ = std::move(conn);
  preparedNames_.clear();
  return okStatus();
}

Status Connection::usable() {
  if (Status error = connect(); !error.ok()) return error;
  if (PQstatus(conn_.get()) != CONNECTION_BAD) return okStatus();
  // The text has to be taken before drop(), which frees the handle that holds it.
  Error error = lastError("connection to the database is broken");
  drop();
  return marked(std::move(error));
}

Error Connection::marked(Error error) const {
  if (!healthy()) error.code = ErrorCode::kUnavailable;
  return error;
}

Error Connection::lastError(std::string_view otherwise) const {
  Error error{trimmedMessage(PQerrorMessage(conn_.get()))};
  if (error.text.empty()) error.text = otherwise;
  return error;
}

StatusOr<QueryResult> Connection::finish(PGresult* raw) {
  QueryResult result(raw);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
  Error error{result.get() != nullptr ? trimmedMessage(PQresultErrorMessage(result.get())) : ""};
  // A null result counts as a fatal error and carries no message, so the connection's own is used,
  // again before a drop.
  if (error.text.empty()) error.text = trimmedMessage(PQerrorMessage(conn_.get()));
  if (PQstatus(conn_.get()) == CONNECTION_BAD) drop();
  return marked(std::move(error));
}

StatusOr<std::string> Connection::prepared(std::string_view statement) {
  // A known name is returned without checking the connection; a loss then shows when the statement
  // is run.
  if (const std::string* name = preparedName(statement)) return *name;
  if (Status error = usable(); !error.ok()) return error.error();
  // With two names kept the next is "s3". Names are added only after success and removed only all
  // together, so none repeats within a session.
  std::string name = "s" + std::to_string(preparedNames_.size() + 1);
  const std::string text(statement);
  StatusOr<QueryResult> done =
      finish(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, /*paramTypes=*/nullptr));
  if (!done) return done.error();
  preparedNames_.emplace_back(text, name);
  return name;
}

// The pointer leads into the list, so it holds only until the next statement is prepared or the
// connection is dropped.
const std::string* Connection::preparedName(std::string_view statement) const {
  for (const auto& [text, name] : preparedNames_) {
    if (text == statement) return &name;
  }
  return nullptr;
}

}  // namespace repl
