#include "client/sync_loop.h"

namespace repl::client {

void syncLoop(Ticker& ticker, Transport& tr, const ServiceConfiguration& settings) {
  for (;;) {
    ticker.take();
    syncAll(tr, settings);
  }
}

}  // namespace repl::client
