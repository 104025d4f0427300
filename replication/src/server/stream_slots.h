// The streamed lists that may run at once, from the moment one is admitted
// until its answer has been sent (or cut): a list asked for beyond them, or
// while every spool's room is taken, is refused (503) before it reads
// anything. A Slot held is one list; it goes back when the Slot does.
// Thread-safe: lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "server/spool_budget.h"

namespace repl::server {

class StreamSlots {
 public:
  StreamSlots(std::size_t capacity, const SpoolBudget& budget)
      : capacity_(capacity), budget_(budget) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class StreamSlots;
    explicit Slot(StreamSlots& slots) : slots_(&slots) {}
    StreamSlots* slots_;
  };

  enum class Refusal { kStreams, kSpool };
  // A slot, or why there is none.
  struct Admission {
    std::optional<Slot> slot;
    Refusal refusal = Refusal::kStreams;
  };
  Admission tryEnter();

  std::size_t running() const { return running_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  const SpoolBudget& budget_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace repl::server
