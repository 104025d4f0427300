/*
 * Each change to the map happens under the lock, while evicted callbacks are moved out and called
 * after its release. Because enter() checks the bound at every insertion, one eviction is enough
 * to restore it.
 */
#include "server/pending_handshakes.h"

#include <utility>
#include <vector>

namespace repl::server {

PendingHandshakes::Ticket PendingHandshakes::enter(std::function<void()> evict) {
  std::function<void()> oldest;
  Ticket ticket;
  {
    MutexLock lock(mutex_);
    ticket = next_++;
    waiting_.emplace(ticket, std::move(evict));
    // With capacity 3 and tickets 0 to 2 waiting, ticket 3 pushes out ticket 0. Capacity is at
    // least 1, so the newcomer is never its own victim.
    if (waiting_.size() > capacity_) {
      oldest = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
  }
  // Outside the lock: the call may lead straight back to leave().
  if (oldest) oldest();
  return ticket;
}

void PendingHandshakes::leave(Ticket ticket) {
  MutexLock lock(mutex_);
  waiting_.erase(ticket);
}

void PendingHandshakes::evictOldest(std::size_t count) {
  std::vector<std::function<void()>> evicted;
  {
    MutexLock lock(mutex_);
    while (count-- > 0 && !waiting_.empty()) {
      evicted.push_back(std::move(waiting_.begin()->second));
      waiting_.erase(waiting_.begin());
    }
  }
  for (auto& evict : evicted) evict();
}

std::size_t PendingHandshakes::size() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace repl::server
