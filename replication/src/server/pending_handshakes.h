// The connections whose TLS handshake hasn't finished, oldest first, at most
// `capacity` of them: a connection that would go beyond it pushes the oldest
// out. Anyone who can reach the port can open connections that never
// handshake; with this bound they can't take every descriptor, and a client
// that goes through its handshake at once always gets in. A pushed out
// connection is told through the `evict` it entered with, called on the
// thread that entered the newer one or that asked for room.
//
// Thread-safe: connections on every network thread enter and leave at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "common/thread_annotations.h"

namespace repl::server {

class PendingHandshakes {
 public:
  using Ticket = std::uint64_t;

  explicit PendingHandshakes(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;

  // Enters a connection whose handshake starts; `evict` must close it.
  Ticket enter(std::function<void()> evict);
  // The handshake ended, well or not; a ticket already pushed out is ignored.
  void leave(Ticket ticket);
  // Pushes out the `count` oldest, for room when descriptors ran out.
  void evictOldest(std::size_t count);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable Mutex mutex_;
  Ticket next_ GUARDED_BY(mutex_) = 0;
  // Tickets grow, so the first entry is the oldest.
  std::map<Ticket, std::function<void()>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace repl::server
