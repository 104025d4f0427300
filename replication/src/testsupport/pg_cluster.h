// A throwaway PostgreSQL cluster for tests: initdb into a temporary directory,
// a postgres server on a free port of 127.0.0.1 (and a Unix socket in its own
// directory), stopped and removed with the object. TCP logins need the
// password (scram-sha-256); the superuser connects over the Unix socket
// without one. When the test runs as root, the cluster runs as the system user
// "repltest" (created when missing), since postgres refuses to run as root.
// Durability is switched off for speed.
//
// Not thread-safe: use a cluster from one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "testsupport/temp_dir.h"

namespace repl::testing {

// Rows of a statement's result, in text form; nothing stands for NULL.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The rows of a statement's result; a libpq message without its line end.
Rows rowsOf(const PGresult* result);
std::string trimmedMessage(const char* message);

// `value` as an SQL string literal: quoted, its quotes doubled.
std::string quoteLiteral(const std::string& value);

class PgCluster {
 public:
  struct Options {
    // The server's timezone setting (and so the offset of timestamptz values
    // it sends).
    std::string timezone = "UTC";
    // When set, the cluster's transaction ids go on from this 32-bit id
    // (epoch 0) instead of from initdb's: for tests near and across the id
    // wraparound. Every row initdb made is frozen first, so that it stays
    // visible however far the counter moves.
    std::optional<uint32_t> nextTransactionId{};
    // Off: no autovacuum or autoanalyze of the cluster's own ends a
    // transaction while a test needs none to (the ones that keep the ids from
    // wrapping around still run).
    bool autovacuum = true;
  };

  // Creates and starts a cluster; waits (bounded) until it accepts
  // connections. Throws std::runtime_error with the tools' output on failure.
  static std::unique_ptr<PgCluster> start(Options options);
  static std::unique_ptr<PgCluster> start() { return start(Options{}); }

  // Stops the server at once and removes its directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // Runs `sql` (one or more statements) in database `db` as the superuser.
  // Returns the rows of the last result; throws std::runtime_error carrying
  // the server's message when a statement fails.
  Rows superuserExec(const std::string& db, const std::string& sql);

  // A login role with the password.
  void createRole(const std::string& user, const std::string& password);
  // A database owned by `owner`.
  void createDatabase(const std::string& name, const std::string& owner);
  // Creates the seven tables (deploy/schema.sql) in `db`, owned by the
  // database's owner so that the owner may read and write them.
  void applySchema(const std::string& db);

  // Settings with DBUser, DBPassword and DBName filled in.
  ServiceConfiguration settingsFor(const std::string& user, const std::string& password,
                                   const std::string& db) const;
  // {"PGHOST=127.0.0.1", "PGPORT=<port>"} for child processes.
  std::vector<std::string> environment() const;
  // Points this process's own connections at the cluster through PGHOST and
  // PGPORT, the way the programs reach their database; the cluster's end
  // removes both again.
  void becomeThisProcessDatabase();

  // For fault tests: stop the server (fast shutdown) and start it again on the
  // same port and directory.
  void stop();
  void restart();
  bool running() const { return running_; }

  // For restore tests, with the server stopped: a file-level copy of the data
  // directory (settings included), and later the data directory replaced by
  // that copy, which is used up. The restored cluster has the same system
  // identifier, port and settings, and the history up to the copy only.
  void takeFileBackup();
  void restoreFileBackup();

  // A libpq connection string for the superuser over the Unix socket.
  std::string superuserConnectionString(const std::string& db) const;

  // Every row of `table` with each column cast to text, sorted by all
  // columns, for comparing two clusters row for row.
  Rows tableRows(const std::string& db, const std::string& table);

  // The cluster's data directory and socket directory.
  std::string dataDir() const;
  std::string socketDir() const;

 private:
  PgCluster(Options options);
  void init();
  void startServer();
  void stopServer(const char* mode);
  void moveTransactionIds(uint32_t next);
  std::string backupDir() const;

  Options options_;
  std::unique_ptr<TempDir> dir_;
  std::string binDir_;
  std::optional<std::string> runAsUser_;
  int port_ = 0;
  bool running_ = false;
  bool processDatabase_ = false;
};

}  // namespace repl::testing
