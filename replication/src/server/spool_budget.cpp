#include "server/spool_budget.h"

namespace repl::server {

bool SpoolBudget::reserve(std::size_t bytes, Place place) {
  std::atomic<std::size_t>& mine = of(place);
  std::size_t before = mine.fetch_add(bytes, std::memory_order_relaxed);
  // The other place may grow meanwhile: the total is kept to within what
  // the spools reserve at the same moment, a piece each.
  const std::size_t other = place == Place::kMemory ? inFiles() : inMemory();
  if (before + bytes + other > total_) {
    mine.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void SpoolBudget::release(std::size_t bytes, Place place) {
  of(place).fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace repl::server
