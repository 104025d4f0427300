// Reports sent on the queue's own thread: in order, each once, and all of them
// by the time the queue is gone, before anything sent after it, whether they
// were handed over one by one or in groups.
#include "client/queued_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testsupport/syslog_capture.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::parseSyslogDatagram;
using repl::testing::SyslogCapture;

TEST(QueuedReportsTest, AllSentInOrderBeforeWhatFollowsTheQueue) {
  SyslogCapture capture;
  constexpr int kReports = 5000;
  {
    QueuedReports queue("SyncClient", {capture.path()});
    auto severity = [](int i) { return i % 2 == 0 ? Severity::kInformational : Severity::kDebug; };
    auto text = [](int i) { return "report " + std::to_string(i); };
    for (int i = 0, round = 0; i < kReports; ++round) {
      if (round % 3 == 0) {
        queue.send(severity(i), text(i));
        ++i;
        continue;
      }
      const int size = std::min(kReports - i, round);  // groups of growing size
      std::vector<Report> reports;
      for (int j = i; j < i + size; ++j) reports.push_back(Report{severity(j), text(j)});
      queue.sendAll(reports);
      i += size;
    }
  }
  SyslogWriter("SyncClient", {capture.path()}).send(Severity::kError, "after");
  std::vector<std::string> datagrams = capture.waitFor(
      [](const std::vector<std::string>& received) { return received.size() >= kReports + 1; },
      10s);
  ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(kReports + 1));
  for (int i = 0; i < kReports; ++i) {
    auto parsed = parseSyslogDatagram(datagrams[i]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message, "report " + std::to_string(i) + "\n");
    EXPECT_EQ(parsed->priority, i % 2 == 0 ? 6 : 7);
  }
  EXPECT_EQ(parseSyslogDatagram(datagrams.back())->message, "after\n");
}

}  // namespace
}  // namespace repl::client
