// A writer for the local system log in the traditional BSD form of RFC 3164
// without the host name: "<PRI>Mmm dd hh:mm:ss TAG[pid]: message\n", local
// time, facility 0 (which the C library's syslog() cannot send).
//
// It sends datagrams to the first of its socket paths that takes them, else
// uses a stream connection; a failed send reconnects and sends once more.
// When no path can be reached at all the report goes to standard error as one
// line, so that no report is lost silently.
//
// One writer is one connection: not thread-safe; use one per thread or per report.
#pragma once

#include <ctime>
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

// Where reports go, one after another in the order sent.
class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  virtual void send(Severity severity, std::string_view message) = 0;
};

class SyslogWriter : public ReportWriter {
 public:
  explicit SyslogWriter(std::string tag,
                        std::vector<std::string> socketPaths = standardSyslogPaths());
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  void send(Severity severity, std::string_view message) override;

 private:
  bool connect();
  bool sendOnce(const std::string& datagram);
  void disconnect();

  std::string tag_;
  std::vector<std::string> socketPaths_;
  int fd_ = -1;
  bool stream_ = false;
};

// Opens a connection, sends one report, closes it.
void reportToSyslog(std::string_view tag, Severity severity, std::string_view message,
                    const std::vector<std::string>& socketPaths = standardSyslogPaths());

}  // namespace repl
