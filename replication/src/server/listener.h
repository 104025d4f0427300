// The TCP listener on the configured service address, and the accept loop
// that starts a Session for every connection. "host:port" listens on that
// host's address, ":port" on every local address (IPv6 and IPv4 through one
// dual-stack socket where the system has IPv6, else IPv4 only), "[::1]:port"
// on an IPv6 literal.
// A temporary accept failure (out of file descriptors, an aborted
// connection) is written to standard error and retried after a pause that
// starts at 5 ms, doubles, and stops growing at 1 s; any other accept failure
// ends serving. Out of descriptors, the oldest connections still in their
// handshake are closed first, so that the retry finds room.
// One accept is outstanding at a time, so the listener's state is touched by
// one thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/status.h"
#include "server/session.h"

namespace repl::server {

// Opens, binds and listens. The error reads like "listen tcp :8443: bind:
// Address already in use".
StatusOr<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& io,
                                                      const std::string& address);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `connectionContext` names the context of each accepted connection in
  // turn; `ended` is called once, with the error, when serving can't go on.
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
           const SessionServices& services,
           std::function<boost::asio::io_context&()> connectionContext,
           std::function<void(Error)> ended);

  void run();

 private:
  void accept();
  void onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  const SessionServices& services_;
  std::function<boost::asio::io_context&()> connectionContext_;
  std::function<void(Error)> ended_;
};

}  // namespace repl::server
