// A bounded pool of open connections to the source database, so that a
// request doesn't pay for a new connection and login. Connections are kept by
// the parameters they were made with (DBUser, DBPassword, DBName, and the host
// and port in effect, PGHOST / PGHOSTADDR / PGPORT): a request is given only a
// connection made with its own parameters, so a changed "server.json" reaches
// the new database from the next request on. At most `maxIdle` connections
// wait between requests; the oldest idle one is closed to make room, and one
// that broke is not kept.
//
// Thread-safe: any number of requests may take and give back connections at
// once; each connection is used by one request at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/database.h"

namespace repl::server {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

  // A connection for one request; given back to the pool when it ends.
  class Lease {
   public:
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Runs `statement` (prepared once per connection). When a connection
    // taken from the pool turns out dead before any result came, the
    // statement runs once more on a fresh connection.
    Result<QueryResult> query(std::string_view statement, const std::vector<TextParam>& params,
                              Database::Values values = Database::Values::kText);

    // The connection itself, for a statement run without waiting on it.
    Database& database() { return *db_; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, std::string key, std::unique_ptr<Database> db, bool reused,
          ServiceConfiguration settings)
        : pool_(&pool),
          key_(std::move(key)),
          db_(std::move(db)),
          reused_(reused),
          settings_(std::move(settings)) {}

    ConnectionPool* pool_;
    std::string key_;
    std::unique_ptr<Database> db_;
    bool reused_;
    ServiceConfiguration settings_;
  };

  Lease acquire(const ServiceConfiguration& settings);
  // An open connection made with these parameters, only when one is idle;
  // it never connects, so it never blocks.
  std::optional<Lease> acquireIdle(const ServiceConfiguration& settings);

 private:
  void giveBack(std::string key, std::unique_ptr<Database> db);

  const std::size_t maxIdle_;
  std::mutex mutex_;
  // Oldest first.
  std::vector<std::pair<std::string, std::unique_ptr<Database>>> idle_;
};

}  // namespace repl::server
