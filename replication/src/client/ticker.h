// The schedule's ticker: ticks fall at the whole multiples of the period after
// the moment the ticker was made (none at that moment itself). At most one
// tick is held until it is taken; a tick that falls while another is held is
// dropped. So a pass that overruns the period is followed at once by one more
// pass, and never by several.
//
// The clock is injected, so that the schedule can be tested without waiting.
// A Ticker is used by one thread (the schedule's).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/status.h"

namespace repl::client {

// A monotonic clock that can also wait.
class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed start; never goes back.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

// The process's steady clock; thread-safe.
Clock& steadyClock();

// The period of `intervalSeconds`: an error when it isn't positive or its
// nanosecond count doesn't fit a signed 64-bit integer.
StatusOr<std::chrono::nanoseconds> periodFromInterval(int64_t intervalSeconds);

class Ticker {
 public:
  // `period` must be positive.
  Ticker(std::chrono::nanoseconds period, Clock& clock);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits until a tick is held and takes it. Returns its number: 1 for the
  // tick one period after creation, 2 for the next, ...
  int64_t take();

 private:
  // Notes the ticks that have fallen up to now: the first of them is held
  // when none is, the others are dropped.
  void collectFallenTicks();

  Clock& clock_;
  int64_t period_;  // nanoseconds
  int64_t start_;   // clock time of creation, nanoseconds
  int64_t lastFallen_ = 0;
  std::optional<int64_t> held_;
};

}  // namespace repl::client
