// One libpq session of the superuser with a test's cluster, kept open between
// statements, for tests that hold a transaction open while something else
// happens (a list read, another session's commits).
//
// Not thread-safe: one session per thread.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "testsupport/pg_cluster.h"

namespace repl::testing {

class SqlSession {
 public:
  // Connects to `db`; throws std::runtime_error with the server's message when
  // it can't.
  SqlSession(const PgCluster& cluster, const std::string& db);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // Runs `sql` (one or more statements); the rows of the last result. Throws
  // std::runtime_error carrying the server's message when a statement fails.
  Rows exec(const std::string& sql);
  // The first column of the first row of `sql`'s result.
  std::string value(const std::string& sql);

 private:
  PGconn* conn_;
};

}  // namespace repl::testing
