// A list statement's rows read through a cursor, a part at a time, in one
// read-only repeatable-read transaction on a pooled connection: every part
// comes from the one snapshot the first statement after `begin` takes, as a
// single statement's rows would, but no more than a part is ever held.
// The transaction is rolled back unless committed, so a failure or a client
// gone leaves the pooled connection as it found it.
// Failures are reported and raised under "db.Query".
// Not thread-safe: the lease's owner uses it.
#pragma once

#include <string_view>
#include <vector>

#include "common/database.h"
#include "server/connection_pool.h"

namespace repl::server {

class ReadOnlyTransaction {
 public:
  // Begins it; a pooled connection found dead is replaced first.
  explicit ReadOnlyTransaction(ConnectionPool::Lease& db);
  ~ReadOnlyTransaction();
  ReadOnlyTransaction(const ReadOnlyTransaction&) = delete;
  ReadOnlyTransaction& operator=(const ReadOnlyTransaction&) = delete;

  void commit();
  // Rolls it back now, whatever its state: for a read-only transaction
  // whose last statement may have been given up (and the transaction with
  // it), the same as a commit.
  void end();

 private:
  ConnectionPool::Lease& db_;
  bool open_ = false;
};

class ListCursor {
 public:
  // Rows fetched at a time: a few hundred KiB of a result, and few round trips.
  static constexpr int kFetchRows = 2000;

  // Declares the cursor for `statement` in the transaction open on `db`.
  ListCursor(ConnectionPool::Lease& db, std::string_view statement,
             const std::vector<TextParam>& params);
  ListCursor(const ListCursor&) = delete;
  ListCursor& operator=(const ListCursor&) = delete;

  // The next part of the rows, its values as `values` asks; after a part of
  // fewer than kFetchRows rows (the last), ended() is true.
  QueryResult next(Database::Values values);
  bool ended() const { return ended_; }

 private:
  ConnectionPool::Lease& db_;
  bool ended_ = false;
};

}  // namespace repl::server
