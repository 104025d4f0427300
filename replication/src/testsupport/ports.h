// A loopback TCP port that nothing listens on at the moment of the call.
// Stateless; thread-safe. (Another process may take the port before the caller
// binds it; tests accept that small race.)
#pragma once

namespace repl::testing {

// Binds 127.0.0.1:0, reads the port the system chose, closes the socket.
// Throws std::runtime_error when no socket can be bound.
int freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1 at `port`.
bool acceptsConnections(int port);

}  // namespace repl::testing
