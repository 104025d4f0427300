// A small HTTPS/1.1 server for the client's tests, on 127.0.0.1, built on
// OpenSSL directly: keep-alive, one thread per connection, a handler that
// writes each raw answer. It asks for a client certificate naming the given
// authorities, accepts any, and records whether one was sent.
//
// Thread-safe: its records may be read while it serves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "testsupport/certs.h"

namespace repl::client::testing {

using repl::testing::Issued;

// A listening loopback socket; closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

  // The next connection within `timeoutMs`, or -1.
  int accept(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Request {
  std::string head;  // request line and headers, as received
  std::string path;
  std::string body;  // of the length its Content-Length gives
};

// The value of the header `name` (in lower case) in a request head; empty
// when it has none.
inline std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  std::size_t begin = at + 2 + name.size() + 1;
  while (begin < head.size() && head[begin] == ' ') ++begin;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// An HTTPS/1.1 server on 127.0.0.1 with keep-alive, one thread per
// connection. It asks for a client certificate (naming the given
// authorities), accepts any, and records whether one was sent.
class TlsServer {
 public:
  using Handler = std::function<std::string(const Request&)>;

  TlsServer(const Issued& serverCert, std::vector<X509*> namedAuthorities, Handler handler)
      : handler_(std::move(handler)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), serverCert.chainPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), serverCert.keyPath.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      throw std::runtime_error("server certificate");
    }
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (X509* authority : namedAuthorities) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(authority)));
    }
    SSL_CTX_set_client_CA_list(ctx_.get(), names);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // A client that reconnects resumes its session; with peer verification on,
    // OpenSSL refuses that unless the sessions carry a context.
    static const unsigned char kSessionContext[] = "repl-test-server";
    SSL_CTX_set_session_id_context(ctx_.get(), kSessionContext, sizeof kSessionContext - 1);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsServer() {
    stopping_ = true;
    acceptor_.join();
    MutexLock lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return listener_.port(); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  int accepted() const { return accepted_; }
  std::vector<bool> certificatesSent() const {
    MutexLock lock(mutex_);
    return certificatesSent_;
  }
  std::vector<Request> requests() const {
    MutexLock lock(mutex_);
    return requests_;
  }

 private:
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void acceptLoop() {
    while (!stopping_) {
      int fd = listener_.accept(50);
      if (fd < 0) continue;
      ++accepted_;
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      MutexLock lock(mutex_);
      openFds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      {
        MutexLock lock(mutex_);
        certificatesSent_.push_back(peer != nullptr);
      }
      X509_free(peer);
      std::string buffer;
      char chunk[4096];
      for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buffer.append(chunk, n);
        }
        Request request;
        request.head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        std::size_t space = request.head.find(' ');
        request.path =
            request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        const std::string length = headerValue(request.head, "content-length");
        const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
        while (buffer.size() < bodySize) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buffer.append(chunk, n);
        }
        request.body = buffer.substr(0, bodySize);
        buffer.erase(0, bodySize);
        {
          MutexLock lock(mutex_);
          requests_.push_back(request);
        }
        std::string response = handler_(request);
        if (response.empty()) break;  // hang up
        if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) <= 0) break;
        if (response.find("Connection: close") != std::string::npos) break;
      }
    }
  done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable Mutex mutex_;
  std::vector<int> openFds_ GUARDED_BY(mutex_);
  std::vector<std::thread> connections_ GUARDED_BY(mutex_);
  std::vector<bool> certificatesSent_ GUARDED_BY(mutex_);
  std::vector<Request> requests_ GUARDED_BY(mutex_);
  std::thread acceptor_;
};

inline std::string answer(const std::string& status, const std::string& body,
                          const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

}  // namespace repl::client::testing
