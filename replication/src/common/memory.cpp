#include "common/memory.h"

#include <malloc.h>

namespace repl {

void keepLargeBlocksMapped() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Fixing the mapping bound also fixes this one, at a small default that
  // would shrink and grow the heap at every large free; trimming is done by
  // giveBackFreedMemory instead.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void giveBackFreedMemory() { malloc_trim(0); }

}  // namespace repl
