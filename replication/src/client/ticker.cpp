#include "client/ticker.h"

#include <limits>
#include <string>
#include <thread>

namespace repl::client {

namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

StatusOr<std::chrono::nanoseconds> periodFromInterval(int64_t intervalSeconds) {
  if (intervalSeconds <= 0) {
    return Error{"non-positive interval for the schedule: Interval is " +
                 std::to_string(intervalSeconds) + " seconds"};
  }
  int64_t nanos = 0;
  if (__builtin_mul_overflow(intervalSeconds, int64_t{1000000000}, &nanos)) {
    return Error{"interval too long for the schedule: " + std::to_string(intervalSeconds) +
                 " seconds overflow a 64-bit nanosecond period"};
  }
  return std::chrono::nanoseconds(nanos);
}

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock)
    : clock_(clock), period_(period.count()), start_(clock.now().count()) {}

void Ticker::collectFallenTicks() {
  int64_t elapsed = clock_.now().count() - start_;
  int64_t fallen = elapsed / period_;  // ticks 1..fallen have fallen by now
  // With a 60 s period and lastFallen_ at 1, a call 210 s after creation gets fallen = 3: tick 2
  // is held, tick 3 dropped, and the next wait aims at 240 s.
  if (fallen > lastFallen_) {
    if (!held_) held_ = lastFallen_ + 1;
    lastFallen_ = fallen;
  }
}

int64_t Ticker::take() {
  for (;;) {
    collectFallenTicks();
    if (held_) {
      int64_t tick = *held_;
      held_.reset();
      return tick;
    }
    // Sleep until the next tick falls. 128-bit arithmetic keeps a period
    // near the 64-bit limit from overflowing.
    __int128 next = static_cast<__int128>(lastFallen_ + 1) * period_;
    __int128 wait = next - (static_cast<__int128>(clock_.now().count()) - start_);
    // The tick fell after collectFallenTicks() read the clock; the next round collects it.
    if (wait <= 0) continue;
    // Waking early is harmless, since the loop reads the clock again.
    int64_t bounded = wait > std::numeric_limits<int64_t>::max()
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(wait);
    clock_.sleepFor(std::chrono::nanoseconds(bounded));
  }
}

}  // namespace repl::client
