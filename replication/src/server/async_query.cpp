/*
 * Runs one prepared statement as a small state machine. start() sends it and makes the first step;
 * step() then either waits on the socket, with a handler that calls step() again, or ends in
 * finish(). The pending handler's shared pointer is what keeps the query alive between steps.
 */
#include "server/async_query.h"

#include <utility>

namespace repl::server {

bool AsyncQuery::start(const boost::asio::any_io_executor& executor, ConnectionPool::Lease lease,
                       std::string_view statement, const std::vector<TextParam>& params,
                       Database::Values values, Done done) {
  if (!lease.database().startPrepared(statement, params, values)) return false;
  auto query = std::make_shared<AsyncQuery>(executor, std::move(lease), std::move(done));
  // This first step may already reach finish(), so `done` can run before start() returns true.
  query->step(query->lease_->database().flushStarted());
  return true;
}

AsyncQuery::AsyncQuery(const boost::asio::any_io_executor& executor, ConnectionPool::Lease lease,
                       Done done)
    : lease_(std::move(lease)), socket_(executor), done_(std::move(done)) {
  boost::system::error_code error;
  // A failed assign leaves the socket closed, which step() turns into an empty result when it
  // would have to wait.
  socket_.assign(lease_->database().socket(), error);
}

AsyncQuery::~AsyncQuery() {
  // Never closed here: the descriptor belongs to the connection.
  if (socket_.is_open()) socket_.release();
}

void AsyncQuery::step(Database::Step next) {
  Database& db = lease_->database();
  // Reading comes before waiting: rows that have already arrived finish the query without a wait.
  if (next == Database::Step::kWantRead) {
    std::optional<QueryResult> rows;
    next = db.readStarted(rows);
    if (next == Database::Step::kDone) return finish(std::move(rows));
  }
  if (next == Database::Step::kFailed || !socket_.is_open()) return finish(std::nullopt);
  const bool writing = next == Database::Step::kWantWrite;
  socket_.async_wait(writing ? boost::asio::posix::descriptor_base::wait_write
                             : boost::asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this(), writing](boost::system::error_code error) {
                       if (error) return self->finish(std::nullopt);
                       Database& db = self->lease_->database();
                       self->step(writing ? db.flushStarted() : Database::Step::kWantRead);
                     });
}

void AsyncQuery::finish(std::optional<QueryResult> rows) {
  // Released while the lease is still held, so the descriptor is no longer watched here when the
  // connection's next user gets it.
  if (socket_.is_open()) socket_.release();
  if (!rows) lease_->database().abandonStarted();
  if (rows) lease_->note(*rows);
  lease_.reset();  // back to the pool, unless its connection was closed
  Done done = std::move(done_);
  done(std::move(rows));
}

}  // namespace repl::server
