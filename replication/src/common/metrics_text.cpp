/*
 * Builds a scrape's text by appending to one string, in the order of the calls. family writes the
 * two heading lines; sample and histogram both go through startSample, which writes a line up to
 * the blank before the value. Nothing checks that a family was opened before its samples, so that
 * order is up to the caller.
 */
#include "common/metrics_text.h"

#include <fmt/format.h>

#include <cmath>

namespace repl {
namespace {

std::string_view typeName(ExpositionWriter::Type type) {
  switch (type) {
    case ExpositionWriter::Type::kCounter:
      return "counter";
    case ExpositionWriter::Type::kGauge:
      return "gauge";
    case ExpositionWriter::Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Works byte by byte. UTF-8 passes through intact, since the bytes of a multi-byte character never
// equal a backslash, quote or line feed.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendLabel(std::string& out, const MetricLabel& label) {
  out += label.name;
  out += "=\"";
  appendEscaped(out, label.value, true);
  out += '"';
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  appendEscaped(out, value, true);
  return out;
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  appendEscaped(out, help, false);
  return out;
}

// The specials are handled first because fmt would write them as "nan" and "inf".
std::string formatMetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void ExpositionWriter::family(std::string_view name, Type type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += typeName(type);
  text_ += '\n';
}

// `last` may be null; otherwise it is written after the caller's labels. With no labels and no
// `last` the braces are left out.
void ExpositionWriter::startSample(std::string_view name, MetricLabels labels,
                                   const MetricLabel* last) {
  text_ += name;
  if (labels.size() > 0 || last != nullptr) {
    text_ += '{';
    bool first = true;
    for (const MetricLabel& label : labels) {
      if (!first) text_ += ',';
      appendLabel(text_, label);
      first = false;
    }
    if (last != nullptr) {
      // `first` is still true when the caller gave no labels, so no comma precedes a lone `last`.
      if (!first) text_ += ',';
      appendLabel(text_, *last);
    }
    text_ += '}';
  }
  text_ += ' ';
}

void ExpositionWriter::sample(std::string_view name, MetricLabels labels, double value) {
  startSample(name, labels, nullptr);
  text_ += formatMetricValue(value);
  text_ += '\n';
}

// Counts stay integers: through double, values above 2^53 could be rounded.
void ExpositionWriter::sample(std::string_view name, MetricLabels labels, std::uint64_t value) {
  startSample(name, labels, nullptr);
  text_ += fmt::format("{}", value);
  text_ += '\n';
}

void ExpositionWriter::histogram(std::string_view name, MetricLabels labels,
                                 const Histogram::Snapshot& values) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < values.cumulative.size(); ++i) {
    // The cumulative counts run one past the bounds: with bounds 0.5 and 1, index 2 has no bound
    // and becomes "+Inf".
    const std::string bound =
        i < values.bounds.size() ? formatMetricValue(values.bounds[i]) : std::string("+Inf");
    // Holds a view into `bound`, which must live until startSample has copied the text.
    const MetricLabel le{"le", bound};
    startSample(bucket, labels, &le);
    text_ += fmt::format("{}", values.cumulative[i]);
    text_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, values.sum);
  sample(std::string(name) + "_count", labels, values.count());
}

}  // namespace repl
