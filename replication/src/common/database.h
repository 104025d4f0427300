// A small RAII wrapper over libpq shared by both programs.
//
// `Database` opens no connection when it is made (as the programs expect, an
// unreachable server or a refused login shows up at the first statement); the
// connection is made by the first `query` and closed with the object. The
// connection parameters are passed to libpq as separate keyword/value pairs
// (user, password, dbname, sslmode=disable), so no value can change what the
// others say. Host and port: PGHOST / PGPORT when set, else TCP to localhost
// port 5432. The session uses client_encoding UTF8 and DateStyle ISO.
//
// A Database is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Database {
 public:
  // Keeps the parameters; connects at the first statement.
  explicit Database(const ServiceConfiguration& settings);

  // Runs `statement` with positional parameters ($1, $2, ...) sent as text,
  // separately from the statement. Connects first when not connected. The
  // error's text is libpq's message.
  Result<QueryResult> query(std::string_view statement, const std::vector<TextParam>& params = {});

  // Connects now unless connected.
  MaybeError connect();
  bool connected() const { return conn_ != nullptr; }

 private:
  std::string user_, password_, dbname_;
  std::unique_ptr<PGconn, PGconnFinish> conn_;
};

// libpq's message without its trailing line end.
std::string trimmedMessage(const char* message);

}  // namespace repl
