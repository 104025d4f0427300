// The schedule: at every tick of the ticker, one whole pass with a copy of
// the settings; passes never overlap. Runs for ever on a thread of its own.
#pragma once

#include "client/pass.h"
#include "client/ticker.h"
#include "client/transport.h"
#include "common/config.h"

namespace repl::client {

[[noreturn]] void syncLoop(Ticker& ticker, Transport& tr, const ServiceConfiguration& settings);

}  // namespace repl::client
