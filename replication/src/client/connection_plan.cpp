/*
 * Splits one transport's helper connections between item requests and lists without overlap: with
 * itemConnections 4, items use helpers 0 to 2 and lists start at helper 3.
 */
#include "client/connection_plan.h"

#include <algorithm>

namespace repl::client {

ConnectionPlan::ConnectionPlan(Transport& tr, std::size_t itemConnections,
                               std::size_t listConnections)
    : transport_(tr), itemConnections_(itemConnections) {
  // The item requests may take helpers 0 to itemConnections - 2.
  for (std::size_t i = 0; i < listConnections; ++i) {
    Transport* helper = tr.helper(itemConnections - 1 + i);
    if (helper == nullptr) {
      // Drops the list helpers already collected, so listsShareTheTransport can judge by the first
      // entry alone.
      lists_ = {&tr};
      return;
    }
    lists_.push_back(helper);
  }
}

std::vector<Transport*> ConnectionPlan::items(std::size_t count) const {
  std::vector<Transport*> connections{&transport_};
  for (std::size_t i = 1; i < std::min(count, itemConnections_); ++i) {
    Transport* helper = transport_.helper(i - 1);
    if (helper == nullptr) break;
    connections.push_back(helper);
  }
  return connections;
}

}  // namespace repl::client
