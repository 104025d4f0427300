// The room every streamed list's spool may take together: bytes waiting in
// memory and in spool files, reserved as a list is read into its spool and
// given back as the connection sends them. A reservation that would pass
// the total fails, and the list that asked for it breaks off.
// Thread-safe: lock-free, any number of spools at once.
#pragma once

#include <atomic>
#include <cstddef>

namespace repl::server {

class SpoolBudget {
 public:
  explicit SpoolBudget(std::size_t totalBytes) : total_(totalBytes) {}
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  enum class Place { kMemory, kFile };
  // Takes `bytes` of the room; false, taking nothing, past the total.
  bool reserve(std::size_t bytes, Place place);
  // Takes them whatever the total, for bytes that must be held all the same
  // (a base route's answer): counted, so that new lists make room for them.
  void reserveAnyway(std::size_t bytes, Place place) {
    of(place).fetch_add(bytes, std::memory_order_relaxed);
  }
  void release(std::size_t bytes, Place place);

  // Whether nothing is left for a new list.
  bool exhausted() const { return inUse() >= total_; }
  std::size_t inUse() const { return inMemory() + inFiles(); }
  std::size_t inMemory() const { return memory_.load(std::memory_order_relaxed); }
  std::size_t inFiles() const { return files_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t>& of(Place place) { return place == Place::kMemory ? memory_ : files_; }

  const std::size_t total_;
  std::atomic<std::size_t> memory_{0};
  std::atomic<std::size_t> files_{0};
};

}  // namespace repl::server
