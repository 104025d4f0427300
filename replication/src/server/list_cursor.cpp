/*
 * Reads a list query's rows in parts over one leased connection. A ReadOnlyTransaction opens
 * first, then a ListCursor on the same lease declares the cursor inside it, and next() fetches
 * until ended(). The cursor has no close of its own: it lives in the transaction, so fetching must
 * finish before commit() or end().
 */
#include "server/list_cursor.h"

#include <fmt/format.h>

#include <string>

#include "server/labels.h"
#include "server/report_and_raise.h"

namespace repl::server {
namespace {

constexpr std::string_view kBegin = "begin isolation level repeatable read, read only";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kRollback = "rollback";
constexpr std::string_view kCursor = "replication_list";

const std::string& fetchStatement() {
  static const std::string fetch = fmt::format("fetch {} from {}", ListCursor::kFetchRows, kCursor);
  return fetch;
}

}  // namespace

ReadOnlyTransaction::ReadOnlyTransaction(ConnectionPool::Lease& db) : db_(db) {
  reportAndRaise(db_.queryOnce(kBegin), labels::kQuery);
  open_ = true;
}

ReadOnlyTransaction::~ReadOnlyTransaction() {
  if (open_) (void)db_.database().query(kRollback);
}

// Clearing open_ first means a failed commit raises without the destructor sending a rollback
// after it.
void ReadOnlyTransaction::commit() {
  open_ = false;
  reportAndRaise(db_.database().query(kCommit), labels::kQuery);
}

void ReadOnlyTransaction::end() {
  if (open_) (void)db_.database().query(kRollback);
  open_ = false;
}

ListCursor::ListCursor(ConnectionPool::Lease& db, std::string_view statement,
                       const std::vector<TextParam>& params)
    : db_(db) {
  reportAndRaise(db_.database().query(
                     fmt::format("declare {} no scroll cursor for {}", kCursor, statement), params),
                 labels::kQuery);
}

QueryResult ListCursor::next(Database::Values values) {
  QueryResult rows =
      reportAndRaise(db_.database().queryPrepared(fetchStatement(), {}, values), labels::kQuery);
  // With 4000 rows, two full parts leave this false and a third, empty one sets it.
  ended_ = rows.rowCount() < kFetchRows;
  return rows;
}

}  // namespace repl::server
