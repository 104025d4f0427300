#include "client/memory_settings.h"

#include <cstddef>

#include "common/memory.h"

namespace repl::client {

void setUpClientMemory() { keepLargeBlocksMapped(std::size_t{8} << 20, std::size_t{256} << 10); }

}  // namespace repl::client
