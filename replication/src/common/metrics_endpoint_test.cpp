/*
 * Runs real endpoints on loopback addresses and talks to them over real sockets. The tests cover
 * what is answered for each path and method, where an address makes the endpoint listen and that
 * it stops with its owner, and the exact error text for addresses that can't be used. Tests that
 * need a running endpoint get it from startOn, ask for port 0 so that they don't collide with
 * other programs, and learn the real port from local().
 */
#include "common/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/ports.h"

namespace repl {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A plain HTTP client on one connection, every step bounded in time.
class PlainClient {
 public:
  explicit PlainClient(const tcp::endpoint& endpoint) : stream_(io_) {
    stream_.expires_after(std::chrono::seconds(10));
    stream_.connect(endpoint);
  }

  http::response<http::string_body> send(http::verb method, const std::string& target) {
    // 11 is HTTP/1.1, where connections stay open by default, so that one client can send several
    // requests in turn.
    http::request<http::empty_body> request{method, target, 11};
    request.set(http::field::host, "localhost");
    stream_.expires_after(std::chrono::seconds(10));
    http::write(stream_, request);
    http::response_parser<http::string_body> parser;
    // An answer to HEAD announces a length but carries no body; without skip the parser would wait
    // for bytes that never come.
    if (method == http::verb::head) parser.skip(true);
    http::read(stream_, buffer_, parser);
    return parser.release();
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<MetricsEndpoint> startOn(const std::string& address,
                                         MetricsEndpoint::Render render) {
  StatusOr<std::unique_ptr<MetricsEndpoint>> started =
      MetricsEndpoint::start(address, std::move(render));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text);
  // A failed start is recorded above and gives null, so callers assert on the pointer before using
  // it.
  return started.ok() ? std::move(started).value() : nullptr;
}

TEST(MetricsEndpoint, ServesMetricsFreshOnEveryRequestAndNothingElse) {
  // Atomic because the callback counts on the endpoint's thread while the test reads the value on
  // its own.
  std::atomic<int> renders{0};
  auto endpoint =
      startOn("127.0.0.1:0", [&] { return "scrape " + std::to_string(++renders) + "\n"; });
  ASSERT_TRUE(endpoint);
  PlainClient client(endpoint->local());

  // Kept alive: every request on the one connection, each rendered afresh.
  auto first = client.send(http::verb::get, "/metrics");
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.body(), "scrape 1\n");
  // The query is ignored when the path is matched, so this renders a second time.
  EXPECT_EQ(client.send(http::verb::get, "/metrics?name[]=up").body(), "scrape 2\n");

  auto head = client.send(http::verb::head, "/metrics");
  EXPECT_EQ(head.result_int(), 200u);
  // The third render is "scrape 3\n", which is 9 bytes: the length is that of the body a GET would
  // have received.
  EXPECT_EQ(head[http::field::content_length], "9");
  EXPECT_TRUE(head.body().empty());

  struct Refusal {
    http::verb method;
    std::string target;
    unsigned status;
  };
  // Paths match exactly, so a trailing slash or another case is a 404. The method is looked at
  // only once the path has matched, which is why the 405 rows all use /metrics.
  for (const Refusal& r : std::vector<Refusal>{{http::verb::get, "/", 404},
                                               {http::verb::get, "/metrics/", 404},
                                               {http::verb::get, "/Metrics", 404},
                                               {http::verb::get, "/repl/wikis", 404},
                                               {http::verb::post, "/metrics", 405},
                                               {http::verb::delete_, "/metrics", 405}}) {
    auto answer = client.send(r.method, r.target);
    EXPECT_EQ(answer.result_int(), r.status) << r.target;
    if (r.status == 405) {
      EXPECT_EQ(answer[http::field::allow], "GET, HEAD");
    }
  }
  // Two GETs and one HEAD make three; the refusals above must not have called the callback.
  EXPECT_EQ(renders.load(), 3) << "only GET and HEAD of /metrics render";
}

TEST(MetricsEndpoint, ListensWhereTheAddressSaysAndStopsWithItsOwner) {
  struct Accepted {
    std::string address;
    std::string host;  // where it must listen
  };
  const std::vector<Accepted> accepted = {
      {"127.0.0.1:0", "127.0.0.1"}, {"localhost:0", "127.0.0.1"}, {"[::1]:0", "::1"}};
  for (const Accepted& a : accepted) {
    auto endpoint = startOn(a.address, [] { return std::string("up 1\n"); });
    ASSERT_TRUE(endpoint) << a.address;
    const tcp::endpoint local = endpoint->local();
    EXPECT_EQ(local.address().to_string(), a.host) << a.address;
    // The address asked for port 0, so this shows that local() gives the port really bound.
    EXPECT_NE(local.port(), 0) << a.address;
    EXPECT_EQ(PlainClient(local).send(http::verb::get, "/metrics").body(), "up 1\n");
    // Destroys the endpoint, which joins its thread and closes its listening socket, so the
    // connection attempt below has to fail.
    endpoint.reset();
    net::io_context io;
    tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect(local, refused);
    EXPECT_TRUE(refused) << a.address << ": still listening after its owner ended";
  }
}

TEST(MetricsEndpoint, AddressesItCannotListenOnAreErrors) {
  net::io_context io;
  // Keeps listening until the test ends. On Linux a bind to the port of a listening socket fails
  // even with reuse_address set, which start() does.
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Refused {
    std::string address;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {takenAddress, "listen tcp " + takenAddress + ": bind: Address already in use"},
      {"9464", "listen tcp 9464: missing port in address"},
      {":9464", "listen tcp :9464: missing host in address"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port \"\""},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"::1:9464", "listen tcp ::1:9464: too many colons in address"},
      {"[::1:9464", "listen tcp [::1:9464: too many colons in address"},
      {"[127.0.0.1]:9464", "listen tcp [127.0.0.1]:9464: invalid IPv6 address \"127.0.0.1\""},
  };
  for (const Refused& r : refused) {
    StatusOr<std::unique_ptr<MetricsEndpoint>> started =
        MetricsEndpoint::start(r.address, [] { return std::string(); });
    ASSERT_FALSE(started.ok()) << r.address;
    EXPECT_EQ(started.error().text, r.error);
  }
}

}  // namespace
}  // namespace repl
