// The connections past their TLS handshake, at most `capacity` of them, each
// either idle (waiting for its next request) or busy with one. A connection
// that would go beyond the capacity pushes out the one that has been idle
// the longest, which may be itself when every other one is busy: so a crowd
// of idle connections can't hold the server's memory or descriptors, and a
// client that comes to make a request gets in. A pushed out connection is
// told through the `evict` it entered with, called on the thread that
// entered the newer one.
//
// Thread-safe: connections on every network thread enter and leave at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "common/thread_annotations.h"

namespace repl::server {

class EstablishedConnections {
 public:
  using Ticket = std::uint64_t;

  explicit EstablishedConnections(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  EstablishedConnections(const EstablishedConnections&) = delete;
  EstablishedConnections& operator=(const EstablishedConnections&) = delete;

  // Enters a connection whose handshake ended, idle; `evict` must close it.
  Ticket enter(std::function<void()> evict);
  // It waits for its next request; a request began on it. A ticket pushed
  // out is ignored.
  void idle(Ticket ticket);
  void busy(Ticket ticket);
  void leave(Ticket ticket);

  std::size_t size() const;

 private:
  struct Entry {
    std::function<void()> evict;
    std::uint64_t idleSince = 0;  // its place among the idle; 0: busy
  };

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 1;
  std::uint64_t nextIdle_ GUARDED_BY(mutex_) = 1;
  std::map<Ticket, Entry> entries_ GUARDED_BY(mutex_);
  // The idle ones by when they became idle: the first is idle the longest.
  std::map<std::uint64_t, Ticket> idle_ GUARDED_BY(mutex_);
};

}  // namespace repl::server
