// A small RAII wrapper over libpq shared by both programs.
//
// `Database` opens no connection when it is made (as the programs expect, an
// unreachable server or a refused login shows up at the first statement); the
// connection is made by the first `query` and closed with the object. The
// connection parameters are passed to libpq as separate keyword/value pairs
// (user, password, dbname, sslmode=disable), so no value can change what the
// others say. Host and port: PGHOST / PGPORT when set, else TCP to localhost
// port 5432. The session uses client_encoding UTF8 and DateStyle ISO, and
// whatever further settings its owner asks for.
//
// A Database is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/error.h"

namespace repl {

struct PGresultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct PGconnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};

// The rows of a finished statement, read by column name or number.
class QueryResult {
 public:
  explicit QueryResult(PGresult* result) : result_(result) {}

  int rowCount() const { return PQntuples(result_.get()); }
  int columnCount() const { return PQnfields(result_.get()); }
  std::string_view columnName(int column) const { return PQfname(result_.get(), column); }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  // Whether the column's values came in the type's binary form, and its type.
  bool isBinary(int column) const { return PQfformat(result_.get(), column) == 1; }
  Oid columnType(int column) const { return PQftype(result_.get(), column); }
  std::string_view value(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<size_t>(PQgetlength(result_.get(), row, column))};
  }
  // Rows affected by an INSERT.
  std::string_view commandTuples() const { return PQcmdTuples(result_.get()); }
  PGresult* get() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, PGresultClear> result_;
};

// A statement parameter in text form; nothing stands for NULL.
using TextParam = std::optional<std::string>;

// A statement with the values of its positional parameters.
struct BoundStatement {
  std::string_view text;
  std::vector<TextParam> params;
};

class Database {
 public:
  // Keeps the parameters; connects at the first statement.
  explicit Database(const ServiceConfiguration& settings);
  // The same, with run-time settings of the session given at connection
  // ("synchronous_commit=off"), as libpq's "-c name=value" options.
  Database(const ServiceConfiguration& settings, std::vector<std::string> sessionSettings);

  // Runs `statement` with positional parameters ($1, $2, ...) sent as text,
  // separately from the statement. Connects first when not connected. The
  // error's text is libpq's message.
  Result<QueryResult> query(std::string_view statement, const std::vector<TextParam>& params = {});

  // The same, but the statement is prepared once per connection and run
  // by name afterwards, which saves parsing and planning it every time. The
  // types of the parameters are inferred as for `query`.
  // Values come in their types' text forms, or all in binary.
  enum class Values { kText, kBinary };
  Result<QueryResult> queryPrepared(std::string_view statement,
                                    const std::vector<TextParam>& params = {},
                                    Values values = Values::kText);

  // Runs the statements, each prepared as by `queryPrepared`, as one
  // transaction sent and answered in one round trip (libpq's pipeline mode):
  // either all of them commit or none does. The error is the first failing
  // statement's, as `queryPrepared` would give it. When the connection broke
  // on the way it is dropped (`healthy()` is then false; the next statement
  // connects afresh) and the error is the loss, as a statement alone on that
  // connection would have answered. The server's answers (one short command tag
  // per statement) are read only after everything is sent, so the owner
  // keeps the number of statements to what socket buffers hold (hundreds).
  MaybeError runAsOneTransaction(const std::vector<BoundStatement>& statements);
  // The same in two steps, so that the caller works on while the database
  // runs the statements: they are sent (the error is a failure to send them,
  // and the connection is then dropped), and finishTransaction() reads their
  // outcome, as runAsOneTransaction answers it. Until then nothing else may
  // use the connection. (Nothing to finish when none were sent.)
  MaybeError sendAsOneTransaction(const std::vector<BoundStatement>& statements);
  MaybeError finishTransaction();
  bool transactionUnderWay() const { return sentStatements_ > 0; }

  // The type names ("timestamp without time zone", "cstring") that the
  // database infers for the statement's parameters, in order.
  Result<std::vector<std::string>> parameterTypes(std::string_view statement);
  // The same for the columns of the statement's result.
  Result<std::vector<std::string>> columnTypes(std::string_view statement);
  // The prepared statement's description: its result's column names and
  // types (QueryResult::columnName, columnType), without rows.
  Result<QueryResult> describe(std::string_view statement);

  // Runs a "COPY ... TO STDOUT" statement and hands over its data as it
  // arrives, in pieces that need not end where rows do. When `consume`
  // returns false the rest is read and dropped, and the error says so.
  MaybeError copyOut(std::string_view statement,
                     const std::function<bool(std::string_view)>& consume);

  // A statement sent without waiting, for a caller that waits on socket()
  // itself: only a statement already prepared on an open, healthy connection
  // is started (false otherwise, and nothing was sent). Until it ends, the
  // connection is in libpq's non-blocking mode and nothing else may use it.
  enum class Step { kWantWrite, kWantRead, kDone, kFailed };
  bool startPrepared(std::string_view statement, const std::vector<TextParam>& params);
  // Sends what the started statement still has queued: kWantWrite while the
  // socket can't take it all, then kWantRead.
  Step flushStarted();
  // Takes in what has arrived: kWantRead until the answer is whole, then
  // kDone with `result` set, and the connection is blocking again. Any
  // failure, the database's own error included, is kFailed: the caller stops
  // watching the socket, then calls abandonStarted().
  Step readStarted(std::optional<QueryResult>& result);
  // Closes the connection of a started statement that didn't end well, so
  // that it is never reused in an unknown state.
  void abandonStarted();
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }

  // Connects now unless connected.
  MaybeError connect();
  bool connected() const { return conn_ != nullptr; }
  // Whether the connection is open and not known to be broken.
  bool healthy() const { return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK; }

 private:
  // Connects unless connected; a connection known to be broken is dropped,
  // and the error is its loss.
  MaybeError usableConnection();
  Result<QueryResult> finish(PGresult* raw);
  // Reads a pipeline's answers up to its sync point; the first error among them.
  MaybeError collectPipeline(std::size_t statements);
  // The name under which `statement` is prepared on this connection.
  Result<std::string> prepared(std::string_view statement);
  const std::string* preparedName(std::string_view statement) const;
  Step failStarted();
  void dropConnection();
  // The names of the types that the prepared statement's description gives
  // for its parameters or its columns (`count` and `type` read which).
  Result<std::vector<std::string>> describedTypes(std::string_view statement,
                                                  int (*count)(const PGresult*),
                                                  Oid (*type)(const PGresult*, int));
  // The names of the types `oids` ("{25,2950}"), in order.
  Result<std::vector<std::string>> typeNames(const std::string& oids);

  std::string user_, password_, dbname_;
  std::string options_;
  std::unique_ptr<PGconn, PGconnFinish> conn_;
  std::vector<std::pair<std::string, std::string>> preparedNames_;  // statement, name
  std::size_t sentStatements_ = 0;            // of a transaction sent and not yet finished
  std::optional<QueryResult> startedResult_;  // of the statement started without waiting
};

// libpq's message without its trailing line end.
std::string trimmedMessage(const char* message);

}  // namespace repl
