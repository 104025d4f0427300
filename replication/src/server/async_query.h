// A prepared statement run on a pooled connection without holding a thread:
// sent in libpq's non-blocking mode, and its answer read as the connection's
// socket becomes ready, on the calling connection's network thread. A
// request waiting on a locked table then waits on its socket only, and no
// hand-over to another thread is paid for the common short item request.
// `done` gets the rows, or nothing when anything went wrong (the connection
// is then closed, not pooled); it runs on `executor`, and the lease goes back
// to the pool before it does.
// One AsyncQuery per statement; it keeps itself alive until `done` has run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/database.h"
#include "server/connection_pool.h"

namespace repl::server {

class AsyncQuery : public std::enable_shared_from_this<AsyncQuery> {
 public:
  using Done = std::function<void(std::optional<QueryResult>)>;

  // False, with `done` not called, when the statement could not be sent
  // (not prepared on this connection, or the connection is not healthy).
  static bool start(const boost::asio::any_io_executor& executor, ConnectionPool::Lease lease,
                    std::string_view statement, const std::vector<TextParam>& params,
                    Database::Values values, Done done);

  AsyncQuery(const boost::asio::any_io_executor& executor, ConnectionPool::Lease lease, Done done);
  ~AsyncQuery();
  AsyncQuery(const AsyncQuery&) = delete;
  AsyncQuery& operator=(const AsyncQuery&) = delete;

 private:
  void step(Database::Step next);
  void finish(std::optional<QueryResult> rows);

  std::optional<ConnectionPool::Lease> lease_;
  // The connection's socket, watched but not owned: libpq closes it.
  boost::asio::posix::stream_descriptor socket_;
  Done done_;
};

}  // namespace repl::server
