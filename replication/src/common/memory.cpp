#include "common/memory.h"

#include <malloc.h>

namespace repl {

void keepLargeBlocksMapped(std::size_t heldFreeTop, std::size_t mappedFrom) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedFrom));
  // Fixing the mapping bound also fixes this one, at a small default that
  // would shrink and grow the heap at every large free.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(heldFreeTop));
}

void limitHeaps(int count) { mallopt(M_ARENA_MAX, count); }

void giveBackFreedMemory() { malloc_trim(0); }

}  // namespace repl
