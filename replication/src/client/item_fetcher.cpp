#include "client/item_fetcher.h"

#include <utility>

namespace repl::client {

ItemFetcher::ItemFetcher(Transport& tr, std::size_t connections) {
  std::vector<Transport*> transports{&tr};
  for (std::size_t i = 1; i < connections; ++i) {
    Transport* helper = tr.helper(i - 1);
    if (helper == nullptr) break;
    transports.push_back(helper);
  }
  busy_.assign(transports.size(), false);
  startable_.resize(transports.size());
  for (std::size_t slot = 0; slot < transports.size(); ++slot) {
    workers_.emplace_back([this, slot, transport = transports[slot]] { work(slot, transport); });
  }
}

ItemFetcher::~ItemFetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  for (std::condition_variable& startable : startable_) startable.notify_one();
  for (std::thread& worker : workers_) worker.join();
}

bool ItemFetcher::mayStart(std::size_t slot) const {
  if (queued_.empty() || busy_[slot]) return false;
  for (std::size_t lower = 0; lower < slot; ++lower) {
    if (!busy_[lower]) return false;
  }
  return true;
}

void ItemFetcher::wakeNextStarter() {
  if (queued_.empty()) return;
  for (std::size_t slot = 0; slot < busy_.size(); ++slot) {
    if (!busy_[slot]) {
      startable_[slot].notify_one();
      return;
    }
  }
}

void ItemFetcher::work(std::size_t slot, Transport* transport) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    startable_[slot].wait(lock, [&] { return stopping_ || mayStart(slot); });
    if (stopping_) return;
    auto [id, url] = std::move(queued_.front());
    queued_.pop_front();
    busy_[slot] = true;
    wakeNextStarter();  // more queued: the next idle connection starts one
    lock.unlock();
    GetOutcome outcome = transport->get(url);
    lock.lock();
    busy_[slot] = false;
    if (wanted_.count(id) != 0) {
      arrived_.emplace(id, std::move(outcome));
      if (awaited_ == id) arrivedAwaited_.notify_one();
    }
    // This connection is idle again; when a lower one is idle too, that one
    // starts the next request.
    if (!mayStart(slot)) wakeNextStarter();
  }
}

void ItemFetcher::queue(std::size_t id, std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_.insert(id);
  queued_.emplace_back(id, std::move(url));
  wakeNextStarter();
}

GetOutcome ItemFetcher::take(std::size_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  awaited_ = id;
  arrivedAwaited_.wait(lock, [&] { return arrived_.count(id) != 0; });
  awaited_.reset();
  GetOutcome outcome = std::move(arrived_.at(id));
  arrived_.erase(id);
  wanted_.erase(id);
  return outcome;
}

bool ItemFetcher::arrivedBy(std::size_t id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  awaited_ = id;
  const bool arrived =
      arrivedAwaited_.wait_until(lock, deadline, [&] { return arrived_.count(id) != 0; });
  awaited_.reset();
  return arrived;
}

void ItemFetcher::drop(std::size_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_.erase(id);
  arrived_.erase(id);
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->first == id) {
      queued_.erase(it);
      break;
    }
  }
}

std::size_t ItemFetcher::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wanted_.size();
}

}  // namespace repl::client
