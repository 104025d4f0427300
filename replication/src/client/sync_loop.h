// The schedule: at every tick of the ticker, one whole pass with a copy of
// the settings; passes never overlap. The positions of the extension's
// incremental lists are kept from pass to pass here (client/list_positions.h),
// and so is the server's answer about its extensions (client/known_offer.h);
// the positions are also kept across restarts in the state file at `statePath`
// (client/kept_positions.h): taken back before the first pass where they
// hold, written after each pass that succeeded. After a pass that
// succeeded on a server that offers batches, the item connections the next
// pass's batches will take are opened where they are not
// (client/warm_connections.h).
// Runs for ever on a thread of its own.
#pragma once

#include <chrono>
#include <string>

#include "client/pass.h"
#include "client/ticker.h"
#include "client/transport.h"
#include "common/config.h"

namespace repl::client {

[[noreturn]] void syncLoop(Ticker& ticker, Transport& tr, const ServiceConfiguration& settings,
                           std::chrono::seconds fullPassEvery, const std::string& statePath);

}  // namespace repl::client
