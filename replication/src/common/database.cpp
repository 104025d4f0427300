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
    : user_(settings.DBUser),
      password_(settings.DBPassword),
      dbname_(settings.DBName),
      options_("-c DateStyle=ISO") {}

Database::Database(const ServiceConfiguration& settings, std::vector<std::string> sessionSettings)
    : Database(settings) {
  for (const std::string& setting : sessionSettings) options_ += " -c " + setting;
}

void Database::dropConnection() {
  conn_.reset();
  sentStatements_ = 0;
  preparedNames_.clear();
}

MaybeError Database::connect() {
  if (conn_ != nullptr) return std::nullopt;
  std::vector<const char*> keywords{"user",    "password",        "dbname",
                                    "sslmode", "client_encoding", "options"};
  std::vector<const char*> values{user_.c_str(), password_.c_str(), dbname_.c_str(), "disable",
                                  "UTF8",        options_.c_str()};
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
  preparedNames_.clear();
  return std::nullopt;
}

MaybeError Database::usableConnection() {
  if (MaybeError error = connect()) return error;
  if (PQstatus(conn_.get()) != CONNECTION_BAD) return std::nullopt;
  Error error{trimmedMessage(PQerrorMessage(conn_.get()))};
  if (error.text.empty()) error.text = "connection to the database is broken";
  dropConnection();  // the next statement connects afresh
  return error;
}

Result<QueryResult> Database::query(std::string_view statement,
                                    const std::vector<TextParam>& params) {
  if (MaybeError error = usableConnection()) return *error;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  const std::string text(statement);
  return finish(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                             /*paramTypes=*/nullptr, values.data(), /*paramLengths=*/nullptr,
                             /*paramFormats=*/nullptr, /*resultFormat=*/0));
}

Result<QueryResult> Database::finish(PGresult* raw) {
  QueryResult result(raw);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
  Error error{result.get() != nullptr ? trimmedMessage(PQresultErrorMessage(result.get())) : ""};
  if (error.text.empty()) error.text = trimmedMessage(PQerrorMessage(conn_.get()));
  if (PQstatus(conn_.get()) == CONNECTION_BAD) dropConnection();
  return error;
}

Result<std::string> Database::prepared(std::string_view statement) {
  if (const std::string* name = preparedName(statement)) return *name;
  if (MaybeError error = usableConnection()) return *error;
  std::string name = "s" + std::to_string(preparedNames_.size() + 1);
  const std::string text(statement);
  Result<QueryResult> done =
      finish(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, /*paramTypes=*/nullptr));
  if (!done) return done.error();
  preparedNames_.emplace_back(text, name);
  return name;
}

const std::string* Database::preparedName(std::string_view statement) const {
  for (const auto& [text, name] : preparedNames_) {
    if (text == statement) return &name;
  }
  return nullptr;
}

bool Database::startPrepared(std::string_view statement, const std::vector<TextParam>& params) {
  const std::string* name = preparedName(statement);
  if (name == nullptr || !healthy() || PQsetnonblocking(conn_.get(), 1) != 0) return false;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  startedResult_.reset();
  if (PQsendQueryPrepared(conn_.get(), name->c_str(), static_cast<int>(values.size()),
                          values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                          /*resultFormat=*/0) != 1) {
    abandonStarted();
    return false;
  }
  return true;
}

Database::Step Database::failStarted() {
  // The connection stays open until its socket is no longer watched: a
  // descriptor closed while watched could be reused and confuse the watcher.
  startedResult_.reset();
  return Step::kFailed;
}

void Database::abandonStarted() {
  startedResult_.reset();
  dropConnection();
}

Database::Step Database::flushStarted() {
  const int flushed = PQflush(conn_.get());
  if (flushed < 0) return failStarted();
  return flushed == 0 ? Step::kWantRead : Step::kWantWrite;
}

Database::Step Database::readStarted(std::optional<QueryResult>& result) {
  if (PQconsumeInput(conn_.get()) != 1) return failStarted();
  while (PQisBusy(conn_.get()) == 0) {
    PGresult* raw = PQgetResult(conn_.get());
    if (raw == nullptr) {
      // The statement's results are all in.
      if (!startedResult_ || PQsetnonblocking(conn_.get(), 0) != 0) return failStarted();
      result = std::move(startedResult_);
      startedResult_.reset();
      return Step::kDone;
    }
    QueryResult part(raw);
    const ExecStatusType status = PQresultStatus(part.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failStarted();
    startedResult_ = std::move(part);
  }
  return Step::kWantRead;
}

Result<QueryResult> Database::queryPrepared(std::string_view statement,
                                            const std::vector<TextParam>& params, Values format) {
  Result<std::string> name = prepared(statement);
  if (!name) return name.error();
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return finish(PQexecPrepared(conn_.get(), name.value().c_str(), static_cast<int>(values.size()),
                               values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                               /*resultFormat=*/format == Values::kBinary ? 1 : 0));
}

MaybeError Database::runAsOneTransaction(const std::vector<BoundStatement>& statements) {
  if (MaybeError unsent = sendAsOneTransaction(statements)) return unsent;
  return finishTransaction();
}

MaybeError Database::sendAsOneTransaction(const std::vector<BoundStatement>& statements) {
  sentStatements_ = 0;
  if (statements.empty()) return std::nullopt;
  // Preparing can't be done inside a pipeline; each distinct statement is
  // prepared once per connection anyway.
  std::vector<std::string> names;
  names.reserve(statements.size());
  for (const BoundStatement& statement : statements) {
    Result<std::string> name = prepared(statement.text);
    if (!name) return name.error();
    names.push_back(std::move(name).value());
  }
  PGconn* conn = conn_.get();
  if (PQenterPipelineMode(conn) != 1) return Error{trimmedMessage(PQerrorMessage(conn))};
  // Without BEGIN the statements up to the sync point run in one implicit
  // transaction: committed at the sync, or rolled back whole when one fails,
  // and the session is idle again either way.
  bool sent = true;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    values.clear();
    for (const TextParam& param : statements[i].params) {
      values.push_back(param ? param->c_str() : nullptr);
    }
    sent = PQsendQueryPrepared(conn, names[i].c_str(), static_cast<int>(values.size()),
                               values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                               /*resultFormat=*/0) == 1;
  }
  if (sent) sent = PQpipelineSync(conn) == 1;
  if (!sent) {
    Error error{trimmedMessage(PQerrorMessage(conn))};
    if (error.text.empty()) error.text = "could not send the statements to the database";
    dropConnection();  // its pipeline is in no known state
    return error;
  }
  sentStatements_ = statements.size();
  return std::nullopt;
}

MaybeError Database::finishTransaction() {
  if (sentStatements_ == 0) return std::nullopt;
  const std::size_t statements = sentStatements_;
  sentStatements_ = 0;
  if (!conn_) return Error{"connection to the database is broken"};
  PGconn* conn = conn_.get();
  MaybeError first = collectPipeline(statements);
  if (PQstatus(conn) == CONNECTION_BAD || PQexitPipelineMode(conn) != 1) dropConnection();
  return first;
}

MaybeError Database::collectPipeline(std::size_t statements) {
  PGconn* conn = conn_.get();
  // A statement alone answers the last error libpq saw, which for a lost
  // connection is the loss itself rather than the server's farewell before it.
  MaybeError first, last;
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
        return last;
      }
      continue;
    }
    QueryResult result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_PIPELINE_SYNC:
        return PQstatus(conn) == CONNECTION_BAD ? last : first;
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

Result<std::vector<std::string>> Database::parameterTypes(std::string_view statement) {
  return describedTypes(statement, &PQnparams, &PQparamtype);
}

Result<std::vector<std::string>> Database::columnTypes(std::string_view statement) {
  return describedTypes(statement, &PQnfields, &PQftype);
}

Result<QueryResult> Database::describe(std::string_view statement) {
  Result<std::string> name = prepared(statement);
  if (!name) return name.error();
  return finish(PQdescribePrepared(conn_.get(), name.value().c_str()));
}

Result<std::vector<std::string>> Database::describedTypes(std::string_view statement,
                                                          int (*count)(const PGresult*),
                                                          Oid (*type)(const PGresult*, int)) {
  Result<std::string> name = prepared(statement);
  if (!name) return name.error();
  Result<QueryResult> described = finish(PQdescribePrepared(conn_.get(), name.value().c_str()));
  if (!described) return described.error();
  std::string oids = "{";
  for (int i = 0; i < count(described.value().get()); ++i) {
    if (i > 0) oids += ',';
    oids += std::to_string(type(described.value().get(), i));
  }
  return typeNames(oids + '}');
}

Result<std::vector<std::string>> Database::typeNames(const std::string& oids) {
  Result<QueryResult> names = query(
      "select format_type(t, NULL) from unnest($1::oid[]) with ordinality as u(t, n) order by n",
      {oids});
  if (!names) return names.error();
  std::vector<std::string> types;
  for (int row = 0; row < names.value().rowCount(); ++row) {
    types.emplace_back(names.value().value(row, 0));
  }
  return types;
}

MaybeError Database::copyOut(std::string_view statement,
                             const std::function<bool(std::string_view)>& consume) {
  if (MaybeError error = usableConnection()) return *error;
  const std::string text(statement);
  PGresult* started = PQexec(conn_.get(), text.c_str());
  if (PQresultStatus(started) != PGRES_COPY_OUT) {
    Result<QueryResult> failed = finish(started);
    if (!failed) return failed.error();
    return Error{"the statement copies nothing out"};
  }
  PQclear(started);
  bool accepted = true;
  for (;;) {
    char* data = nullptr;
    const int length = PQgetCopyData(conn_.get(), &data, /*async=*/0);
    if (length < 0) break;  // -1: the copy is done; -2: it failed, as the result says
    std::unique_ptr<char, decltype(&PQfreemem)> owned(data, &PQfreemem);
    if (accepted) accepted = consume(std::string_view(data, static_cast<std::size_t>(length)));
  }
  // The copy's own outcome, then the end of the statement.
  Result<QueryResult> ended = finish(PQgetResult(conn_.get()));
  while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
  if (!ended) return ended.error();
  if (!accepted) return Error{"the copied data was not what was expected"};
  return std::nullopt;
}

}  // namespace repl
