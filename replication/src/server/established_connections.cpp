/*
 * Two maps change together under one mutex: `entries_` holds each connection by ticket, `idle_`
 * the idle ones by a rising number. enter() and idle() draw that number, busy() gives it up. The
 * lowest one left is evicted first.
 */
#include "server/established_connections.h"

#include <utility>

namespace repl::server {

EstablishedConnections::Ticket EstablishedConnections::enter(std::function<void()> evict) {
  std::function<void()> pushedOut;
  Ticket ticket;
  {
    MutexLock lock(mutex_);
    ticket = nextTicket_++;
    const std::uint64_t since = nextIdle_++;
    entries_.emplace(ticket, Entry{std::move(evict), since});
    idle_.emplace(since, ticket);
    // One entry came in, so evicting one is enough, and `idle_` holds at least the newcomer. At
    // capacity 2 with two busy, the ticket returned is already dead.
    if (entries_.size() > capacity_) {
      const Ticket longest = idle_.begin()->second;
      idle_.erase(idle_.begin());
      auto entry = entries_.find(longest);
      // Moved out first, since erasing the entry destroys its callback.
      pushedOut = std::move(entry->second.evict);
      entries_.erase(entry);
    }
  }
  // Outside the lock: the call may lead straight back to leave().
  if (pushedOut) pushedOut();
  return ticket;
}

void EstablishedConnections::idle(Ticket ticket) {
  MutexLock lock(mutex_);
  auto entry = entries_.find(ticket);
  // A repeated idle() keeps its earlier place in the queue.
  if (entry == entries_.end() || entry->second.idleSince != 0) return;
  entry->second.idleSince = nextIdle_++;
  idle_.emplace(entry->second.idleSince, ticket);
}

void EstablishedConnections::busy(Ticket ticket) {
  MutexLock lock(mutex_);
  auto entry = entries_.find(ticket);
  if (entry == entries_.end() || entry->second.idleSince == 0) return;
  idle_.erase(entry->second.idleSince);
  entry->second.idleSince = 0;
}

void EstablishedConnections::leave(Ticket ticket) {
  MutexLock lock(mutex_);
  auto entry = entries_.find(ticket);
  if (entry == entries_.end()) return;
  if (entry->second.idleSince != 0) idle_.erase(entry->second.idleSince);
  entries_.erase(entry);
}

std::size_t EstablishedConnections::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace repl::server
