// "COPY ... TO STDOUT" on a Connection: the data handed over as it arrives.
// Stateless; the connection is used by one thread at a time.
#pragma once

#include <functional>
#include <string_view>

#include "common/connection.h"
#include "common/status.h"

namespace repl {

// Runs the COPY statement and hands its data to `consume` in pieces that need
// not end where rows do. When `consume` returns false the rest is read and
// dropped, and the error says so.
Status copyOut(Connection& connection, std::string_view statement,
               const std::function<bool(std::string_view)>& consume);

}  // namespace repl
