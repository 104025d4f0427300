/*
 * Opens a loopback TCP connection, runs a TLS client handshake over it and moves raw bytes through
 * the session. The three timed readers set the socket time-outs anew and also keep a deadline of
 * their own, since a socket time-out bounds one system call and not a whole loop. They share
 * pending_: readResponse leaves the bytes beyond one response there, and whichever reader runs
 * next takes them first.
 */
#include "testsupport/raw_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace repl::server::testing {
namespace {

// Splits the time into whole seconds and the rest: 1500000 microseconds become 1 s and 500000 us.
// Zero would mean waiting without limit.
void setTimeouts(int fd, std::chrono::microseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

PlainConnection::PlainConnection(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  setTimeouts(fd_, std::chrono::seconds(20));
  // Before the connection, so that the window offered stays that small.
  if (receiveBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor doesn't run for an object whose constructor throws, so a failed connect closes
  // the descriptor here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

PlainConnection::~PlainConnection() { ::close(fd_); }

// One call, no loop: true only when the kernel took every byte. MSG_NOSIGNAL turns a closed peer
// into false instead of a SIGPIPE that could end the test process.
bool PlainConnection::send(const std::string& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

RawTlsConnection::RawTlsConnection(int port, const std::string& serverAuthorityFile,
                                   const std::string& certificateFile, const std::string& keyFile,
                                   const std::string& alpn, int receiveBuffer)
    : tcp_(port, receiveBuffer) {
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context_, serverAuthorityFile.c_str(), nullptr);
  // A server certificate that doesn't chain to serverAuthorityFile fails the handshake, which
  // shows as connected() being false, not as an exception.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (!certificateFile.empty()) {
    SSL_CTX_use_certificate_chain_file(context_, certificateFile.c_str());
    SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, tcp_.fd());
  SSL_set_tlsext_host_name(ssl_, "localhost");
  connected_ = SSL_connect(ssl_) == 1;
  ERR_clear_error();
}

// Both are freed before tcp_ closes the descriptor, which SSL_set_fd leaves in its owner's hands.
// No close_notify is sent.
RawTlsConnection::~RawTlsConnection() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

std::string RawTlsConnection::selectedProtocol() const {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  return protocol == nullptr ? "" : std::string(reinterpret_cast<const char*>(protocol), length);
}

bool RawTlsConnection::send(const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // One TLS record holds at most 16384 bytes of plaintext, so 40000 bytes go out as 16384, 16384
    // and 7232.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - written, 16384));
    int result = SSL_write(ssl_, bytes.data() + written, chunk);
    if (result <= 0) {
      ERR_clear_error();
      return false;
    }
    written += static_cast<size_t>(result);
  }
  return true;
}

bool RawTlsConnection::readSome(std::string& into) {
  char buffer[16384];
  int got = SSL_read(ssl_, buffer, sizeof buffer);
  if (got <= 0) {
    ERR_clear_error();
    return false;
  }
  into.append(buffer, static_cast<size_t>(got));
  return true;
}

std::string RawTlsConnection::readResponse(std::chrono::seconds timeout) {
  setTimeouts(tcp_.fd(), timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t headerEnd = pending_.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      size_t length = 0;
      std::string headers = pending_.substr(0, headerEnd);
      size_t at = headers.find("\r\nContent-Length: ");
      // 18 is the length of the text searched for, line break included. With headerEnd at 40 and a
      // length of 5, total is 40 + 4 + 5 = 49. Without the header the response ends at the blank
      // line.
      if (at != std::string::npos) length = std::strtoul(headers.c_str() + at + 18, nullptr, 10);
      size_t total = headerEnd + 4 + length;
      if (pending_.size() >= total) {
        std::string response = pending_.substr(0, total);
        pending_.erase(0, total);
        return response;
      }
    }
    if (std::chrono::steady_clock::now() > deadline || !readSome(pending_)) {
      std::string partial = pending_;
      pending_.clear();
      return partial;
    }
  }
}

std::string RawTlsConnection::readUntilClosed(std::chrono::seconds timeout) {
  setTimeouts(tcp_.fd(), timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all = pending_;
  pending_.clear();
  while (std::chrono::steady_clock::now() < deadline && readSome(all)) {
  }
  return all;
}

bool RawTlsConnection::closedWithin(std::chrono::milliseconds timeout, std::string& received) {
  setTimeouts(tcp_.fd(), timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  received += pending_;
  pending_.clear();
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    // SSL_read needn't set errno when the peer closes cleanly, so an EAGAIN left from an earlier
    // call would pass for a time-out.
    errno = 0;
    int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      received.append(buffer, static_cast<size_t>(got));
      continue;
    }
    const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
    ERR_clear_error();
    return !timedOut;
  }
  // A peer that is still sending at the deadline hasn't closed.
  return false;
}

}  // namespace repl::server::testing
