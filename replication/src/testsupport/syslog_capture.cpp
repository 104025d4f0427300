#include "testsupport/syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace repl::testing {

SyslogCapture::SyslogCapture(std::string socketPath) {
  if (socketPath.empty()) {
    dir_ = std::make_unique<TempDir>("repltest-log");
    socketPath = (dir_->path() / "log").string();
  }
  path_ = std::move(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    std::string message = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind " + path_ + ": " + message);
  }
  // Programs under test may run as another user.
  ::chmod(path_.c_str(), 0666);
  receiver_ = std::thread([this] { receiveLoop(); });
}

SyslogCapture::~SyslogCapture() {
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
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      datagrams_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> SyslogCapture::drain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_;
}

void SyslogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  datagrams_.clear();
}

std::vector<std::string> SyslogCapture::waitFor(
    std::function<bool(const std::vector<std::string>&)> done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return done(datagrams_); });
  return datagrams_;
}

std::optional<SyslogDatagram> parseSyslogDatagram(const std::string& datagram) {
  static const std::regex form(
      R"(^<([0-9]{1,3})>([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}) ([^\[: ]+)\[([0-9]+)\]: )");
  std::smatch match;
  if (!std::regex_search(datagram, match, form)) return std::nullopt;
  SyslogDatagram parsed;
  parsed.priority = std::stoi(match[1].str());
  parsed.timestamp = match[2].str();
  parsed.tag = match[3].str();
  parsed.pid = std::stoi(match[4].str());
  parsed.message = datagram.substr(static_cast<size_t>(match.length(0)));
  return parsed;
}

}  // namespace repl::testing
