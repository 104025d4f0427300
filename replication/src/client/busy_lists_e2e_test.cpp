// The real `client` against a real `server` that streams no list for it:
// one that refuses every stream (MaxStreams 0), and one whose streams are all
// held by clients that read nothing. Each list the server refuses (503) is
// read over its kind's base route in the same pass, so the passes succeed
// and the target converges to the source row for row.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/plain_http.h"
#include "testsupport/ports.h"
#include "testsupport/raw_tls.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::server::testing::RawTlsConnection;
using repl::testing::eventually;
using repl::testing::TwoSites;

// A sample's value on a metrics endpoint (0 when it isn't there).
double metric(int port, const std::string& sample) {
  std::optional<repl::testing::PlainAnswer> answer = repl::testing::plainGet(port, "/metrics");
  if (!answer) return -1;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return 0;
}

std::string metricsAddress(int port) {
  return ",\"MetricsAddress\":\"127.0.0.1:" + std::to_string(port) + "\"";
}

TEST(BusyListsEndToEnd, ListsTheServerHasNoRoomForAreReadOverTheBaseRoutesInTheSamePass) {
  signal(SIGPIPE, SIG_IGN);
  TwoSites sites(TwoSites::Options{.interval = 1});
  sites.source().superuserExec("wiki", R"sql(
    INSERT INTO wikis (wiki_id, title, modified)
      SELECT md5('w' || i)::uuid, 'Wiki ' || i, timestamp '2014-01-01' + i * interval '1 hour'
      FROM generate_series(1, 5) i;
    INSERT INTO pages (page_id, wiki_id, path, modified)
      SELECT md5('p' || i)::uuid, md5('w' || (i % 5 + 1))::uuid, '/p/' || i,
             timestamp '2015-01-01' + i * interval '1 minute'
      FROM generate_series(1, 300) i;
    INSERT INTO locks (target_id, wiki_id, username, modified)
      SELECT md5('p' || i)::uuid, md5('w' || (i % 5 + 1))::uuid, 'u' || i,
             timestamptz '2014-06-01 00:00:00+00' + i * interval '1 day'
      FROM generate_series(1, 10) i;
  )sql");
  const int serverMetrics = repl::testing::freeLoopbackPort();
  const int clientMetrics = repl::testing::freeLoopbackPort();
  auto failedPasses = [&] {
    return metric(clientMetrics,
                  "replication_client_passes_total{outcome=\"failed\",failure=\"syncItems "
                  "ReadAll\"}") +
           metric(clientMetrics,
                  "replication_client_passes_total{outcome=\"failed\",failure=\"syncItems "
                  "Unmarshal\"}");
  };

  // A server that streams no list at all.
  sites.setExtraSettings(",\"MaxStreams\":0" + metricsAddress(serverMetrics),
                         metricsAddress(clientMetrics));
  std::string why;
  ASSERT_TRUE(sites.startServer(&why)) << why;
  sites.startClient();
  EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 60s)) << sites.tableDifferences();
  EXPECT_TRUE(eventually(
      [&] {
        return metric(clientMetrics,
                      "replication_client_passes_total{outcome=\"succeeded\",failure=\"\"}") >= 2;
      },
      30s));
  EXPECT_GE(metric(clientMetrics, "replication_client_lists_busy_total"), 14);
  EXPECT_EQ(metric(clientMetrics, "replication_client_protocol_extensions_in_use"), 1);
  EXPECT_GE(metric(serverMetrics, "replication_server_streams_refused_total{reason=\"streams\"}"),
            14);
  EXPECT_EQ(failedPasses(), 0);

  // A server whose two streams are held by clients that read nothing: lists
  // larger than what the kernels take of them.
  sites.killServer();
  sites.setExtraSettings(",\"MaxStreams\":2" + metricsAddress(serverMetrics),
                         metricsAddress(clientMetrics));
  sites.source().superuserExec("wiki", R"sql(
    INSERT INTO contentfields (contentfield_id, wiki_id, modified)
      SELECT md5('c' || i)::uuid, md5('w' || (i % 5 + 1))::uuid,
             timestamp '2016-01-01' + i * interval '1 second'
      FROM generate_series(1, 100000) i;
  )sql");
  ASSERT_TRUE(sites.startServer(&why)) << why;
  std::vector<std::unique_ptr<RawTlsConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawTlsConnection>(
        sites.serverPort(), sites.authority().certPath, sites.clientCertificate().certPath,
        sites.clientCertificate().keyPath, "", 4096));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(
        stalled.back()->send("GET /repl/v2/lists/contentfield HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(
      eventually([&] { return metric(serverMetrics, "replication_server_streams") == 2; }, 10s));
  // (A pass under way when the server went may have failed then.)
  const double failedBefore = failedPasses();
  const double busyBefore = metric(clientMetrics, "replication_client_lists_busy_total");
  EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 60s)) << sites.tableDifferences();
  EXPECT_GT(metric(clientMetrics, "replication_client_lists_busy_total"), busyBefore);
  EXPECT_EQ(failedPasses(), failedBefore);
  EXPECT_TRUE(sites.client()->running());
}

}  // namespace
}  // namespace repl::client
