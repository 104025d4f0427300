#include "client/ticker.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace repl::client {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Time moves only when the ticker sleeps or the test says so.
class FakeClock : public Clock {
 public:
  explicit FakeClock(nanoseconds start = seconds(1000)) : now_(start) {}
  nanoseconds now() override { return now_; }
  void sleepFor(nanoseconds duration) override { now_ += duration; }
  void advance(nanoseconds duration) { now_ += duration; }

 private:
  nanoseconds now_;
};

// Runs passes of the given lengths back to back as the schedule does and
// returns the second (after the ticker was made) at which each pass started.
std::vector<int64_t> passStarts(int64_t periodSeconds, const std::vector<int64_t>& lengths) {
  FakeClock clock;
  const nanoseconds created = clock.now();
  Ticker ticker(seconds(periodSeconds), clock);
  std::vector<int64_t> starts;
  for (int64_t length : lengths) {
    ticker.take();
    starts.push_back(std::chrono::duration_cast<seconds>(clock.now() - created).count());
    clock.advance(seconds(length));
  }
  return starts;
}

TEST(Ticker, Schedules) {
  struct Case {
    std::string name;
    std::vector<int64_t> lengths;
    std::vector<int64_t> starts;
  };
  const std::vector<Case> cases = {
      // Short passes start at every multiple of the period; none at creation.
      {"short passes", {5, 5, 5, 5}, {60, 120, 180, 240}},
      {"instant passes", {0, 0, 0}, {60, 120, 180}},
      // A 150 s pass from 60 s: the tick at 120 is held, the one at 180 lost;
      // the next pass starts when the long one ends, the one after at 240.
      {"one long pass", {150, 10, 10}, {60, 210, 240}},
      // A pass across several ticks still owes only one.
      {"very long pass", {250, 1, 1}, {60, 310, 360}},
      // A pass that ends on a tick: that tick is dropped behind the held one.
      {"ends on a tick", {120, 1, 1}, {60, 180, 240}},
      // Passes each slightly longer than the period run back to back.
      {"overrunning passes", {61, 61, 61, 61}, {60, 121, 182, 243}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passStarts(60, c.lengths), c.starts) << c.name;
  }
}

TEST(Ticker, TakesOnlyTicksThatHaveFallen) {
  FakeClock clock;
  Ticker ticker(seconds(10), clock);
  clock.advance(seconds(9));
  const nanoseconds before = clock.now();
  ticker.take();
  EXPECT_EQ(clock.now() - before, seconds(1));
}

TEST(Ticker, PeriodFromInterval) {
  EXPECT_EQ(periodFromInterval(1).value(), seconds(1));
  EXPECT_EQ(periodFromInterval(300).value(), seconds(300));
  EXPECT_TRUE(periodFromInterval(9223372036).ok());  // 9223372036e9 still fits
  for (int64_t bad : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                      int64_t{9223372037}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_FALSE(periodFromInterval(bad).ok()) << bad;
  }
}

TEST(Ticker, HugePeriodWaitsWithoutOverflow) {
  FakeClock clock(nanoseconds(0));
  Ticker ticker(nanoseconds(std::numeric_limits<int64_t>::max()), clock);
  const nanoseconds before = clock.now();
  ticker.take();
  EXPECT_EQ((clock.now() - before).count(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace repl::client
