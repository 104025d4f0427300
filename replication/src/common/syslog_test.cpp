/*
 * Checks the exact bytes that the syslog formatter and writer put on real Unix sockets, on a
 * stream and on standard error. The helper classes play the far ends: a stream listener that takes
 * no datagrams, and a pipe in place of standard error; expectReport() then takes a received text
 * apart and compares it with the expected priority, tag, process id and body. Everything runs in
 * one thread, so a test sends first and collects afterwards, relying on the kernel to hold the
 * data in between. A stream must be accepted before it is read, and standard error must be
 * redirected before the send it should catch.
 */
#include "common/syslog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"

namespace repl {
namespace {

using testing::SyslogCapture;
using testing::TempDir;

// An upper bound, not a delay: readLine() ends at its line feed, so only a line that never
// completes costs the full ten seconds.
constexpr std::chrono::seconds kArrivalTimeout{10};

std::string pidText() { return std::to_string(::getpid()); }

// Checks `datagram` is "<PRI>Mmm dd hh:mm:ss TAG[pid]: body" with this
// process's pid, and returns the timestamp.
std::string expectReport(const std::string& datagram, int priority, const std::string& tag,
                         const std::string& body) {
  std::smatch parts;
  // Static, so the pattern is compiled once although the group tests match a thousand datagrams.
  // The day is two characters, padded with a space below ten as in "Mar  7", and the body is
  // matched with [\s\S] because a plain dot stops at a line feed.
  static const std::regex form(
      R"(<(\d+)>((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{2}:\d{2}:\d{2}) ([^\[]*)\[(\d+)\]: ([\s\S]*))");
  if (!std::regex_match(datagram, parts, form)) {
    // ASSERT macros need a function returning void, so the failure is recorded by hand; returning
    // here keeps the checks below from reading groups that were never matched.
    ADD_FAILURE() << "not a report: " << datagram;
    return "";
  }
  EXPECT_EQ(parts[1].str(), std::to_string(priority));
  EXPECT_EQ(parts[3].str(), tag);
  EXPECT_EQ(parts[4].str(), pidText());
  EXPECT_EQ(parts[5].str(), body);
  return parts[2].str();
}

// Waits (bounded) for `count` datagrams and returns what has arrived.
std::vector<std::string> awaitDatagrams(const SyslogCapture& capture, std::size_t count) {
  // The count is a minimum for the wait, not a limit on the result: a surplus datagram that has
  // arrived is returned too, so callers that compare the size exactly can notice a report sent
  // twice.
  return capture.waitFor([count](const auto& got) { return got.size() >= count; }, kArrivalTimeout);
}

// A Unix stream listener, for the daemon that takes no datagrams.
class StreamListener {
 public:
  explicit StreamListener(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once listen() has succeeded, the kernel completes connections into the backlog by itself.
    // The writer can therefore connect and send before the test reaches accept() on the same
    // thread.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("stream listener " + path_ + ": " + std::strerror(errno));
    }
  }
  ~StreamListener() {
    // Closing a Unix socket leaves its file behind, so the path is unlinked as well; afterwards a
    // writer that tries to reconnect finds nothing there.
    closeConnection();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  const std::string& path() const { return path_; }

  // Accepts the writer's connection; false when none came in time.
  bool accept() {
    // Polling first bounds the wait, so a writer that never connects makes the test fail instead
    // of hang in accept4().
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 10000) != 1) return false;
    connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }

  // Reads up to and including the first line feed, or what came in time.
  std::string readLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + kArrivalTimeout;
    while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{connection_, POLLIN, 0};
      // Waits in slices of one second, so the deadline in the loop condition is looked at again
      // even when nothing arrives.
      if (::poll(&entry, 1, 1000) != 1) continue;
      char c;
      // Reads a single byte at a time, so that bytes of the next report stay in the socket for the
      // next call. A closed connection gives 0 here and ends the loop with the partial line.
      if (::read(connection_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  void closeConnection() {
    if (connection_ >= 0) ::close(connection_);
    // The -1 marks that no connection is open, which makes a second call harmless, for example
    // from the destructor after a test has closed it itself.
    connection_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int connection_ = -1;
};

// Sends what is written to standard error into a pipe until `text()`.
class StandardErrorCapture {
 public:
  // Points standard error at the write end of a pipe and keeps a duplicate of the old one for
  // restore(). Nothing drains the pipe until text() runs, so what is written meanwhile has to fit
  // the pipe's buffer or the writer would block.
  StandardErrorCapture() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Restores standard error and returns what was written meanwhile.
  std::string text() {
    // Has to come before the reads: as long as standard error still refers to the pipe, a write
    // end is open and the loop would block instead of reaching the end.
    restore();
    std::string captured;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) captured.append(buffer, n);
    return captured;
  }

 private:
  void restore() {
    // saved_ doubles as the flag for an active redirection, so the destructor does nothing after
    // text() has already restored standard error.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);  // the read end now sees the end once the pipe is drained
    saved_ = -1;
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// Counts the entries Linux lists for this process. The descriptor used to read the directory is
// among them each time, so two counts can be compared although neither is the bare number.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// Switches the process's local time zone for the life of the object.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Copied before setenv(), which may invalidate the pointer that getenv() returned. tzset() has
    // to follow the change, since localtime_r() need not look at TZ by itself.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; that is restored with unsetenv(), because a TZ set to an
  // empty text is a different state.
  std::optional<std::string> saved_;
};

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  // std::tm counts years from 1900 and months from 0: 7 March 2014 becomes year 114, month 2, day
  // 7.
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(SyslogFormat, LineForGivenTime) {
  struct Case {
    Severity severity;
    std::tm time;
    std::string message;
    std::string expected;  // with "PID" for the process id
  };
  // The number in angle brackets is facility times 8 plus severity; with facility 0 it is the
  // severity itself, so kError gives <3>.
  std::vector<Case> cases = {
      {Severity::kError, localTime(2014, 3, 7, 9, 5, 2), "Listen: refused",
       "<3>Mar  7 09:05:02 SyncServer[PID]: Listen: refused\n"},
      {Severity::kInformational, localTime(2014, 12, 17, 23, 59, 59), "Syncing wikis...",
       "<6>Dec 17 23:59:59 SyncServer[PID]: Syncing wikis...\n"},
      {Severity::kDebug, localTime(2015, 1, 31, 0, 0, 0), "Saving item {Wiki_id:1}",
       "<7>Jan 31 00:00:00 SyncServer[PID]: Saving item {Wiki_id:1}\n"},
      // A message that ends in a line feed gets no second one.
      {Severity::kError, localTime(2014, 10, 1, 12, 0, 0), "Error: x\n",
       "<3>Oct  1 12:00:00 SyncServer[PID]: Error: x\n"},
      // Nothing in the message is a format directive.
      {Severity::kError, localTime(2014, 6, 10, 1, 2, 3), "100% %s %d %n",
       "<3>Jun 10 01:02:03 SyncServer[PID]: 100% %s %d %n\n"},
      // Only the last line feed counts; inner ones stay.
      {Severity::kError, localTime(2014, 6, 10, 1, 2, 3), "a\nb",
       "<3>Jun 10 01:02:03 SyncServer[PID]: a\nb\n"},
      {Severity::kError, localTime(2014, 6, 10, 1, 2, 3), "",
       "<3>Jun 10 01:02:03 SyncServer[PID]: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string expected = c.expected;
    // Replaces the first "PID" only, which stands in the head, before any message text.
    expected.replace(expected.find("PID"), 3, pidText());
    EXPECT_EQ(formatSyslogMessage(c.severity, "SyncServer", c.message, c.time), expected);
  }
}

// The stamp is the local time: in a zone far from UTC it must match the
// local clock, not the universal one.
TEST(SyslogFormat, StampsCurrentLocalTime) {
  // The sign in a POSIX zone text is reversed: "-5:30" means five and a half hours ahead of UTC.
  LocalZone zone("IST-5:30");
  std::time_t before = std::time(nullptr);
  std::string line = formatSyslogMessage(Severity::kInformational, "SyncClient", "m");
  std::time_t after = std::time(nullptr);
  bool matched = false;
  // The clock may tick between the calls, so the line may carry any second from `before` to
  // `after`; each is formatted and compared.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    matched =
        matched || line == formatSyslogMessage(Severity::kInformational, "SyncClient", "m", local);
  }
  EXPECT_TRUE(matched) << line;
}

class SyslogWriterTest : public ::testing::Test {
 protected:
  std::string pathIn(const std::string& name) const { return (dir_.path() / name).string(); }

  // The framework builds a new fixture for each test, so each one has its own directory and socket
  // names like "log" can repeat.
  TempDir dir_{"syslog-test"};
};

TEST_F(SyslogWriterTest, SendsOneDatagramPerReportAtEachSeverity) {
  SyslogCapture capture(pathIn("log"));
  SyslogWriter writer("SyncClient", {capture.path()});
  // This message brings its own line feed and the next two do not; all three must arrive with
  // exactly one at the end.
  writer.send(Severity::kError, "Error: syncItems Get: refused\n");
  writer.send(Severity::kInformational, "Syncing wikis...");
  writer.send(Severity::kDebug, "Saving item 50% done");
  std::vector<std::string> got = awaitDatagrams(capture, 3);
  ASSERT_EQ(got.size(), 3u);
  expectReport(got[0], 3, "SyncClient", "Error: syncItems Get: refused\n");
  expectReport(got[1], 6, "SyncClient", "Syncing wikis...\n");
  expectReport(got[2], 7, "SyncClient", "Saving item 50% done\n");
}

TEST_F(SyslogWriterTest, UsesTheSecondPathWhenTheFirstIsMissing) {
  SyslogCapture capture(pathIn("second"));
  reportToSyslog("SyncServer", Severity::kError, "Listen: x", {pathIn("missing"), capture.path()});
  std::vector<std::string> got = awaitDatagrams(capture, 1);
  ASSERT_EQ(got.size(), 1u);
  expectReport(got[0], 3, "SyncServer", "Listen: x\n");
}

TEST_F(SyslogWriterTest, DatagramsOnALaterPathBeatAStreamOnTheFirst) {
  StreamListener stream(pathIn("stream"));
  SyslogCapture capture(pathIn("datagram"));
  // A datagram socket cannot connect to a stream listener, so the first path is refused for
  // datagrams. The report reaches the second path only if datagrams are tried on every path before
  // a stream on any.
  reportToSyslog("SyncServer", Severity::kError, "m", {stream.path(), capture.path()});
  std::vector<std::string> got = awaitDatagrams(capture, 1);
  ASSERT_EQ(got.size(), 1u);
  expectReport(got[0], 3, "SyncServer", "m\n");
}

TEST_F(SyslogWriterTest, FallsBackToAStreamWhenNoPathTakesDatagrams) {
  StreamListener stream(pathIn("stream"));
  SyslogWriter writer("SyncClient", {pathIn("missing"), stream.path()});
  writer.send(Severity::kInformational, "Syncing pages...");
  ASSERT_TRUE(stream.accept());
  expectReport(stream.readLine(), 6, "SyncClient", "Syncing pages...\n");
  // Sent without a second accept(): the line can only be read if the writer kept using the
  // connection it already had.
  writer.send(Severity::kError, "Error: again\n");
  expectReport(stream.readLine(), 3, "SyncClient", "Error: again\n");
}

// A daemon that restarted between two reports: the first send on the old
// connection fails, the writer reconnects once and the report arrives once.
TEST_F(SyslogWriterTest, ReconnectsOnceWhenTheReceiverWasReplaced) {
  std::string path = pathIn("log");
  auto first = std::make_unique<SyslogCapture>(path);
  SyslogWriter writer("SyncClient", {path});
  writer.send(Severity::kInformational, "before");
  ASSERT_EQ(awaitDatagrams(*first, 1).size(), 1u);
  first.reset();
  SyslogCapture second(path);
  writer.send(Severity::kInformational, "after");
  std::vector<std::string> got = awaitDatagrams(second, 1);
  // Exactly one, which also fails if the retry delivered the report a second time by now.
  ASSERT_EQ(got.size(), 1u);
  expectReport(got[0], 6, "SyncClient", "after\n");
  writer.send(Severity::kInformational, "and on");
  got = awaitDatagrams(second, 2);
  ASSERT_EQ(got.size(), 2u);
  expectReport(got[1], 6, "SyncClient", "and on\n");
}

// A group of reports goes out as the same datagrams, bytes and order as
// sending each alone, across the kernel calls it takes and whatever the
// messages hold.
std::vector<Report> groupOfReports(std::size_t count) {
  // Five bodies cycle against severities that repeat every three, and the leading index makes each
  // message unique, so a lost or swapped report shows. Report 6, for example, is kDebug with "6
  // Error: x\n".
  const std::vector<std::string> bodies = {"Syncing pages...", "Error: x\n", "100% %s %n", "a\nb",
                                           ""};
  std::vector<Report> reports;
  for (std::size_t i = 0; i < count; ++i) {
    const Severity severity = i % 3 == 0 ? Severity::kDebug : Severity::kInformational;
    reports.push_back(Report{severity, std::to_string(i) + " " + bodies[i % bodies.size()]});
  }
  return reports;
}

void expectGroup(const std::vector<std::string>& got, const std::vector<Report>& sent) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, not the test that called
  // it.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string body = sent[i].message;
    // Mirrors the writer's rule that a line feed is added only where the message does not end in
    // one.
    if (!body.ends_with('\n')) body.push_back('\n');
    expectReport(got[i], static_cast<int>(sent[i].severity), "SyncClient", body);
  }
}

TEST_F(SyslogWriterTest, GroupSendsTheDatagramsOfEachReportAloneInOrder) {
  SyslogCapture capture(pathIn("log"));
  SyslogWriter writer("SyncClient", {capture.path()});
  const std::vector<Report> reports = groupOfReports(1000);
  writer.sendAll(reports);
  expectGroup(awaitDatagrams(capture, reports.size()), reports);
}

TEST_F(SyslogWriterTest, GroupReconnectsOnceWhenTheReceiverWasReplaced) {
  std::string path = pathIn("log");
  auto first = std::make_unique<SyslogCapture>(path);
  SyslogWriter writer("SyncClient", {path});
  writer.send(Severity::kInformational, "before");
  ASSERT_EQ(awaitDatagrams(*first, 1).size(), 1u);
  first.reset();
  SyslogCapture second(path);
  const std::vector<Report> reports = groupOfReports(300);
  writer.sendAll(reports);
  expectGroup(awaitDatagrams(second, reports.size()), reports);
}

TEST_F(SyslogWriterTest, GroupGoesToAStreamOrToStandardErrorReportByReport) {
  const std::vector<Report> reports = {{Severity::kInformational, "one"},
                                       {Severity::kError, "Error: two\n"},
                                       {Severity::kDebug, ""}};
  {
    StreamListener stream(pathIn("stream"));
    SyslogWriter writer("SyncClient", {pathIn("missing"), stream.path()});
    // Sends one report alone to have a connection to accept; the other two then travel as a group
    // on that open stream.
    writer.sendAll(std::span(reports).first(1));
    ASSERT_TRUE(stream.accept());
    writer.sendAll(std::span(reports).subspan(1));
    std::vector<std::string> got;
    // A stream keeps no datagram boundaries, so the reports are separated by their line feeds.
    // That works because none of these three messages holds an inner one.
    for (std::size_t i = 0; i < reports.size(); ++i) got.push_back(stream.readLine());
    expectGroup(got, reports);
  }
  StandardErrorCapture standardError;
  SyslogWriter("SyncClient", {pathIn("missing")}).sendAll(reports);
  const std::string written = standardError.text();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < written.size();) {
    // One past the line feed, so each piece keeps it, as the expected bodies do.
    const std::size_t end = written.find('\n', at) + 1;
    lines.push_back(written.substr(at, end - at));
    at = end;
  }
  expectGroup(lines, reports);
}

TEST_F(SyslogWriterTest, WritesTheLineToStandardErrorWhenNoPathIsReachable) {
  StandardErrorCapture standardError;
  reportToSyslog("SyncServer", Severity::kError, "Error: lost?\n",
                 {pathIn("missing"), pathIn("also missing")});
  std::string written = standardError.text();
  expectReport(written, 3, "SyncServer", "Error: lost?\n");
}

// The stream's reader went away: the send must fail without SIGPIPE ending
// the process, and with nothing to reconnect to the line goes to standard
// error.
TEST_F(SyslogWriterTest, ClosedStreamNeitherRaisesSigpipeNorLosesTheReport) {
  auto stream = std::make_unique<StreamListener>(pathIn("stream"));
  SyslogWriter writer("SyncClient", {stream->path()});
  // Nothing has been sent yet, so this succeeds only if the constructor itself opens the
  // connection.
  ASSERT_TRUE(stream->accept());
  // Closes the accepted end and the listener and removes the path, so both the old connection and
  // a reconnect must fail.
  stream.reset();
  StandardErrorCapture standardError;
  writer.send(Severity::kError, "Error: after close\n");
  expectReport(standardError.text(), 3, "SyncClient", "Error: after close\n");
}

TEST_F(SyslogWriterTest, ReportClosesItsConnection) {
  SyslogCapture capture(pathIn("log"));
  // Counted after the capture exists, so its own descriptors are in both numbers and only one left
  // open by the report would make a difference.
  std::size_t before = openDescriptorCount();
  reportToSyslog("SyncServer", Severity::kError, "m", {capture.path()});
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(awaitDatagrams(capture, 1).size(), 1u);
}

}  // namespace
}  // namespace repl
