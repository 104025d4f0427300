// The metrics endpoint: plain HTTP on an address of its own, answering
// "GET /metrics" (and HEAD) with the text a callback renders at that moment,
// in the Prometheus text format; any other path is 404, another method on
// /metrics 405. Connections may be kept alive; each read or write that takes
// longer than 10 s closes its connection, and beyond 16 connections at once
// a new one is closed at once.
//
// The address is "host:port" with a host name or an IPv4 address,
// "[v6 address]:port", or "localhost:9464" (a name listens on its first IPv4
// address, else its first address). A port of 0 takes a free one.
//
// Everything runs on one thread of the endpoint's own, started by start()
// and stopped and joined by the destructor. The callback runs on that
// thread, so it must be thread-safe with respect to the program's others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/status.h"

namespace repl {

class MetricsEndpoint {
 public:
  using Render = std::function<std::string()>;

  // Listens on `address` and starts serving. The error reads like the
  // service's own: "listen tcp 127.0.0.1:9464: bind: Address already in use".
  static StatusOr<std::unique_ptr<MetricsEndpoint>> start(const std::string& address,
                                                          Render render);

  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Where it listens.
  boost::asio::ip::tcp::endpoint local() const { return local_; }

 private:
  explicit MetricsEndpoint(Render render) : render_(std::move(render)) {}
  void accept();

  class Connection;
  // In this order: connections still open when the context goes away end
  // with it, and count themselves off on the way.
  Render render_;
  int connections_ = 0;  // open, touched on the endpoint's thread only
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer retry_{io_};
  boost::asio::ip::tcp::endpoint local_;
  std::thread thread_;
};

// The endpoint `address` names; the error is the text after "listen tcp
// <address>: ".
StatusOr<boost::asio::ip::tcp::endpoint> metricsEndpointAddress(const std::string& address);

}  // namespace repl
