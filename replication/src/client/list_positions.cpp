/*
 * Decides whether a pass reads its lists whole or since a position: plan() only reads the state,
 * which succeeded() and restore() alone write, so a failed pass's plan is simply dropped.
 */
#include "client/list_positions.h"

#include <string>
#include <utility>

namespace repl::client {

StatusOr<std::chrono::seconds> fullPassPeriod(std::int64_t seconds) {
  if (seconds < 0) {
    return Error{"negative period for full passes: FullPassEvery is " + std::to_string(seconds) +
                 " seconds"};
  }
  return std::chrono::seconds(seconds);
}

bool positionForm(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  }
  return true;
}

ListPositions::ListPositions(std::chrono::seconds fullPassEvery, Clock& clock)
    : fullPassEvery_(fullPassEvery), clock_(clock) {}

ListPositions::Plan ListPositions::plan() {
  Plan plan;
  plan.begun = clock_.now();
  // Measured from begin to begin: with a period of 600 s, a full pass begun at 0 leaves one
  // planned at 599 s incremental and makes one at 600 s full.
  plan.full = !lastFullBegun_ || plan.begun - *lastFullBegun_ >= fullPassEvery_;
  if (!plan.full) plan.since = positions_;
  return plan;
}

void ListPositions::succeeded(const Plan& plan, Positions positions) {
  positions_ = std::move(positions);
  // Incremental passes leave this time alone, or frequent ones would put off the next full pass.
  if (plan.full) lastFullBegun_ = plan.begun;
}

std::optional<std::chrono::nanoseconds> ListPositions::sinceLastFull() {
  if (!lastFullBegun_) return std::nullopt;
  return clock_.now() - *lastFullBegun_;
}

void ListPositions::restore(Positions positions,
                            std::optional<std::chrono::nanoseconds> sinceLastFull) {
  positions_ = std::move(positions);
  lastFullBegun_.reset();
  // An age is placed on this clock, even before its zero: 400 s at reading 100 s gives -300 s.
  if (sinceLastFull) lastFullBegun_ = clock_.now() - *sinceLastFull;
}

}  // namespace repl::client
