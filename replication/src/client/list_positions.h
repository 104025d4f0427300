// What the client keeps from pass to pass for the extension's incremental
// lists: per kind the position of the last list that a successful pass read
// (empty at start), and when the last full pass that succeeded began. A pass
// reads full lists when no full pass has succeeded yet or FullPassEvery has
// passed since the last one began; otherwise each kind's list since its
// position (in full where it has none). A pass replaces the positions only
// when it succeeded, so a failing pass leaves the next one where it began.
// What a successful pass left can be read out and, in a later process, put
// back (client/kept_positions.h keeps it across restarts).
//
// Used by the schedule's thread only (one pass at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/ticker.h"
#include "common/kind.h"
#include "common/status.h"

namespace repl::client {

// The reconciliation period of `seconds` (FullPassEvery): an error when it
// is negative; 0 makes every pass full.
StatusOr<std::chrono::seconds> fullPassPeriod(std::int64_t seconds);

// Whether `text` is a position as the protocol writes one: at most 256 bytes
// of [0-9a-z.-].
bool positionForm(std::string_view text);

class ListPositions {
 public:
  using Positions = PerKind<std::optional<std::string>>;

  ListPositions(std::chrono::seconds fullPassEvery, Clock& clock);

  // The plan of a pass beginning now: whether it is full, and the position
  // each kind's list is read since (none: the full list).
  struct Plan {
    bool full = true;
    Positions since;
    std::chrono::nanoseconds begun{0};
  };
  Plan plan();
  // The pass of `plan` succeeded having read `positions` (none for a kind
  // whose answer named none, which is then read in full next time).
  void succeeded(const Plan& plan, Positions positions);

  // The positions the last successful pass read (or those restored), and how
  // long ago the last successful full pass began (nothing: none has).
  const Positions& positions() const { return positions_; }
  std::optional<std::chrono::nanoseconds> sinceLastFull();
  // Starts from kept positions, the last full pass having begun
  // `sinceLastFull` ago (nothing: the next pass is full).
  void restore(Positions positions, std::optional<std::chrono::nanoseconds> sinceLastFull);

 private:
  const std::chrono::nanoseconds fullPassEvery_;
  Clock& clock_;
  Positions positions_;
  std::optional<std::chrono::nanoseconds> lastFullBegun_;
};

}  // namespace repl::client
