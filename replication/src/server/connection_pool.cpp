#include "server/connection_pool.h"

#include <cstdlib>

namespace repl::server {

namespace {

// Every parameter that decides where a connection goes and who it logs in
// as, each followed by a separator that no value can hold.
std::string poolKey(const ServiceConfiguration& settings) {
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
    add(value == nullptr ? "\x01" : value);
  }
  return key;
}

}  // namespace

std::optional<ConnectionPool::Lease> ConnectionPool::acquireIdle(
    const ServiceConfiguration& settings) {
  std::string key = poolKey(settings);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->first != key) continue;
    std::unique_ptr<Database> db = std::move(it->second);
    idle_.erase(std::next(it).base());
    return Lease(*this, std::move(key), std::move(db), true, settings);
  }
  return std::nullopt;
}

ConnectionPool::Lease ConnectionPool::acquire(const ServiceConfiguration& settings) {
  if (std::optional<Lease> idle = acquireIdle(settings)) return std::move(*idle);
  return Lease(*this, poolKey(settings), std::make_unique<Database>(settings), false, settings);
}

void ConnectionPool::giveBack(std::string key, std::unique_ptr<Database> db) {
  if (!db->healthy() || maxIdle_ == 0) return;
  std::unique_ptr<Database> closing;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() >= maxIdle_) {
    closing = std::move(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(std::move(key), std::move(db));
}

ConnectionPool::Lease::~Lease() {
  if (db_) pool_->giveBack(std::move(key_), std::move(db_));
}

Result<QueryResult> ConnectionPool::Lease::query(std::string_view statement,
                                                 const std::vector<TextParam>& params,
                                                 Database::Values values) {
  Result<QueryResult> rows = db_->queryPrepared(statement, params, values);
  if (!rows && reused_ && !db_->healthy()) {
    // The pooled connection had died (the database restarted, or its session
    // was ended): that says nothing about the request.
    reused_ = false;
    db_ = std::make_unique<Database>(settings_);
    rows = db_->queryPrepared(statement, params, values);
  }
  return rows;
}

}  // namespace repl::server
