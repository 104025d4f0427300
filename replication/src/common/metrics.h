// The values behind the programs' metrics: counters, gauges and histograms
// that hot paths update with one or two relaxed atomic operations and no
// lock, and the label that names a record kind in them. Reading a value (as
// the metrics endpoint does while it renders) never stops a writer; a
// histogram read while it is observed may show the newest observation in its
// count and not yet in its sum, never the reverse in its buckets.
//
// Thread-safe: any number of threads may update and read at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace repl {

// A count that only goes up.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that is set.
class Gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by fixed upper bounds (ascending; the
// bucket above the last bound, +Inf, is implied), with their sum.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  explicit Histogram(std::initializer_list<double> bounds)
      : Histogram(std::span<const double>(bounds.begin(), bounds.size())) {}
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    // Observations at most each bound, in the bounds' order, then all of them
    // (the +Inf bucket): cumulative, as the text format writes them.
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count() const { return cumulative.back(); }
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  // One per bound and one for +Inf; each counts the observations that fall
  // in that bucket alone.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

}  // namespace repl
