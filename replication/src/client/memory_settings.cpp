/*
 * Passes the client's malloc limits, in bytes, to the shared memory helpers.
 */
#include "client/memory_settings.h"

#include <cstddef>

#include "common/memory.h"

namespace repl::client {

void setUpClientMemory() {
  keepLargeBlocksMapped(std::size_t{2} << 20, std::size_t{256} << 10);
  limitHeaps(4);
}

}  // namespace repl::client
