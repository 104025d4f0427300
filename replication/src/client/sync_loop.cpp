#include "client/sync_loop.h"

#include "client/client_metrics.h"
#include "client/kept_positions.h"
#include "client/warm_connections.h"
#include "common/memory.h"

namespace repl::client {

void syncLoop(Ticker& ticker, Transport& tr, const ServiceConfiguration& settings,
              std::chrono::seconds fullPassEvery, const std::string& statePath) {
  ListPositions positions(fullPassEvery, steadyClock());
  KeptPositions kept(statePath, settings);
  KnownOffer known;
  for (;;) {
    ticker.take();
    kept.resume(positions, known);
    clientMetrics().passStarted();
    const bool succeeded = syncAll(tr, settings, positions, known);
    clientMetrics().passEnded();
    if (succeeded) kept.keep(positions, known);
    // The next pass's batches find their connections open.
    if (succeeded && known.offer() && known.offer()->batchItems) {
      warmItemConnections(tr, settings, kWarmItemConnections);
    }
    // What the pass held (its lists, their records) goes back to the system
    // until the next pass, rather than staying in malloc's free lists.
    giveBackFreedMemory();
  }
}

}  // namespace repl::client
