#include "common/memory.h"

#include <malloc.h>

namespace repl {

void keepLargeBlocksMapped(std::size_t heldFreeTop) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Fixing the mapping bound also fixes this one, at a small default that
  // would shrink and grow the heap at every large free.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(heldFreeTop));
}

void giveBackFreedMemory() { malloc_trim(0); }

}  // namespace repl
