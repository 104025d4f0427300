/*
 * Checks failure labels, the accounting of passes, the bound on labels and the counts per kind,
 * mostly by looking for whole lines in the rendered text. Each test that counts builds its own
 * ClientMetrics rather than using the process-wide one, so its counts start at 0 and don't depend
 * on the order of the tests.
 */
#include "client/client_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/failure.h"
#include "testsupport/promtool.h"
#include "testsupport/syslog_capture.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;

// The newline put in front lets the first line match too. The one after the line makes the match
// whole, so a value of 1 isn't found in 10.
bool holdsLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ClientMetrics, AFailuresLabelIsItsTextBeforeTheFirstSeparator) {
  struct Case {
    std::string text;
    std::string label;
  };
  // "a:b: c" shows that a colon without a space doesn't separate, and the hundred x's that a text
  // without a separator is still cut to 64 bytes.
  const std::vector<Case> cases = {
      {"syncItems Get: Get \"https://127.0.0.1:8443/repl/wikis\": Connection refused",
       "syncItems Get"},
      {"execInsert: ERROR:  duplicate key value violates unique constraint", "execInsert"},
      {"Unable to parse time: parsing time \"x\"", "Unable to parse time"},
      {"Queryx: connection to server at \"localhost\" (::1), port 5432 failed", "Queryx"},
      {"a:b: c", "a:b"},
      {"unknown failure", "unknown failure"},
      {"", ""},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(failureLabel(c.text), c.label) << c.text;
}

TEST(ClientMetrics, PassesCountByOutcomeAndFailureWithTheirTimes) {
  ClientMetrics metrics;
  metrics.setInterval(300);
  metrics.passStarted();
  metrics.passEnded();
  const std::string afterSuccess = metrics.render();
  EXPECT_TRUE(holdsLine(afterSuccess,
                        "replication_client_passes_total{outcome=\"succeeded\",failure=\"\"} 1"));
  // 0 stands for no success yet, so the absence of that line shows the time was set without
  // knowing its value.
  EXPECT_FALSE(holdsLine(afterSuccess, "replication_client_last_success_timestamp_seconds 0"));
  EXPECT_TRUE(holdsLine(afterSuccess, "replication_client_pass_in_progress 0"));
  EXPECT_TRUE(holdsLine(afterSuccess, "replication_client_interval_seconds 300"));

  // Failed passes count under their labels; the last success stays where it was.
  const auto lastSuccess = [](const std::string& text) {
    // The leading newline keeps the search off the family's help and type lines, where the name
    // isn't at the start of the line.
    const std::string name = "\nreplication_client_last_success_timestamp_seconds ";
    const std::size_t at = text.find(name) + name.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  for (int i = 0; i < 2; ++i) {
    metrics.passStarted();
    metrics.passFailed("syncItems Get: Get \"https://x/repl/wikis\": refused");
    // Were this to replace the first failure, the count of 2 for "syncItems Get" below would not
    // be reached.
    metrics.passFailed("a later failure of the same pass: not its outcome");
    metrics.passEnded();
  }
  metrics.passStarted();
  // Rendered between start and end, the only point where the gauge is 1.
  EXPECT_TRUE(holdsLine(metrics.render(), "replication_client_pass_in_progress 1"));
  metrics.passFailed("execInsert: ERROR: \"quoted\"");
  metrics.passEnded();
  const std::string afterFailures = metrics.render();
  EXPECT_TRUE(holdsLine(afterFailures,
                        "replication_client_passes_total{outcome=\"succeeded\",failure=\"\"} 1"));
  EXPECT_TRUE(
      holdsLine(afterFailures,
                "replication_client_passes_total{outcome=\"failed\",failure=\"syncItems Get\"} 2"));
  EXPECT_TRUE(
      holdsLine(afterFailures,
                "replication_client_passes_total{outcome=\"failed\",failure=\"execInsert\"} 1"));
  EXPECT_EQ(lastSuccess(afterFailures), lastSuccess(afterSuccess));
  // One success, two "syncItems Get" and one "execInsert" make 4: the histogram takes passes of
  // either outcome.
  EXPECT_TRUE(holdsLine(afterFailures, "replication_client_pass_duration_seconds_count 4"));

  // A new pass starts with no failure of its own.
  metrics.passStarted();
  metrics.passEnded();
  // The count reaches 2 only if the "execInsert" failure was cleared; left over, it would make
  // this pass a failed one.
  EXPECT_TRUE(holdsLine(metrics.render(),
                        "replication_client_passes_total{outcome=\"succeeded\",failure=\"\"} 2"));

  // Run last, when the text holds both outcomes and a filled histogram, so the checker sees
  // samples of each.
  testing::CommandOutcome checked = testing::checkMetrics(metrics.render());
  EXPECT_EQ(checked.status, 0) << checked.output << metrics.render();
}

TEST(ClientMetrics, FailureLabelsBeyondTheirBoundCountAsOther) {
  ClientMetrics metrics;
  // Runs 35 passes with distinct labels: label0 to label31 fill the 32 entries, and label32 to
  // label34 make the 3 counted as "other".
  for (std::size_t i = 0; i < ClientMetrics::kFailureLabels + 3; ++i) {
    metrics.passStarted();
    metrics.passFailed("label" + std::to_string(i) + ": x");
    metrics.passEnded();
  }
  const std::string text = metrics.render();
  EXPECT_TRUE(
      holdsLine(text, "replication_client_passes_total{outcome=\"failed\",failure=\"label0\"} 1"));
  EXPECT_TRUE(
      holdsLine(text, "replication_client_passes_total{outcome=\"failed\",failure=\"other\"} 3"));
  // label32 is the first beyond the bound and must not appear as a series of its own.
  EXPECT_EQ(text.find("failure=\"label" + std::to_string(ClientMetrics::kFailureLabels) + "\""),
            std::string::npos);
}

TEST(ClientMetrics, AFailedPassCountsUnderItsLabelAndMovesNoSuccessTime) {
  ClientMetrics metrics;
  metrics.passStarted();
  metrics.passFailed("countedFailureLabel: the cause");
  metrics.passEnded();
  const std::string text = metrics.render();
  EXPECT_TRUE(holdsLine(
      text,
      "replication_client_passes_total{outcome=\"failed\",failure=\"countedFailureLabel\"} 1"));
  // No pass succeeded before this one, so the time must still be at its initial 0.
  EXPECT_TRUE(holdsLine(text, "replication_client_last_success_timestamp_seconds 0"));
}

TEST(ClientMetrics, RecordsCountPerKindUnderTheKindsTable) {
  ClientMetrics metrics;
  // Gives each kind a different count, 1 for the first and 7 for the last, so that a counter
  // rendered under another kind's table would show.
  for (std::size_t index = 0; index < kKindCount; ++index) {
    metrics.inserted(kKinds[index], index + 1);
  }
  metrics.listed(Kind::kPage, 40);
  metrics.missing(Kind::kPage);
  metrics.fetched(Kind::kPage);
  const std::string text = metrics.render();
  // Must follow the order of kKinds, since the position in this list gives the count expected.
  const std::vector<std::string> tables = {
      "wikis", "pages", "contentfields", "attachments", "activities", "favoritewikis", "locks"};
  for (std::size_t kind = 0; kind < tables.size(); ++kind) {
    EXPECT_TRUE(holdsLine(text, "replication_client_records_inserted_total{kind=\"" + tables[kind] +
                                    "\"} " + std::to_string(kind + 1)))
        << tables[kind];
  }
  EXPECT_TRUE(holdsLine(text, "replication_client_records_listed_total{kind=\"pages\"} 40"));
  EXPECT_TRUE(holdsLine(text, "replication_client_records_missing_total{kind=\"pages\"} 1"));
  EXPECT_TRUE(holdsLine(text, "replication_client_records_fetched_total{kind=\"pages\"} 1"));
  // Nothing was fetched for this kind, yet its sample must be there at 0, and the page's count
  // must not have spilled into it.
  EXPECT_TRUE(holdsLine(text, "replication_client_records_fetched_total{kind=\"wikis\"} 0"));
}

}  // namespace
}  // namespace repl::client
