/*
 * Admits lists by counting them in running_, which each Slot lowers when destroyed.
 */
#include "server/stream_slots.h"

namespace repl::server {

StreamSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->running_.fetch_sub(1, std::memory_order_relaxed);
}

StreamSlots::Admission StreamSlots::tryEnter() {
  if (budget_.exhausted()) return Admission{std::nullopt, Refusal::kSpool};
  std::size_t now = running_.load(std::memory_order_relaxed);
  do {
    if (now >= capacity_) return Admission{std::nullopt, Refusal::kStreams};
  } while (!running_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return Admission{Slot(*this), Refusal::kStreams};
}

}  // namespace repl::server
