/*
 * Checks that a request's route kind follows from its dispatch result, and that counters fed a
 * known series of events render as the expected lines. The second test keeps one ServerMetrics
 * throughout, so its expected numbers are totals over the calls before render, and adding a call
 * there changes them. Pool counts are set only after the first render, because the test first
 * checks that their series are absent.
 */
#include "server/server_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/request_dispatch.h"
#include "server/route_table.h"
#include "testsupport/promtool.h"

namespace repl::server {
namespace {

namespace http = boost::beast::http;

// The newlines around both strings make the match cover a whole line: an expected value of 1 isn't
// found in a line ending in 12. The one put before the text lets its first line match too; the
// last line matches only if the text ends with a newline.
bool holdsLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ServerMetrics, ARequestsRouteKindIsWhatItsDispatchDecided) {
  struct Case {
    std::string target;
    bool host;
    RouteKind kind;
  };
  // The two "/repl/wikis" rows differ only in the Host field: with it the request is a list,
  // without it the request is refused.
  const std::vector<Case> cases = {
      {"/", true, RouteKind::kLiveness},
      {"/anything/else", true, RouteKind::kLiveness},
      {"/repl/wikis", true, RouteKind::kList},
      {"/repl/locks", true, RouteKind::kList},
      {"/repl/wiki/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/2014-03-07T09:05:02Z", true,
       RouteKind::kItem},
      {"/repl/v2/lists/wiki", true, RouteKind::kExtension},
      {"/repl//wikis", true, RouteKind::kRedirect},
      {"/repl/wiki", true, RouteKind::kRedirect},
      {"/repl/wikis", false, RouteKind::kRefused},
      {"/bad%zzescape", true, RouteKind::kRefused},
  };
  RouteTable routes;
  for (const Case& c : cases) {
    // 11 is Beast's way of writing HTTP/1.1.
    Request request{http::verb::get, c.target, 11};
    if (c.host) request.set(http::field::host, "x");
    EXPECT_EQ(routeKindOf(dispatchRequest(request, routes)), c.kind) << c.target;
  }
}

TEST(ServerMetrics, CountsWhatItIsToldAndRendersTextPromtoolPasses) {
  ServerMetrics metrics;
  MeteredRequest list = metrics.requestRead();
  list.route = RouteKind::kList;
  // The three list answers add up to 1000 + 24 + 100 = 1124 sent bytes, whatever their status,
  // while the request counter splits them into two with 200 and one with 500.
  metrics.requestAnswered(list, 200, 1000);
  metrics.requestAnswered(list, 200, 24);
  metrics.requestAnswered(list, 500, 100);
  MeteredRequest refused = metrics.requestRead();  // never dispatched
  metrics.requestAnswered(refused, 400, 90);
  metrics.requestAnswered(refused, 999, 1);  // no HTTP status: counted apart
  metrics.peerRefused();
  metrics.handshakeFailed();
  metrics.handshakeFailed();
  // Both calls count as reads and only the false one as a failure, hence 2 reads and 1 failure
  // below.
  metrics.configurationRead(true);
  metrics.configurationRead(false);
  metrics.listAnswered(ServerMetrics::ListAnswer::kFull);
  metrics.listAnswered(ServerMetrics::ListAnswer::kUnchanged);
  metrics.listAnswered(ServerMetrics::ListAnswer::kUnchanged);
  metrics.listBodySent(300);
  metrics.listBodySent(12);

  std::string text = metrics.render();
  for (const char* line : {
           "replication_server_requests_total{route=\"list\",status=\"200\"} 2",
           "replication_server_requests_total{route=\"list\",status=\"500\"} 1",
           "replication_server_requests_total{route=\"refused\",status=\"400\"} 1",
           "replication_server_requests_total{route=\"refused\",status=\"0\"} 1",
           "replication_server_sent_bytes_total{route=\"list\"} 1124",
           "replication_server_sent_bytes_total{route=\"item\"} 0",
           "replication_server_request_duration_seconds_count{route=\"list\"} 3",
           "replication_server_request_duration_seconds_bucket{route=\"list\",le=\"+Inf\"} 3",
           "replication_server_peers_refused_total 1",
           "replication_server_tls_handshakes_failed_total 2",
           "replication_server_configuration_reads_total 2",
           "replication_server_configuration_read_failures_total 1",
           "replication_server_list_answers_total{answer=\"full\"} 1",
           "replication_server_list_answers_total{answer=\"incremental\"} 0",
           "replication_server_list_answers_total{answer=\"unchanged\"} 2",
           "replication_server_list_answers_total{answer=\"refused\"} 0",
           "replication_server_list_body_sent_bytes_total 312",
       }) {
    EXPECT_TRUE(holdsLine(text, line)) << line << "\n" << text;
  }
  // The sent bytes counter shows the item route at 0 before any request, but the request counter
  // has no item series until an item is answered.
  EXPECT_EQ(text.find("replication_server_requests_total{route=\"item\""), std::string::npos)
      << "no series for what never happened";
  EXPECT_EQ(text.find("replication_server_source_connections"), std::string::npos)
      << "no pool counts until something gives them";

  // Leased isn't given but derived: 5 open less 3 idle leaves the 2 expected below.
  metrics.setPoolCounts([] { return ServerMetrics::PoolCounts{.open = 5, .idle = 3, .made = 9}; });
  text = metrics.render();
  EXPECT_TRUE(holdsLine(text, "replication_server_source_connections{state=\"idle\"} 3"));
  EXPECT_TRUE(holdsLine(text, "replication_server_source_connections{state=\"leased\"} 2"));
  EXPECT_TRUE(holdsLine(text, "replication_server_source_connections_made_total 9"));
  // The text is checked with the pool series in it, so their format is covered as well.
  repl::testing::CommandOutcome checked = repl::testing::checkMetrics(text);
  EXPECT_EQ(checked.status, 0) << checked.output << text;
}

}  // namespace
}  // namespace repl::server
