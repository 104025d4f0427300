/*
 * Serves rendered metrics over HTTP from a single io_context thread. start() parses the address,
 * opens the listening socket and queues the first accept before it launches the thread; after
 * that, accept() queues itself again and hands each socket to a Connection, which alternates
 * between read() and answer() until an error or a response that ends the connection. Pending
 * handlers hold the shared pointers that keep a Connection alive, so it ends when its last handler
 * does. The count of open connections needs no lock, because the handlers that change it run on
 * that one thread.
 */
#include "common/metrics_endpoint.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "common/metrics_text.h"

namespace repl {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(10);
constexpr int kMaxConnections = 16;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;

StatusOr<unsigned short> portNumber(std::string_view port) {
  unsigned value = 0;
  auto [end, errc] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing end with the end of the text refuses trailing characters, so "80x" fails although
  // from_chars reads 80 from it. 65535 is the highest port taken.
  if (port.empty() || errc != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error{"invalid port \"" + std::string(port) + "\""};
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

StatusOr<tcp::endpoint> metricsEndpointAddress(const std::string& address) {
  // The last colon splits host from port, so "[::1]:9464" gives the host "[::1]" and the port
  // "9464".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error{"missing port in address"};
  std::string host = address.substr(0, colon);
  StatusOr<unsigned short> port = portNumber(std::string_view(address).substr(colon + 1));
  if (!port) return port.error();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    net::ip::address_v6 literal = net::ip::make_address_v6(host, error);
    if (error) return Error{"invalid IPv6 address \"" + host + "\""};
    return tcp::endpoint(literal, port.value());
  }
  // A v6 address without brackets ends here: "::1:9464" splits into "::1" and "9464", and the
  // colons left in the host refuse it.
  if (host.find_first_of("[]:") != std::string::npos) return Error{"too many colons in address"};
  if (host.empty()) return Error{"missing host in address"};
  boost::system::error_code error;
  net::ip::address literal = net::ip::make_address(host, error);
  if (!error) return tcp::endpoint(literal, port.value());
  // Not a literal address, so the name is looked up, blocking the caller until the resolver
  // answers. The service is left empty because the port is already parsed and is added to the
  // chosen address below.
  net::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", tcp::resolver::passive, error);
  if (error) return Error{"lookup " + host + ": " + error.message()};
  // Remembers the first address of another family while the loop goes on looking for an IPv4 one.
  std::optional<net::ip::address> first;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4())
      return tcp::endpoint(entry.endpoint().address(), port.value());
    if (!first) first = entry.endpoint().address();
  }
  if (!first) return Error{"lookup " + host + ": no such host"};
  return tcp::endpoint(*first, port.value());
}

// One client connection: requests read and answered in turn.
class MetricsEndpoint::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, MetricsEndpoint& owner)
      : stream_(std::move(socket)), owner_(owner) {
    ++owner_.connections_;
  }
  ~Connection() { --owner_.connections_; }

  void read() {
    // A parser takes one message only, so each request gets a fresh one. buffer_ stays as it is,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kTimeLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->close();
                       self->answer(self->parser_->release());
                     });
  }

 private:
  void answer(const http::request<http::string_body>& request) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->keep_alive(request.keep_alive());
    const std::string_view target = request.target();
    // Without a '?', find gives npos and substr takes the whole target; "/metrics?name[]=up"
    // becomes "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    const bool readOnly =
        request.method() == http::verb::get || request.method() == http::verb::head;
    if (path != "/metrics") {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "404 page not found\n";
    } else if (!readOnly) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "GET, HEAD");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "405 method not allowed\n";
    } else {
      response->result(http::status::ok);
      response->set(http::field::content_type, kExpositionContentType);
      response->body() = owner_.render_();
    }
    // Sets Content-Length from the body, so it has to come before the body is cleared for HEAD:
    // the client then learns the length that a GET would have had.
    response->prepare_payload();
    if (request.method() == http::verb::head) response->body().clear();
    stream_.expires_after(kTimeLimit);
    // async_write keeps only a reference to the message, so the handler holds the shared pointer
    // to it until the write is done.
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                        // need_eof() is true when the response doesn't keep the connection alive;
                        // its end is then marked by closing.
                        if (error || response->need_eof()) return self->close();
                        self->read();
                      });
  }

  void close() {
    // Errors don't matter here: the peer may have gone already, and the socket is closed either
    // way.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  MetricsEndpoint& owner_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

StatusOr<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::start(const std::string& address,
                                                                  Render render) {
  const std::string prefix = "listen tcp " + address + ": ";
  StatusOr<tcp::endpoint> endpoint = metricsEndpointAddress(address);
  if (!endpoint) return Error{prefix + endpoint.error().text};
  std::unique_ptr<MetricsEndpoint> server(new MetricsEndpoint(std::move(render)));
  boost::system::error_code error;
  tcp::acceptor& acceptor = server->acceptor_;
  acceptor.open(endpoint.value().protocol(), error);
  if (error) return Error{prefix + "socket: " + error.message()};
  // Lets a restarted program bind its port while old connections on it still linger in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), error);
  acceptor.bind(endpoint.value(), error);
  if (error) return Error{prefix + "bind: " + error.message()};
  acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return Error{prefix + "listen: " + error.message()};
  // Asked of the socket after binding, so that a requested port of 0 is reported as the port the
  // system chose.
  server->local_ = acceptor.local_endpoint(error);
  // Must come before the thread starts: run() returns at once when the context has no work.
  server->accept();
  server->thread_ = std::thread([io = &server->io_] { io->run(); });
  return server;
}

MetricsEndpoint::~MetricsEndpoint() {
  // stop() makes run() return without waiting for open connections. The join must finish before
  // the members go, because the handlers use them through plain pointers and references. After a
  // failed start there is no thread to join.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void MetricsEndpoint::accept() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
      // Out of descriptors, most likely: try again a little later.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](boost::system::error_code) { accept(); });
      return;
    }
    // A connection beyond the limit is closed with its socket here.
    if (connections_ < kMaxConnections) {
      std::make_shared<Connection>(std::move(socket), *this)->read();
    }
    accept();
  });
}

}  // namespace repl
