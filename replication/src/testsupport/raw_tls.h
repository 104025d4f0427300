// A TLS connection made by hand with OpenSSL, for the end-to-end cases that
// need exact bytes on the wire: a request cut off halfway, a header too large,
// text that isn't HTTP. Every read and write is bounded by socket time-outs.
// Not thread-safe: one owner.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace repl::server::testing {

// A TCP connection to 127.0.0.1:port that sends nothing by itself; with
// `receiveBuffer` (bytes), that small a receive buffer, so that an answer it
// doesn't read soon fills what the kernels hold of it.
class PlainConnection {
 public:
  explicit PlainConnection(int port, int receiveBuffer = 0);
  ~PlainConnection();
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  int fd() const { return fd_; }
  bool send(const std::string& bytes);

 private:
  int fd_ = -1;
};

class RawTlsConnection {
 public:
  // Connects and completes the handshake; connected() tells whether it did.
  // `alpn` is the protocol list offered, in wire form (empty: none);
  // `receiveBuffer` as for PlainConnection.
  RawTlsConnection(int port, const std::string& serverAuthorityFile,
                   const std::string& certificateFile, const std::string& keyFile,
                   const std::string& alpn = "", int receiveBuffer = 0);
  ~RawTlsConnection();
  RawTlsConnection(const RawTlsConnection&) = delete;
  RawTlsConnection& operator=(const RawTlsConnection&) = delete;

  bool connected() const { return connected_; }
  // The application protocol the server chose; empty when none.
  std::string selectedProtocol() const;
  bool send(const std::string& bytes);
  // One whole response (headers and a Content-Length body); what arrived
  // when the connection closes or the time runs out.
  std::string readResponse(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Everything until the server closes the connection (or the time runs out).
  std::string readUntilClosed(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Whether the server closed the connection (or reset it) within `timeout`;
  // what arrived before is added to `received`.
  bool closedWithin(std::chrono::milliseconds timeout, std::string& received);

 private:
  bool readSome(std::string& into);

  PlainConnection tcp_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace repl::server::testing
