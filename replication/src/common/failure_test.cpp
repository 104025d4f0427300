/*
 * Checks how a failure is worded and raised, how statusOf turns whatever a body throws into an
 * error value, and how recoverAndLog reports it to syslog. The syslog tests share a fixture with a
 * capturing socket. It runs a body under recoverAndLog, sends a marker report to the same socket
 * and waits until the marker is the last one there. What came before the marker is what the
 * recovery sent, so a test can also show that nothing was reported.
 */
#include "common/failure.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/syslog.h"
#include "testsupport/syslog_capture.h"

namespace repl {
namespace {

using testing::SyslogCapture;

// The text is taken as it is: percent signs are not read as a format, and an empty text still
// leaves the label with its colon and blank.
TEST(FailureMessage, LabelColonText) {
  EXPECT_EQ(failureMessage("Listen", Error{"address already in use"}),
            "Listen: address already in use");
  EXPECT_EQ(failureMessage("syncItems Get", Error{"100% %s"}), "syncItems Get: 100% %s");
  EXPECT_EQ(failureMessage("rows.Err", Error{""}), "rows.Err: ");
}

TEST(FailureMessage, RaisedFailureCarriesTheMessage) {
  try {
    raiseFailure("checkPeer: No valid certificate received from peer!");
    // Reached only if the call comes back instead of throwing.
    FAIL() << "raiseFailure returned";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "checkPeer: No valid certificate received from peer!");
  }
}

// The label changes the message but not the code. An Error built from a text alone has kInternal,
// and the last case expects that default to come through.
TEST(FailureMessage, RaisedErrorKeepsItsCode) {
  struct Case {
    Error error;
    std::string message;
  };
  const Case cases[] = {
      {Error{"No valid certificate received from peer!", ErrorCode::kRefused},
       "checkPeer: No valid certificate received from peer!"},
      {Error{"server closed the connection unexpectedly", ErrorCode::kUnavailable},
       "checkPeer: server closed the connection unexpectedly"},
      {Error{"plain"}, "checkPeer: plain"},
  };
  for (const Case& c : cases) {
    try {
      raiseFailure("checkPeer", c.error);
      FAIL() << "raiseFailure returned";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), c.message);
      EXPECT_EQ(failure.code(), c.error.code) << c.message;
    }
  }
}

// The cases take statusOf's three handlers in turn: a Failure keeps its code, another standard
// exception gives its what() as kInternal, and a thrown int, which has no text, gets the fixed
// one.
TEST(FailureStatus, AnEdgeTurnsWhatIsRaisedIntoAStatus) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string text;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"a failure keeps its code",
       [] {
         raiseFailure("checkPeer", Error{"refused", ErrorCode::kRefused});
       },
       "checkPeer: refused", ErrorCode::kRefused},
      {"another exception is internal", [] { throw std::out_of_range("index 3 of 0"); },
       "index 3 of 0", ErrorCode::kInternal},
      {"not an exception at all", [] { throw 42; }, "unknown failure", ErrorCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = statusOf(c.body);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.text);
    EXPECT_EQ(status.error().code, c.code);
  }
  // A body's value, or its own status, comes through as it is.
  StatusOr<int> value = statusOf([] { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  // A body that returns a Status gets that Status back unwrapped, so its error counts as the
  // outcome though nothing was thrown.
  Status own = statusOf([] { return Status(Error{"own", ErrorCode::kUnavailable}); });
  EXPECT_TRUE(own.is(ErrorCode::kUnavailable));
  EXPECT_TRUE(statusOf([] {}).ok());
}

class FailureRecovery : public ::testing::Test {
 protected:
  // Runs recoverAndLog, then sends a marker report over the same socket, so
  // that everything the recovery sent has arrived once the marker has.
  std::vector<std::string> reportsOf(const std::function<void()>& body, bool& completed) {
    completed = recoverAndLog("SyncClient", body, {capture_.path()}).ok();
    reportToSyslog("marker", Severity::kDebug, "end", {capture_.path()});
    // False for an empty list, so the wait goes on until something has come. The tag is matched
    // with the bracket that opens the process id, so the word "marker" in a message alone is not
    // enough.
    auto markerLast = [](const std::vector<std::string>& all) {
      return !all.empty() && all.back().find(" marker[") != std::string::npos;
    };
    std::vector<std::string> got = capture_.waitFor(markerLast, std::chrono::seconds(10));
    EXPECT_TRUE(markerLast(got)) << "the marker report did not arrive";
    // The marker is taken off so that callers count the recovery's reports alone. After a timeout
    // there is none to remove.
    if (markerLast(got)) got.pop_back();
    return got;
  }

  SyslogCapture capture_;
};

TEST_F(FailureRecovery, CaughtFailureIsReportedOnceAtSeverityError) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a failure raised by a check", [] { raiseFailure("syncItems Get: connection refused"); },
       "Error: syncItems Get: connection refused\n"},
      {"a plain runtime error", [] { throw std::runtime_error("wrong member type"); },
       "Error: wrong member type\n"},
      {"another standard exception", [] { throw std::out_of_range("index 3 of 0"); },
       "Error: index 3 of 0\n"},
      {"percent signs stay as they are", [] { raiseFailure("Listen: 100% %s %d"); },
       "Error: Listen: 100% %s %d\n"},
      {"not an exception type at all", [] { throw 42; }, "Error: unknown failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all the cases, so reports of the case before must go first.
    capture_.clear();
    // Starts as the opposite of what is expected, so the check below passes only if reportsOf has
    // set it.
    bool completed = true;
    std::vector<std::string> reports = reportsOf(c.body, completed);
    EXPECT_FALSE(completed);
    ASSERT_EQ(reports.size(), 1u);
    std::optional<testing::SyslogDatagram> report = testing::parseSyslogDatagram(reports[0]);
    ASSERT_TRUE(report) << reports[0];
    // A syslog priority is the facility times 8 plus the severity: 0 * 8 + 3, where 3 is error.
    EXPECT_EQ(report->priority, 3);
    EXPECT_EQ(report->tag, "SyncClient");
    EXPECT_EQ(report->pid, ::getpid());
    EXPECT_EQ(report->message, c.message);
  }
}

TEST_F(FailureRecovery, CompletedBodyReportsNothing) {
  int runs = 0;
  bool completed = false;
  std::vector<std::string> reports = reportsOf([&] { ++runs; }, completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(runs, 1);
  // front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
}  // namespace repl
