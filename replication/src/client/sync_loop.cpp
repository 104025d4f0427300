#include "client/sync_loop.h"

#include "client/client_metrics.h"
#include "common/memory.h"

namespace repl::client {

void syncLoop(Ticker& ticker, Transport& tr, const ServiceConfiguration& settings,
              std::chrono::seconds fullPassEvery) {
  ListPositions positions(fullPassEvery, steadyClock());
  for (;;) {
    ticker.take();
    clientMetrics().passStarted();
    syncAll(tr, settings, positions);
    clientMetrics().passEnded();
    // What the pass held (its lists, their records) goes back to the system
    // until the next pass, rather than staying in malloc's free lists.
    giveBackFreedMemory();
  }
}

}  // namespace repl::client
