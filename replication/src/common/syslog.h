// A writer for the local system log in the traditional BSD form of RFC 3164
// without the host name: "<PRI>Mmm dd hh:mm:ss TAG[pid]: message\n", local
// time, facility 0 (which the C library's syslog() cannot send).
//
// It sends datagrams to the first of its socket paths that takes them, else
// uses a stream connection; a failed send reconnects and sends once more.
// When no path can be reached at all the report goes to standard error as one
// line, so that no report is lost silently.
//
// A writer formats its reports itself (its tag and process id once, the
// time stamp once a second) and hands a group of datagrams to the kernel in
// one call: the datagrams, their bytes and their order are those of sending
// each report alone.
//
// One writer is one connection: not thread-safe; use one per thread or per report.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace repl {

enum class Severity { kError = 3, kInformational = 6, kDebug = 7 };

// "/dev/log", then "/var/run/syslog".
const std::vector<std::string>& standardSyslogPaths();

// The whole datagram for a report (exposed for tests).
std::string formatSyslogMessage(Severity severity, std::string_view tag, std::string_view message);
// The same, stamped with the given local time.
std::string formatSyslogMessage(Severity severity, std::string_view tag, std::string_view message,
                                const std::tm& localTime);

struct Report {
  Severity severity;
  std::string message;
};

// Where reports go, one after another in the order sent.
class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  virtual void send(Severity severity, std::string_view message) = 0;
  // The reports in their order, as send() would send each.
  virtual void sendAll(std::span<const Report> reports) {
    for (const Report& report : reports) send(report.severity, report.message);
  }
};

class SyslogWriter : public ReportWriter {
 public:
  explicit SyslogWriter(std::string tag,
                        std::vector<std::string> socketPaths = standardSyslogPaths());
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  void send(Severity severity, std::string_view message) override;
  void sendAll(std::span<const Report> reports) override;

 private:
  // Appends the report's datagram to `out`.
  void format(Severity severity, std::string_view message, std::string& out);
  bool connect();
  // Sends on the connection, else on a fresh one, else to standard error.
  void deliver(std::string_view datagram);
  // deliver() after its try on the connection.
  void resend(std::string_view datagram);
  bool sendOnce(std::string_view datagram);
  // Sends datagrams[from..] as a group while the connection takes them;
  // returns where it stopped (a datagram the connection refused, or the end).
  std::size_t sendGroup(const std::vector<std::string_view>& datagrams, std::size_t from);
  void disconnect();

  std::string tag_;
  std::string head_;  // "TAG[pid]: "
  std::vector<std::string> socketPaths_;
  std::time_t stampedSecond_ = -1;
  std::string stamp_;  // "Mmm dd hh:mm:ss " of stampedSecond_
  std::string buffer_;
  int fd_ = -1;
  bool stream_ = false;
};

// Opens a connection, sends one report, closes it.
void reportToSyslog(std::string_view tag, Severity severity, std::string_view message,
                    const std::vector<std::string>& socketPaths = standardSyslogPaths());

}  // namespace repl
