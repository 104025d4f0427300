/*
 * Binds a Unix datagram socket and lets a background thread append each datagram it receives to a
 * list guarded by mutex_, which drain(), clear() and waitFor() share with it. Every append signals
 * arrived_, so waitFor() can test its condition again. A byte in the wake pipe ends the thread at
 * destruction. parseSyslogDatagram() is separate: it splits the text of one datagram and touches
 * no shared state.
 */
#include "testsupport/syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace repl::testing {

SyslogCapture::SyslogCapture(std::string socketPath) {
  if (socketPath.empty()) {
    dir_ = std::make_unique<TempDir>("repltest-log");
    socketPath = (dir_->path() / "log").string();
  }
  path_ = std::move(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, because the terminating zero copied below needs a byte of its
  // own.
  if (path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  ::unlink(path_.c_str());
  // bind fails on a path that already exists, hence the unlink just before it.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    // The text is taken before close, which may change errno.
    std::string message = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind " + path_ + ": " + message);
  }
  // Programs under test may run as another user.
  ::chmod(path_.c_str(), 0666);
  // Started last, since the loop polls both the socket and the wake pipe.
  receiver_ = std::thread([this] { receiveLoop(); });
}

SyslogCapture::~SyslogCapture() {
  // The poll has no time-out, so this byte is what wakes it. The join comes before the closes so
  // that the thread never uses a closed descriptor.
  const char stop = 'x';
  ssize_t ignored = ::write(wakePipe_[1], &stop, 1);
  (void)ignored;
  receiver_.join();
  ::close(fd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  ::unlink(path_.c_str());
}

void SyslogCapture::receiveLoop() {
  std::vector<char> buffer(1 << 17);
  for (;;) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket: once a stop is asked for, datagrams still queued are dropped.
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    // MSG_DONTWAIT keeps the thread from blocking here, where the wake pipe couldn't reach it.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    {
      MutexLock lock(mutex_);
      datagrams_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> SyslogCapture::drain() const {
  MutexLock lock(mutex_);
  return datagrams_;
}

void SyslogCapture::clear() {
  MutexLock lock(mutex_);
  datagrams_.clear();
}

std::vector<std::string> SyslogCapture::waitFor(
    std::function<bool(const std::vector<std::string>&)> done,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  // The condition is tested before the first wait, so datagrams already received count. It runs
  // with mutex_ held and should look only at the vector it is given.
  while (!done(datagrams_) && lock.waitUntil(arrived_, deadline)) {
  }
  return datagrams_;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `at` (at most `maxDigits`); nothing when there is none.
std::optional<int> readNumber(const std::string& text, size_t& at, size_t maxDigits) {
  size_t start = at;
  int value = 0;
  // The limit stops the reading without failing: "<1234>" with three digits leaves `at` on the 4,
  // and the caller's check for '>' then rejects it.
  while (at < text.size() && isDigit(text[at]) && at - start < maxDigits) {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

// "Mmm dd hh:mm:ss": the day is padded with a blank, not a zero.
bool isTimestamp(std::string_view t) {
  return t.size() == 15 && std::isupper(static_cast<unsigned char>(t[0])) &&
         std::islower(static_cast<unsigned char>(t[1])) &&
         std::islower(static_cast<unsigned char>(t[2])) && t[3] == ' ' &&
         (t[4] == ' ' || isDigit(t[4])) && isDigit(t[5]) && t[6] == ' ' && isDigit(t[7]) &&
         isDigit(t[8]) && t[9] == ':' && isDigit(t[10]) && isDigit(t[11]) && t[12] == ':' &&
         isDigit(t[13]) && isDigit(t[14]);
}

}  // namespace

std::optional<SyslogDatagram> parseSyslogDatagram(const std::string& datagram) {
  SyslogDatagram parsed;
  size_t at = 0;
  if (datagram.empty() || datagram[at++] != '<') return std::nullopt;
  std::optional<int> priority = readNumber(datagram, at, 3);
  if (!priority || at >= datagram.size() || datagram[at++] != '>') return std::nullopt;
  parsed.priority = *priority;
  // Fifteen characters of timestamp and the blank after it. In "<13>Mar  7 09:05:02 app[42]: hi",
  // `at` is 4 here, the tag starts at 20, the pid at 24 and the message at 29.
  if (datagram.size() < at + 16) return std::nullopt;
  parsed.timestamp = datagram.substr(at, 15);
  if (!isTimestamp(parsed.timestamp) || datagram[at + 15] != ' ') return std::nullopt;
  at += 16;
  const size_t open = datagram.find('[', at);
  if (open == std::string::npos || open == at) return std::nullopt;
  parsed.tag = datagram.substr(at, open - at);
  // The bracket found may belong to the message: "app: see [1]" would give the tag "app: see ",
  // which is refused here.
  if (parsed.tag.find_first_of(" :") != std::string::npos) return std::nullopt;
  at = open + 1;
  std::optional<int> pid = readNumber(datagram, at, 10);
  if (!pid || datagram.compare(at, 3, "]: ") != 0) return std::nullopt;
  parsed.pid = *pid;
  parsed.message = datagram.substr(at + 3);
  return parsed;
}

}  // namespace repl::testing
