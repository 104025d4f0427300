#include "common/syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace repl {

namespace {

// English whatever the locale: the daemon parses these.
constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Datagrams handed to the kernel in one call.
constexpr std::size_t kGroupDatagrams = 128;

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

void appendNumber(std::string& out, long value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

// Two digits, the first `pad` when the value has one ("%2d" or "%02d").
void appendTwoDigits(std::string& out, int value, char pad) {
  if (value < 0 || value > 99) {
    appendNumber(out, value);
    return;
  }
  out.push_back(value >= 10 ? static_cast<char>('0' + value / 10) : pad);
  out.push_back(static_cast<char>('0' + value % 10));
}

// Facility 0, so the priority value is the severity itself.
void appendPriority(std::string& out, Severity severity) {
  out.push_back('<');
  appendNumber(out, static_cast<int>(severity));
  out.push_back('>');
}

// "Mmm dd hh:mm:ss "
void appendStamp(std::string& out, const std::tm& localTime) {
  const int month = localTime.tm_mon >= 0 && localTime.tm_mon < 12 ? localTime.tm_mon : 0;
  out.append(kMonthAbbreviations[month]).push_back(' ');
  appendTwoDigits(out, localTime.tm_mday, ' ');
  out.push_back(' ');
  appendTwoDigits(out, localTime.tm_hour, '0');
  out.push_back(':');
  appendTwoDigits(out, localTime.tm_min, '0');
  out.push_back(':');
  appendTwoDigits(out, localTime.tm_sec, '0');
  out.push_back(' ');
}

// "TAG[pid]: "
std::string headOf(std::string_view tag) {
  std::string head(tag);
  head.push_back('[');
  appendNumber(head, ::getpid());
  head.append("]: ");
  return head;
}

void appendBody(std::string& out, std::string_view message) {
  out.append(message);
  if (!message.ends_with('\n')) out.push_back('\n');
}

void writeToStandardError(std::string_view line) {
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
  std::string datagram;
  appendPriority(datagram, severity);
  appendStamp(datagram, localTime);
  datagram.append(headOf(tag));
  appendBody(datagram, message);
  return datagram;
}

std::string formatSyslogMessage(Severity severity, std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return formatSyslogMessage(severity, tag, message, local);
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> socketPaths)
    : tag_(std::move(tag)), head_(headOf(tag_)), socketPaths_(std::move(socketPaths)) {
  connect();
}

SyslogWriter::~SyslogWriter() { disconnect(); }

void SyslogWriter::format(Severity severity, std::string_view message, std::string& out) {
  const std::time_t now = std::time(nullptr);
  if (now != stampedSecond_) {
    std::tm local{};
    ::localtime_r(&now, &local);
    stamp_.clear();
    appendStamp(stamp_, local);
    stampedSecond_ = now;
  }
  appendPriority(out, severity);
  out.append(stamp_).append(head_);
  appendBody(out, message);
}

void SyslogWriter::send(Severity severity, std::string_view message) {
  buffer_.clear();
  format(severity, message, buffer_);
  deliver(buffer_);
}

void SyslogWriter::sendAll(std::span<const Report> reports) {
  buffer_.clear();
  std::vector<std::size_t> ends;
  ends.reserve(reports.size());
  for (const Report& report : reports) {
    format(report.severity, report.message, buffer_);
    ends.push_back(buffer_.size());
  }
  std::vector<std::string_view> datagrams;
  datagrams.reserve(reports.size());
  for (std::size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
    datagrams.push_back(std::string_view(buffer_).substr(begin, ends[i] - begin));
  }
  for (std::size_t next = 0; next < datagrams.size();) {
    if (fd_ < 0 || stream_) {
      deliver(datagrams[next++]);
      continue;
    }
    next = sendGroup(datagrams, next);
    // The connection refused this one: what deliver() does after its first try.
    if (next < datagrams.size()) resend(datagrams[next++]);
  }
}

void SyslogWriter::deliver(std::string_view datagram) {
  if (fd_ >= 0 && sendOnce(datagram)) return;
  resend(datagram);
}

void SyslogWriter::resend(std::string_view datagram) {
  // The daemon may have restarted: one fresh connection, one more try.
  disconnect();
  if (!connect()) {
    // Nothing listens anywhere; standard error keeps the report from vanishing.
    writeToStandardError(datagram);
    return;
  }
  sendOnce(datagram);
}

std::size_t SyslogWriter::sendGroup(const std::vector<std::string_view>& datagrams,
                                    std::size_t from) {
  std::array<mmsghdr, kGroupDatagrams> messages{};
  std::array<iovec, kGroupDatagrams> parts{};
  while (from < datagrams.size()) {
    const std::size_t count = std::min(kGroupDatagrams, datagrams.size() - from);
    for (std::size_t i = 0; i < count; ++i) {
      parts[i].iov_base = const_cast<char*>(datagrams[from + i].data());
      parts[i].iov_len = datagrams[from + i].size();
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The kernel takes a datagram whole or not at all, and stops a group at
    // the first it doesn't take.
    if (sent <= 0) return from;
    from += static_cast<std::size_t>(sent);
  }
  return from;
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

bool SyslogWriter::sendOnce(std::string_view datagram) {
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
