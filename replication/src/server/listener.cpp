/*
 * Turns a configured address into a listening TCP socket, then accepts connections on it for as
 * long as accepting works. openListener() takes the text apart, resolves port and host, and opens,
 * binds and listens; the first step that fails ends it with an error under one common prefix.
 * Listener then loops through its own callbacks: a finished accept starts a session and the next
 * accept, a temporary failure goes through the retry timer first, and any other failure reports
 * through ended_ and starts nothing more. The callbacks hold shared_from_this(), so a Listener
 * must be owned by a shared_ptr before run() is called.
 */
#include "server/listener.h"

#include <netdb.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>

namespace repl::server {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Both halves are still text: the host has lost its brackets, and the port may be a number, a
// service name or empty.
struct HostPort {
  std::string host;
  std::string port;
};

// Cuts at the last colon, so "[::1]:8443" gives "[::1]" and "8443". A bare "::1:80" leaves "::1"
// as the host and is refused, since only brackets tell an IPv6 address from its port.
StatusOr<HostPort> splitHostPort(const std::string& address) {
  auto missingPort = Error{"address " + address + ": missing port in address"};
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missingPort;
  HostPort parts{address.substr(0, colon), address.substr(colon + 1)};
  if (!parts.host.empty() && parts.host.front() == '[') {
    // Also catches an IPv6 literal without a port: "[::1]" is cut inside the brackets, into "[:"
    // and "1]".
    if (parts.host.back() != ']') return Error{"address " + address + ": missing ']' in address"};
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  } else if (parts.host.find(':') != std::string::npos) {
    return Error{"address " + address + ": too many colons in address"};
  }
  return parts;
}

// An empty port gives 0, with which bind lets the system choose a free port. Digits are taken as a
// number up to 65535, and other text is looked up as a TCP service name such as "https".
StatusOr<unsigned short> portNumber(const std::string& port) {
  unsigned value = 0;
  auto [end, errc] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty()) return static_cast<unsigned short>(0);
  // The number must use up the whole text: "80x" stops early and goes on to the name lookup, as
  // does a number too large for unsigned.
  if (errc == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return Error{"invalid port " + port};
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown name can come back as success with a null result, so both are checked. The port is
  // in network byte order, hence ntohs below.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return Error{"lookup tcp/" + port + ": unknown port"};
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The address to bind a named or literal host to; IPv4 first, so that a name
// like "localhost" is bound where clients that try IPv4 first look for it.
StatusOr<net::ip::address> hostAddress(net::io_context& io, const std::string& host) {
  boost::system::error_code error;
  // A literal needs no lookup. A name is resolved synchronously, so the calling thread waits for
  // the answer.
  net::ip::address literal = net::ip::make_address(host, error);
  if (!error) return literal;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", tcp::resolver::passive, error);
  if (error) return Error{"lookup " + host + ": " + error.message()};
  std::optional<net::ip::address> first;
  for (const auto& entry : results) {
    net::ip::address candidate = entry.endpoint().address();
    if (candidate.is_v4()) return candidate;
    // Remembers the first IPv6 address, which is used only when the results hold no IPv4 one.
    if (!first) first = candidate;
  }
  if (!first) return Error{"lookup " + host + ": no such host"};
  return *first;
}

// Opens the socket; nothing when the system can't make one for the family.
std::optional<tcp::acceptor> openSocket(net::io_context& io, const tcp::endpoint& endpoint,
                                        bool dualStack) {
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return std::nullopt;
  // The option has to be set before bind. Failing here gives nothing, so the caller can fall back
  // to IPv4.
  if (dualStack) {
    acceptor.set_option(net::ip::v6_only(false), error);
    if (error) return std::nullopt;
  }
  // Lets a restarted server bind while connections of its predecessor linger in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), error);
  return acceptor;
}

// The category is compared too, because the same number means something else in another error
// category.
bool temporary(const boost::system::error_code& error) {
  switch (error.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Both codes also count as temporary(), so onAccept() first makes room and then retries.
bool outOfDescriptors(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() &&
         (error.value() == EMFILE || error.value() == ENFILE);
}

// How many pending handshakes one accept that ran out of descriptors closes.
constexpr std::size_t kRoomWhenOutOfDescriptors = 16;

}  // namespace

StatusOr<tcp::acceptor> openListener(net::io_context& io, const std::string& address) {
  std::string prefix = "listen tcp " + address + ": ";
  StatusOr<HostPort> parts = splitHostPort(address);
  if (!parts) return Error{prefix + parts.error().text};
  StatusOr<unsigned short> port = portNumber(parts.value().port);
  if (!port) return Error{prefix + port.error().text};

  // Without a host the socket is opened before the endpoint is settled, as the family that could
  // be opened decides which wildcard address to bind.
  std::optional<tcp::acceptor> acceptor;
  if (parts.value().host.empty()) {
    acceptor = openSocket(io, tcp::endpoint(tcp::v6(), port.value()), true);
    if (!acceptor) acceptor = openSocket(io, tcp::endpoint(tcp::v4(), port.value()), false);
    if (!acceptor) return Error{prefix + "socket: cannot open a TCP socket"};
  }
  tcp::endpoint endpoint;
  if (parts.value().host.empty()) {
    // The socket isn't bound yet, but its local endpoint already tells its family.
    endpoint = tcp::endpoint(acceptor->local_endpoint().protocol() == tcp::v6()
                                 ? net::ip::address(net::ip::address_v6::any())
                                 : net::ip::address(net::ip::address_v4::any()),
                             port.value());
  } else {
    StatusOr<net::ip::address> host = hostAddress(io, parts.value().host);
    if (!host) return Error{prefix + host.error().text};
    endpoint = tcp::endpoint(host.value(), port.value());
    acceptor = openSocket(io, endpoint, false);
    if (!acceptor) return Error{prefix + "socket: cannot open a TCP socket"};
  }

  boost::system::error_code error;
  acceptor->bind(endpoint, error);
  if (error) return Error{prefix + "bind: " + error.message()};
  acceptor->listen(net::socket_base::max_listen_connections, error);
  if (error) return Error{prefix + "listen: " + error.message()};
  return std::move(*acceptor);
}

// `services` is kept by reference and must outlive the listener; the retry timer runs on `io`.
Listener::Listener(net::io_context& io, tcp::acceptor acceptor, const SessionServices& services,
                   std::function<net::io_context&()> connectionContext,
                   std::function<void(Error)> ended)
    : acceptor_(std::move(acceptor)),
      retryTimer_(io),
      services_(services),
      connectionContext_(std::move(connectionContext)),
      ended_(std::move(ended)) {}

void Listener::run() { accept(); }

// The context is chosen when the accept starts, before there is a connection, so a failed accept
// uses up a turn as well.
void Listener::accept() {
  // The connection runs on one thread only, so it needs no strand.
  acceptor_.async_accept(
      connectionContext_(),
      [self = shared_from_this()](boost::system::error_code error, tcp::socket socket) {
        self->onAccept(error, std::move(socket));
      });
}

void Listener::onAccept(boost::system::error_code error, tcp::socket socket) {
  if (error && outOfDescriptors(error)) {
    // Connections that haven't finished their handshake make room first, so
    // that the next accept finds a descriptor.
    services_.handshakes.evictOldest(kRoomWhenOutOfDescriptors);
  }
  if (error && temporary(error)) {
    // The pauses run 5, 10, 20, 40, 80, 160, 320, 640 ms and then stay at 1000, since 1280 is cut
    // back.
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5) : retryDelay_ * 2;
    if (retryDelay_ > std::chrono::seconds(1)) retryDelay_ = std::chrono::seconds(1);
    std::cerr << "http: Accept error: " << error.message() << "; retrying in "
              << retryDelay_.count() << "ms" << std::endl;
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait(
        [self = shared_from_this()](boost::system::error_code) { self->accept(); });
    return;
  }
  if (error) {
    ended_(Error{"accept: " + error.message()});
    return;
  }
  // A connection that got through ends the run of failures, so the next one starts at 5 ms again.
  retryDelay_ = std::chrono::milliseconds(0);
  // An answer leaves as several TLS records; without this the last of them
  // waits for the client's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), services_)->run();
  accept();
}

}  // namespace repl::server
