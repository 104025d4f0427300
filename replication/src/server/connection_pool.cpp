/*
 * Lends database connections to requests and takes them back, keeping the ones worth reusing.
 * acquire and acquireIdle first make the caller's parameters the current ones and let takeStale
 * drop whatever no longer fits, so any entry still in the idle list suits the caller. A Lease runs
 * statements, may swap a dead pooled connection for a new one, and returns what it holds through
 * giveBack when destroyed. The mutex guards the idle list, the current key and the leased count,
 * and idle plus leased is what the open limit bounds. Connections are gathered in a local vector
 * and closed once the mutex is free.
 */
#include "server/connection_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "server/server_metrics.h"

namespace repl::server {

namespace {

// Every parameter that decides where a connection goes and who it logs in
// as, each followed by a separator that no value can hold.
std::string poolKey(const ServiceConfiguration& settings) {
  // The separators keep neighbouring values apart: user "ab" with password "c" and user "a" with
  // password "bc" would otherwise give the same key.
  std::string key;
  auto add = [&](std::string_view value) {
    key += value;
    key += '\0';
  };
  add(settings.DBUser);
  add(settings.DBPassword);
  add(settings.DBName);
  for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT"}) {
    const char* value = std::getenv(name);
    // An unset variable gets a mark of its own, so it doesn't share a key with one set to an empty
    // string.
    add(value == nullptr ? "\x01" : value);
  }
  return key;
}

}  // namespace

// The idle bound can't exceed the open bound: 30 with maxOpen 24 becomes 24. closer_ is the last
// member declared, so its thread starts only once the mutex and the list it uses exist.
ConnectionPool::ConnectionPool(std::size_t maxIdle, Limits limits)
    : maxIdle_(std::min(maxIdle, limits.maxOpen)),
      limits_(limits),
      closer_([this](std::stop_token stop) { closeStaleUntilStopped(stop); }) {}

// The stop request also ends the closer's timed wait, so the join needn't sit out a tick. Leases
// hold a plain pointer to the pool and must all have ended by now.
ConnectionPool::~ConnectionPool() {
  closer_.request_stop();
  closer_.join();
}

// Body of the closer thread. With an idle limit of 400 ms and a lifetime of 10 min the tick is 40
// ms; with the default 60 s a tenth would be 6 s, so it is cut to 1 s.
void ConnectionPool::closeStaleUntilStopped(std::stop_token stop) {
  // A connection is closed within a tenth of its shorter limit (at most a
  // second) of its time.
  const Clock::duration tick =
      std::clamp<Clock::duration>(std::min(limits_.idle, limits_.lifetime) / 10,
                                  std::chrono::milliseconds(10), std::chrono::seconds(1));
  while (!stop.stop_requested()) {
    std::vector<std::unique_ptr<Database>> closing;  // closed outside the lock
    MutexLock lock(mutex_);
    // The predicate stays false, so a spurious wakeup goes back to waiting and only the tick or a
    // stop ends it.
    wake_.wait_for(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) return;
    takeStale(closing, Clock::now());
    lock.unlock();
  }
}

// Age counts from when the connection was made, so use doesn't extend it; reaching the limit
// exactly is already too old.
bool ConnectionPool::outlived(Clock::time_point made, Clock::time_point now) const {
  return now - made >= limits_.lifetime;
}

void ConnectionPool::takeStale(std::vector<std::unique_ptr<Database>>& closing,
                               Clock::time_point now) {
  for (Idle& idle : idle_) {
    const bool stale =
        idle.key != current_ || outlived(idle.made, now) || now - idle.idleSince >= limits_.idle;
    if (stale) closing.push_back(std::move(idle.db));
  }
  // A null pointer marks the entries moved out above. Erasing keeps the others in order, which
  // matters because leases are taken from the back and evictions from the front.
  std::erase_if(idle_, [](const Idle& idle) { return idle.db == nullptr; });
}

std::unique_ptr<Database> ConnectionPool::makeConnection(const ServiceConfiguration& settings) {
  // Leases replace dead connections without holding the mutex, so the counter is atomic; it orders
  // no other data, so relaxed is enough.
  made_.fetch_add(1, std::memory_order_relaxed);
  return std::make_unique<Database>(settings);
}

// Even when it returns nothing, this makes the caller's parameters current and retires idle
// connections made with others.
std::optional<ConnectionPool::Lease> ConnectionPool::acquireIdle(
    const ServiceConfiguration& settings) {
  std::string key = poolKey(settings);
  std::vector<std::unique_ptr<Database>> closing;  // closed outside the lock
  MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (key != current_) current_ = key;
  takeStale(closing, now);
  if (idle_.empty()) return std::nullopt;
  // The most recently used, whose socket is most likely still open.
  Idle taken = std::move(idle_.back());
  idle_.pop_back();
  // The connection moves from the idle count to the leased one, leaving the total unchanged.
  ++leased_;
  return Lease(*this, std::move(key), std::move(taken.db), taken.made, true, settings);
}

StatusOr<ConnectionPool::Lease> ConnectionPool::acquire(const ServiceConfiguration& settings) {
  std::string key = poolKey(settings);
  std::vector<std::unique_ptr<Database>> closing;  // closed outside the lock
  MutexLock lock(mutex_);
  std::optional<Clock::time_point> waitingSince;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Repeated after each wakeup, since another request may have changed the current key while
    // this one waited.
    if (key != current_) current_ = key;
    // Idle connections of other parameters go first, making room.
    takeStale(closing, now);
    // Taking an idle connection doesn't raise the total, so it is allowed even at the limit. With
    // maxOpen 24 and none idle, 23 leased lets a new one be made and 24 leased means waiting.
    if (!idle_.empty() || idle_.size() + leased_ < limits_.maxOpen) break;
    // Set once, so that losing a returned connection to another request doesn't restart the wait.
    if (!waitingSince) waitingSince = now;
    if (now - *waitingSince >= limits_.wait) {
      serverMetrics().sourceConnectionWaited(
          false, std::chrono::duration<double>(now - *waitingSince).count());
      return Error{
          fmt::format("no source connection free: all {} stayed in use for {} s", limits_.maxOpen,
                      std::chrono::duration_cast<std::chrono::seconds>(limits_.wait).count())};
    }
    lock.waitUntil(returned_, *waitingSince + limits_.wait);
  }
  if (waitingSince) {
    serverMetrics().sourceConnectionWaited(
        true, std::chrono::duration<double>(Clock::now() - *waitingSince).count());
  }
  // Counted before the mutex is released, so that concurrent requests can't both claim the last
  // place.
  ++leased_;
  if (!idle_.empty()) {
    // The most recently used, whose socket is most likely still open.
    Idle taken = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(key), std::move(taken.db), taken.made, true, settings);
  }
  // Made here, connected at its first statement.
  return Lease(*this, std::move(key), makeConnection(settings), Clock::now(), false, settings);
}

void ConnectionPool::giveBack(std::string key, std::unique_ptr<Database> db, Clock::time_point made,
                              bool discard) {
  // Whichever way it goes, a waiting request may go on, once the lock is let
  // go and a connection closed.
  struct Wake {
    std::condition_variable& returned;
    ~Wake() { returned.notify_one(); }
  } wake{returned_};
  std::vector<std::unique_ptr<Database>> closing;  // closed outside the lock
  MutexLock lock(mutex_);
  // The place is freed whether the connection is kept or closed.
  --leased_;
  const Clock::time_point now = Clock::now();
  // The key may have stopped being current while the connection was out. The test for a zero
  // maxIdle_ also protects the eviction below, which would otherwise call front() on an empty
  // list.
  if (discard || !db->healthy() || maxIdle_ == 0 || key != current_ || outlived(made, now)) {
    closing.push_back(std::move(db));
    return;
  }
  if (idle_.size() >= maxIdle_) {
    closing.push_back(std::move(idle_.front().db));
    idle_.erase(idle_.begin());
  }
  // The idle clock starts anew, while `made` is carried over so the lifetime keeps running.
  idle_.push_back(Idle{std::move(key), std::move(db), made, now});
}

ConnectionPool::Stats ConnectionPool::stats() const {
  MutexLock lock(mutex_);
  return Stats{idle_.size() + leased_, idle_.size(), made_.load(std::memory_order_relaxed)};
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::string key, std::unique_ptr<Database> db,
                             Clock::time_point made, bool reused, ServiceConfiguration settings)
    : pool_(&pool),
      key_(std::move(key)),
      db_(std::move(db)),
      made_(made),
      reused_(reused),
      settings_(std::move(settings)) {}

ConnectionPool::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing, so each place is given back once.
  if (db_) pool_->giveBack(std::move(key_), std::move(db_), made_, discard_);
}

void ConnectionPool::Lease::note(const QueryResult& rows) {
  // The size of the whole result bounds each value in it, so most results skip the scan. Many
  // small values totalling 20 MiB are scanned but don't discard the connection.
  if (discard_ || PQresultMemorySize(rows.get()) < kLargeValue) return;
  for (int row = 0; row < rows.rowCount(); ++row) {
    for (int column = 0; column < rows.columnCount(); ++column) {
      if (rows.value(row, column).size() >= kLargeValue) {
        discard_ = true;
        return;
      }
    }
  }
}

Status ConnectionPool::Lease::queryByRow(std::string_view statement,
                                         const std::vector<TextParam>& params,
                                         Database::Values values,
                                         const std::function<bool(QueryResult)>& row) {
  bool anyRow = false;
  auto run = [&]() {
    return db_->queryPreparedByRow(statement, params, values, [&](QueryResult one) {
      anyRow = true;
      note(one);
      return row(std::move(one));
    });
  };
  Status done = run();
  // Once a row has reached the callback, a second run would hand it over again, so the failure is
  // returned instead.
  if (!done.ok() && !anyRow && reused_ && done.is(ErrorCode::kUnavailable)) {
    // Clearing this limits a lease to one replacement. The new connection takes over the old one's
    // place, so the leased count stays as it is.
    reused_ = false;
    db_ = pool_->makeConnection(settings_);
    made_ = Clock::now();
    done = run();
  }
  return done;
}

StatusOr<QueryResult> ConnectionPool::Lease::query(std::string_view statement,
                                                   const std::vector<TextParam>& params,
                                                   Database::Values values) {
  return withFreshConnectionOnLoss(
      [&](Database& db) { return db.queryPrepared(statement, params, values); });
}

StatusOr<QueryResult> ConnectionPool::Lease::queryOnce(std::string_view statement,
                                                       const std::vector<TextParam>& params) {
  return withFreshConnectionOnLoss([&](Database& db) { return db.query(statement, params); });
}

template <class Run>
StatusOr<QueryResult> ConnectionPool::Lease::withFreshConnectionOnLoss(const Run& run) {
  StatusOr<QueryResult> rows = run(*db_);
  if (rows) note(rows.value());
  // Failures on a connection made for this lease, and errors of other kinds, go straight to the
  // caller.
  if (!rows && reused_ && rows.error().is(ErrorCode::kUnavailable)) {
    // The pooled connection had died (the database restarted, or its session
    // was ended): that says nothing about the request.
    reused_ = false;
    db_ = pool_->makeConnection(settings_);
    made_ = Clock::now();
    rows = run(*db_);
    if (rows) note(rows.value());
  }
  return rows;
}

}  // namespace repl::server
