// Item connections opened between passes, so that the next pass's batches
// don't each wait for a connection to be made: through a link far away a
// new connection costs two round trips (TCP's and TLS's handshakes) before
// its request leaves, more than a batch's own round trip. After a pass, each
// of the first `count` item connections (those the pass's batches go out on
// first, client/connection_plan.h) that is not open is opened by one GET of
// the liveness route, all at once, and kept as every connection is; an open
// one is left alone, so a schedule whose connections stay open sends nothing.
//
// Called on the schedule's thread between passes, nothing else using the
// transport; returns once every GET has ended (each bounded by the
// transport's limits).
#pragma once

#include <cstddef>

#include "client/transport.h"
#include "common/config.h"

namespace repl::client {

// The item connections kept open for the batches of the next pass: one for
// each kind's first batch and one more.
inline constexpr std::size_t kWarmItemConnections = 8;

// Opens those of the first `count` item connections of `tr` that are not
// open; how many it opened.
std::size_t warmItemConnections(Transport& tr, const ServiceConfiguration& settings,
                                std::size_t count);

}  // namespace repl::client
