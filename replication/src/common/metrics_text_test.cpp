/*
 * Compares the writer's output with expected texts character by character, then has promtool judge
 * a whole scrape. The first test runs a table of small writing steps, each on a writer of its own;
 * the second follows observed values through Histogram::snapshot into bucket lines. The promtool
 * test also submits a broken text, to show that the check can fail.
 */
#include "common/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "testsupport/promtool.h"

namespace repl {
namespace {

using Type = ExpositionWriter::Type;

// One row of the table: `write` makes the calls, `expected` is the entire text they must leave,
// and `rule` names the row when it fails.
struct WriterCase {
  const char* rule;
  std::function<void(ExpositionWriter&)> write;
  std::string expected;
};

TEST(ExpositionWriter, WritesFamiliesSamplesAndEscapes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WriterCase> cases = {
      {"a counter without labels",
       [](ExpositionWriter& w) {
         w.family("a_total", Type::kCounter, "Things.");
         // The explicit type is needed: a plain 3 converts equally well to double and to uint64_t,
         // so the call would be ambiguous.
         w.sample("a_total", {}, std::uint64_t{3});
       },
       "# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n"},
      {"labels in the order given",
       [](ExpositionWriter& w) {
         // No family call comes first, so the expected text holds the sample line alone.
         w.sample("r_total", {{"route", "list"}, {"status", "200"}}, std::uint64_t{1});
       },
       "r_total{route=\"list\",status=\"200\"} 1\n"},
      {"label values escape backslash, quote and line feed, nothing else",
       [](ExpositionWriter& w) {
         // The tab and the two bytes \xc3\xbc, one UTF-8 letter, must come out unchanged.
         w.sample("f_total", {{"failure", "a\"b\\c\nd\te\xc3\xbc"}}, std::uint64_t{1});
       },
       "f_total{failure=\"a\\\"b\\\\c\\nd\te\xc3\xbc\"} 1\n"},
      {"an empty label value",
       [](ExpositionWriter& w) {
         w.sample("p_total", {{"failure", ""}}, std::uint64_t{0});
       },
       "p_total{failure=\"\"} 0\n"},
      {"help escapes backslash and line feed, not quotes",
       [](ExpositionWriter& w) { w.family("g", Type::kGauge, "say \"x\"\nor \\ y"); },
       "# HELP g say \"x\"\\nor \\\\ y\n# TYPE g gauge\n"},
      {"the largest count exactly",
       [](ExpositionWriter& w) {
         // 2^64 - 1 has no exact double, so this fails if counts ever pass through the
         // floating-point overload.
         w.sample("c_total", {}, std::numeric_limits<std::uint64_t>::max());
       },
       "c_total 18446744073709551615\n"},
      {"gauges: whole, fraction, tiny, a Unix time to the microsecond, the specials",
       [&](ExpositionWriter& w) {
         // The Unix time has 16 significant digits; a format with a fixed six would lose the
         // seconds and the fraction.
         for (double v : {0.0, 1.0, -2.5, 1e-05, 1797865758.279624, nan, inf, -inf}) {
           w.sample("g", {}, v);
         }
       },
       "g 0\ng 1\ng -2.5\ng 1e-05\ng 1797865758.279624\ng NaN\ng +Inf\ng -Inf\n"},
  };
  for (const WriterCase& c : cases) {
    ExpositionWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.text(), c.expected) << c.rule;
  }
}

TEST(ExpositionWriter, HistogramBucketsAreCumulativeWithLeLastAndInfEqualToCount) {
  // Three bounds give four buckets. 0.05 and 0.1 make 2, 0.5 and 1.0 raise it to 4, 7.0 to 5, and
  // 12.25 counts only in +Inf, giving 6. The six values add up to 20.9.
  Histogram histogram({0.1, 1, 10});
  // A value equal to a bound counts in that bound's bucket; one beyond the
  // last bound only in +Inf.
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0, 12.25}) histogram.observe(v);
  ExpositionWriter writer;
  writer.family("d_seconds", Type::kHistogram, "Durations.");
  writer.histogram("d_seconds", {{"route", "item"}}, histogram.snapshot());
  EXPECT_EQ(writer.text(),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"item\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{route=\"item\",le=\"1\"} 4\n"
            "d_seconds_bucket{route=\"item\",le=\"10\"} 5\n"
            "d_seconds_bucket{route=\"item\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{route=\"item\"} 20.9\n"
            "d_seconds_count{route=\"item\"} 6\n");

  // Without observations every line is still written, with zeros, and "le" stands alone in the
  // braces without a comma.
  ExpositionWriter empty;
  empty.histogram("e", {}, Histogram({0.5}).snapshot());
  EXPECT_EQ(empty.text(), "e_bucket{le=\"0.5\"} 0\ne_bucket{le=\"+Inf\"} 0\ne_sum 0\ne_count 0\n");
}

TEST(ExpositionWriter, PromtoolAcceptsWhatItWritesAndRefusesABrokenText) {
  // 0.002 lies between the bounds, so the buckets read 0, 1 and 1.
  Histogram histogram({0.001, 0.01});
  histogram.observe(0.002);
  ExpositionWriter writer;
  // The quotes and line feeds here, and the backslash in the route below, put the escapes before
  // promtool's parser too.
  writer.family("demo_requests_total", Type::kCounter, "Requests \"answered\"\nby route.");
  writer.sample("demo_requests_total", {{"route", "list"}, {"status", "200"}}, std::uint64_t{7});
  writer.sample("demo_requests_total", {{"route", "odd \"one\" \\ here\n"}, {"status", "500"}},
                std::uint64_t{1});
  writer.family("demo_last_success_timestamp_seconds", Type::kGauge, "When.");
  writer.sample("demo_last_success_timestamp_seconds", {}, 1797865758.25);
  writer.family("demo_request_duration_seconds", Type::kHistogram, "How long.");
  writer.histogram("demo_request_duration_seconds", {{"route", "item"}}, histogram.snapshot());

  // The output and the text are both printed on failure, since promtool's message alone may not
  // show the faulty line.
  testing::CommandOutcome accepted = testing::checkMetrics(writer.text());
  EXPECT_EQ(accepted.status, 0) << accepted.output << writer.text();

  // A value that isn't a number: the check is a real parse.
  testing::CommandOutcome refused =
      testing::checkMetrics("# TYPE x_total counter\nx_total{a=\"b\"} many\n");
  EXPECT_NE(refused.status, 0) << refused.output;
}

}  // namespace
}  // namespace repl
