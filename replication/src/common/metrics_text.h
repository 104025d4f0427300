// The Prometheus text exposition format, version 0.0.4, as a writer that
// builds one scrape's answer: each metric family opens with its "# HELP" and
// "# TYPE" lines, followed by its samples, one per line:
//   name{label="value",...} value
// Help texts escape "\" and line feeds, label values also '"'. Values are
// written as the shortest text that reads back to the same number ("NaN",
// "+Inf", "-Inf"; counts as whole numbers). A histogram's samples are its
// cumulative buckets (name_bucket, with "le" after the other labels and the
// +Inf bucket last), then name_sum and name_count.
// Names are the caller's constants and are not checked.
//
// One writer per answer; not thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/metrics.h"

namespace repl {

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};
using MetricLabels = std::initializer_list<MetricLabel>;

// The content type of the answer.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

class ExpositionWriter {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Starts a family: its help and type lines.
  void family(std::string_view name, Type type, std::string_view help);

  void sample(std::string_view name, MetricLabels labels, double value);
  void sample(std::string_view name, MetricLabels labels, std::uint64_t value);
  void histogram(std::string_view name, MetricLabels labels, const Histogram::Snapshot& values);

  const std::string& text() const { return text_; }

 private:
  void startSample(std::string_view name, MetricLabels labels, const MetricLabel* last);

  std::string text_;
};

// A label value as the format writes it between its quotes.
std::string escapeLabelValue(std::string_view value);
// A help text as the format writes it after "# HELP name ".
std::string escapeHelp(std::string_view help);
// A value as the format writes it.
std::string formatMetricValue(double value);

}  // namespace repl
