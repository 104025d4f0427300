#include "client/warm_connections.h"

#include <thread>
#include <vector>

#include "client/connection_plan.h"
#include "client/pass_lists.h"

namespace repl::client {

std::size_t warmItemConnections(Transport& tr, const ServiceConfiguration& settings,
                                std::size_t count) {
  const ConnectionPlan plan(tr, count, 0);
  std::vector<Transport*> cold;
  for (Transport* connection : plan.items(count)) {
    if (!connection->connected()) cold.push_back(connection);
  }
  const std::string url = serverUrl(settings, "/");
  std::vector<std::thread> opening;
  for (Transport* connection : cold) {
    // Whatever it answers, or a failure: the next pass makes its requests
    // as it would have.
    opening.emplace_back([connection, &url] { connection->get(url); });
  }
  for (std::thread& thread : opening) thread.join();
  return cold.size();
}

}  // namespace repl::client
