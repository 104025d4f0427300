// The transport's connections for one pass, handed out by what they carry,
// so that no part relies on another's numbering: the item requests' (the
// transport's own first, then helpers) and, on helpers of their own past
// those, the lists asked for ahead. Where those helpers can't be made the
// lists share the transport's own connection, one at a time.
//
// Made and read by the pass's thread; the transport must outlive it.
#pragma once

#include <cstddef>
#include <vector>

#include "client/transport.h"

namespace repl::client {

class ConnectionPlan {
 public:
  // Room for up to `itemConnections` item connections, and `listConnections`
  // for the lists.
  ConnectionPlan(Transport& tr, std::size_t itemConnections, std::size_t listConnections);

  // The transport itself: the server's discovery, and the lists when they
  // share it.
  Transport& transport() const { return transport_; }
  // The connections of the lists asked for ahead.
  const std::vector<Transport*>& lists() const { return lists_; }
  bool listsShareTheTransport() const { return lists_.front() == &transport_; }
  // The first `count` connections for item requests (fewer when helpers
  // can't be made).
  std::vector<Transport*> items(std::size_t count) const;

 private:
  Transport& transport_;
  const std::size_t itemConnections_;
  std::vector<Transport*> lists_;
};

}  // namespace repl::client
