#include "common/syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace repl {

namespace {

// English whatever the locale: the daemon parses these.
constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A daemon that stops reading must not hold a request or a pass for ever;
// a report that can't be handed over in this time is lost.
constexpr int kSendTimeoutSeconds = 5;

// Returns a connected socket of `type` to the Unix socket at `path`, or -1.
int connectUnixSocket(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{};
  timeout.tv_sec = kSendTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0 && errno != EISCONN) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeToStandardError(const std::string& line) {
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

const std::vector<std::string>& standardSyslogPaths() {
  static const std::vector<std::string> paths{"/dev/log", "/var/run/syslog"};
  return paths;
}

std::string formatSyslogMessage(Severity severity, std::string_view tag, std::string_view message,
                                const std::tm& localTime) {
  // Facility 0, so the priority value is the severity itself.
  char stamp[64];
  int month = localTime.tm_mon >= 0 && localTime.tm_mon < 12 ? localTime.tm_mon : 0;
  int length =
      std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", static_cast<int>(severity),
                    kMonthAbbreviations[month], localTime.tm_mday, localTime.tm_hour,
                    localTime.tm_min, localTime.tm_sec);
  std::string datagram(stamp, static_cast<std::size_t>(length));
  datagram.append(tag).append("[").append(std::to_string(::getpid())).append("]: ");
  datagram.append(message);
  if (!message.ends_with('\n')) datagram.push_back('\n');
  return datagram;
}

std::string formatSyslogMessage(Severity severity, std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return formatSyslogMessage(severity, tag, message, local);
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> socketPaths)
    : tag_(std::move(tag)), socketPaths_(std::move(socketPaths)) {
  connect();
}

SyslogWriter::~SyslogWriter() { disconnect(); }

void SyslogWriter::send(Severity severity, std::string_view message) {
  std::string datagram = formatSyslogMessage(severity, tag_, message);
  if (fd_ >= 0 && sendOnce(datagram)) return;
  // The daemon may have restarted: one fresh connection, one more try.
  disconnect();
  if (!connect()) {
    // Nothing listens anywhere; standard error keeps the report from vanishing.
    writeToStandardError(datagram);
    return;
  }
  sendOnce(datagram);
}

// Datagrams on any path are preferred to a stream on the first one.
bool SyslogWriter::connect() {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : socketPaths_) {
      int fd = connectUnixSocket(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return true;
      }
    }
  }
  return false;
}

bool SyslogWriter::sendOnce(const std::string& datagram) {
  std::size_t sent = 0;
  while (sent < datagram.size()) {
    ssize_t n = ::send(fd_, datagram.data() + sent, datagram.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A datagram goes whole or not at all; only a stream may take part of it.
    if (!stream_ && static_cast<std::size_t>(n) != datagram.size()) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void SyslogWriter::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stream_ = false;
}

void reportToSyslog(std::string_view tag, Severity severity, std::string_view message,
                    const std::vector<std::string>& socketPaths) {
  SyslogWriter writer(std::string(tag), socketPaths);
  writer.send(severity, message);
}

}  // namespace repl
