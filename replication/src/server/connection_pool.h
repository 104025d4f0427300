// A bounded pool of open connections to the source database, so that a
// request doesn't pay for a new connection and login. Connections are kept by
// the parameters they were made with (DBUser, DBPassword, DBName, and the host
// and port in effect, PGHOST / PGHOSTADDR / PGPORT): a request is given only a
// connection made with its own parameters, so a changed "server.json" reaches
// the new database from the next request on. The parameters the latest
// request asked for are the current ones: once a request asks for others,
// every idle connection made with the old ones is closed, and one that comes
// back made with them is not kept (no connection holding a rotated password
// stays open).
// At most Limits::maxOpen connections are open at once, idle or leased: a
// request that finds them all leased waits, up to Limits::wait, for one to
// come back (an idle one made with parameters no longer asked for is closed
// to make room), and fails when none does. At most `maxIdle` of them wait
// between requests; the oldest idle one is closed to make room, and one that
// broke is not kept. A connection idle for
// Limits::idle is closed, and one older than Limits::lifetime is closed when
// it next comes back or waits: session settings changed at the database (a
// database's timezone) reach the answers within that lifetime.
//
// Thread-safe: any number of requests may take and give back connections at
// once; each connection is used by one request at a time. A thread of the
// pool's own closes connections whose time is up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/database.h"
#include "common/thread_annotations.h"

namespace repl::server {

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration idle = std::chrono::seconds(60);
    Clock::duration lifetime = std::chrono::minutes(10);
    std::size_t maxOpen = 24;
    Clock::duration wait = std::chrono::seconds(60);
  };

  explicit ConnectionPool(std::size_t maxIdle) : ConnectionPool(maxIdle, Limits{}) {}
  ConnectionPool(std::size_t maxIdle, Limits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection for one request; given back to the pool when it ends.
  class Lease {
   public:
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Runs `statement` (prepared once per connection). When a connection
    // taken from the pool turns out dead before any result came, the
    // statement runs once more on a fresh connection.
    StatusOr<QueryResult> query(std::string_view statement, const std::vector<TextParam>& params,
                                Database::Values values = Database::Values::kText);

    // Runs `statement` once, unprepared, with the same retry. For a
    // transaction's first statement: later ones must not move to another
    // connection, so they go to database() directly.
    StatusOr<QueryResult> queryOnce(std::string_view statement,
                                    const std::vector<TextParam>& params = {});

    // Runs `statement` with its rows handed to `row` one at a time (see
    // Database::queryPreparedByRow), with the same retry while no row came.
    Status queryByRow(std::string_view statement, const std::vector<TextParam>& params,
                      Database::Values values, const std::function<bool(QueryResult)>& row);

    // The connection itself, for a statement run without waiting on it.
    Database& database() { return *db_; }

    // A result of the connection's that the lease didn't run itself: one
    // holding a large value closes the connection when the lease ends, since
    // libpq keeps the room that value took for as long as it is open.
    void note(const QueryResult& rows);

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, std::string key, std::unique_ptr<Database> db,
          Clock::time_point made, bool reused, ServiceConfiguration settings);
    // Runs `run` on the connection, and once more on a fresh one when a
    // pooled connection turned out dead before any result came.
    template <class Run>
    StatusOr<QueryResult> withFreshConnectionOnLoss(const Run& run);

    ConnectionPool* pool_;
    std::string key_;
    std::unique_ptr<Database> db_;
    Clock::time_point made_;
    bool reused_;
    bool discard_ = false;
    ServiceConfiguration settings_;
  };

  // A value at least this large closes its connection once its lease ends.
  static constexpr std::size_t kLargeValue = std::size_t{16} << 20;

  // A connection, waiting while every one the pool may open is leased; the
  // error says that none came back in time.
  StatusOr<Lease> acquire(const ServiceConfiguration& settings);
  // An open connection made with these parameters, only when one is idle;
  // it never connects, so it never blocks.
  std::optional<Lease> acquireIdle(const ServiceConfiguration& settings);

  struct Stats {
    std::size_t open = 0;    // idle or in a request's hands (or about to be)
    std::size_t idle = 0;    // waiting between requests
    std::uint64_t made = 0;  // connections made since the pool began
  };
  Stats stats() const;

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Database> db;
    Clock::time_point made;
    Clock::time_point idleSince;
  };

  std::unique_ptr<Database> makeConnection(const ServiceConfiguration& settings);
  void giveBack(std::string key, std::unique_ptr<Database> db, Clock::time_point made,
                bool discard);
  bool outlived(Clock::time_point made, Clock::time_point now) const;
  // Moves the idle connections whose time is up, or that were made with
  // other parameters than `current`, into `closing`. Called under the lock.
  void takeStale(std::vector<std::unique_ptr<Database>>& closing, Clock::time_point now)
      REQUIRES(mutex_);
  void closeStaleUntilStopped(std::stop_token stop);

  const std::size_t maxIdle_;
  const Limits limits_;
  mutable Mutex mutex_;
  // Oldest first.
  std::vector<Idle> idle_ GUARDED_BY(mutex_);
  // The parameters of the latest request; empty before the first.
  std::string current_ GUARDED_BY(mutex_);
  std::size_t leased_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::uint64_t> made_{0};
  // Woken when a connection comes back or closes.
  std::condition_variable returned_;
  // Woken only to stop.
  std::condition_variable_any wake_;
  std::jthread closer_;
};

}  // namespace repl::server
