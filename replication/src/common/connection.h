// One libpq connection to a database, made when first needed, and the
// statements prepared on it. The statement styles (pipelined transactions,
// COPY, statements run without waiting, type lookups) are small classes that
// work on a Connection; `Database` brings them together.
//
// No connection is made when the object is (as the programs expect, an
// unreachable server or a refused login shows up at the first statement). The
// connection parameters are passed to libpq as separate keyword/value pairs
// (user, password, dbname, sslmode=disable), so no value can change what the
// others say. Host and port: PGHOST / PGPORT when set, else TCP to localhost
// port 5432. The session uses client_encoding UTF8 and DateStyle ISO, and
// whatever further settings its owner asks for.
//
// An error met on a connection that is then no longer healthy (it couldn't be
// made, or it broke) has the code kUnavailable.
//
// A Connection is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/query_result.h"
#include "common/status.h"

namespace repl {

struct PGconnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};

class Connection {
 public:
  Connection(const ServiceConfiguration& settings, const std::vector<std::string>& sessionSettings);

  // Connects now unless connected.
  Status connect();
  // Connects unless connected; a connection known to be broken is dropped,
  // and the error is its loss.
  Status usable();
  bool connected() const { return conn_ != nullptr; }
  // Whether the connection is open and not known to be broken.
  bool healthy() const { return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Closes the connection; the next statement connects afresh.
  void drop();
  PGconn* get() const { return conn_.get(); }
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }

  // The outcome of a finished statement: its rows, or its error (libpq's
  // message); a connection broken on the way is dropped.
  StatusOr<QueryResult> finish(PGresult* raw);
  // `error`, marked kUnavailable when the connection is no longer healthy.
  Error marked(Error error) const;
  // libpq's last message on this connection, or `otherwise` when it has none.
  Error lastError(std::string_view otherwise) const;

  // The name under which `statement` is prepared on this connection,
  // preparing it first when it isn't.
  StatusOr<std::string> prepared(std::string_view statement);
  // The same only when it already is; null otherwise.
  const std::string* preparedName(std::string_view statement) const;

 private:
  std::string user_, password_, dbname_;
  std::string options_;
  std::unique_ptr<PGconn, PGconnFinish> conn_;
  std::vector<std::pair<std::string, std::string>> preparedNames_;  // statement, name
};

}  // namespace repl
