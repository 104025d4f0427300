// How many batched item requests the item fetcher keeps under way, so that
// a link far away is kept busy and the answers held stay within a memory
// budget:
// - Enough to cover the link's bandwidth-delay product as measured: the
//   rate at which batches are answered (over the last few) times the
//   shortest time any recent batch took to its answer's first byte (the
//   round trip and the server's own time), with room to grow (twice that):
//   a window that is too small answers at its own rate and so doubles,
//   one that covers the link stays.
//   Beyond that count, a batch may go while all under way would fit as many
//   answers of the size a batch is made for (below): small batches (a kind
//   with a few records missing) go beside the full ones.
// - No more than the connections allow (one batch each).
// - Within the budget: the answers that arrived and wait for the pass, and
//   those under way at the size the kind's answers have had per record so
//   far, stay within `budgetBytes`. One batch may always be under way.
// - Each batch names as many records as make an answer of about 1 MiB at
//   that size (at most the route's bound), so that no one answer holds much.
//   Until a kind's size is known (from an earlier pass, or its first answer)
//   its first batch names as many records as the route allows, alone: the
//   server's answer bound holds it whatever its records take, and nothing
//   else of the kind goes before its answer; beside batches of other kinds
//   it counts as one answer of that size. A size from an earlier pass (kept
//   in memory, or read back from the state file) is believed for the kind's
//   first batches only: two go before this pass's first answer of the kind,
//   so that a size that no longer holds, or a damaged one, costs at most two
//   answers at the server's bound before the window knows better.
// The link's measures are shared by every kind; each kind's answer size is
// its own (KindSize), as batches of several kinds may be under way at once.
//
// Not thread-safe: its owner calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace repl::client {

class BatchWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t minBatches = 2;
    std::size_t maxBatches = 2;
    std::size_t budgetBytes = 0;
  };

  // What one kind's answers take per record: those of this pass so far, or
  // else what an earlier pass saw.
  class KindSize {
   public:
    explicit KindSize(std::optional<double> earlier = std::nullopt) : earlier_(earlier) {}
    std::optional<double> bytesPerRecord() const;
    // How many batches of the kind may be under way at once: one while its
    // size is unknown, two while it is only an earlier pass's, any number
    // once an answer of this pass measured it.
    std::size_t batchesAtOnce() const;
    // The bytes an answer of `records` is expected to take (one answer's
    // worth while the size is unknown).
    std::size_t expectedBytes(std::size_t records) const;
    // How many records a batch names, the route allowing `maxRecords`.
    std::size_t recordsPerBatch(std::size_t maxRecords) const;
    void answered(std::size_t records, std::size_t bytes);

   private:
    std::size_t records_ = 0;
    std::size_t bytes_ = 0;
    std::optional<double> earlier_;
  };

  explicit BatchWindow(Limits limits) : limits_(limits) {}

  // Whether one more batch of `records` of a kind sized `size` may be sent,
  // `underWay` batches being sent already (`kindUnderWay` of that kind),
  // expected to answer `underWayBytes`, and `heldBytes` of answers waiting
  // for the pass.
  bool allows(std::size_t underWay, std::size_t underWayBytes, const KindSize& size,
              std::size_t kindUnderWay, std::size_t records, std::size_t heldBytes) const;

  // A batch was answered at `now`, its first byte `firstByte` after it was
  // sent.
  void answered(std::chrono::microseconds firstByte, Clock::time_point now);

  // The number of batches the measurements ask for now (for tests).
  std::size_t wanted() const;

 private:
  const Limits limits_;
  // The last answers' times, and the shortest time to a first byte of the
  // last ones.
  std::deque<Clock::time_point> answeredAt_;
  std::deque<std::chrono::microseconds> firstBytes_;
};

}  // namespace repl::client
