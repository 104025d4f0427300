// End to end: both real programs with MetricsAddress set, scraped every
// second by a real Prometheus server, whose HTTP API the tests query; what
// both serve checked by promtool; and both programs without MetricsAddress,
// or with one they can't listen on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/plain_http.h"
#include "testsupport/ports.h"
#include "testsupport/prometheus.h"
#include "testsupport/promtool.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::eventually;
using repl::testing::PlainAnswer;
using repl::testing::PrometheusServer;
using repl::testing::TwoSites;

// Two wikis and one page, three records in all: the exact counts in the first test (2 wikis, 1
// page, 3 missing, 3 fetched) rest on these rows. The page names the first wiki, so the wikis are
// inserted before it.
const char* kSourceRows = R"sql(
INSERT INTO wikis (wiki_id, title, modified) VALUES
  ('0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'One', '2014-03-07 09:05:02.5'),
  ('1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', 'Two', '2014-03-07 09:05:02');
INSERT INTO pages (page_id, wiki_id, title, modified) VALUES
  ('21111111-2222-4333-8444-555555555555', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'Front',
   '2015-01-01 00:00:00.123456');
)sql";

// Gives a fragment of a JSON object, with the comma that parts it from the member before it:
// "localhost" and 9100 give ,"MetricsAddress":"localhost:9100". An IPv6 host must come in its
// brackets, or its own colons would run into the port's.
std::string metricsAddress(const std::string& host, int port) {
  return ",\"MetricsAddress\":\"" + host + ":" + std::to_string(port) + "\"";
}

// The TCP sockets that process `pid` listens on.
int listeningSockets(pid_t pid) {
  // Works in two steps: the socket inodes behind the process's open descriptors are gathered
  // first, then the kernel's TCP tables are searched for those inodes in the listening state. A
  // process whose descriptors can't be read counts as 0.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    while (dirent* entry = ::readdir(fds)) {
      char target[256];
      const std::string link = proc + "/fd/" + entry->d_name;
      // readlink writes no terminating zero, so the text is built from the length it returns.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // The entries "." and ".." are no links and fail here, as does a descriptor closed since the
      // directory was read.
      if (n <= 0) continue;
      std::string text(target, static_cast<std::size_t>(n));
      // A socket's link reads like "socket:[12345]", 14 characters: from position 8, 14 - 9 = 5
      // characters give the inode "12345" without the closing bracket.
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(fds);
  }
  int listening = 0;
  // These tables list the sockets of the process's whole network namespace, other processes' among
  // them, which is why the inodes are needed to pick out its own.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      // Splitting at white space leaves tx:rx and tr:when as one field each, so the state is at
      // index 3 and the inode at index 9. State 0A is LISTEN; connected sockets carry other states
      // and are passed over.
      for (std::string field; fields >> field;) f.push_back(field);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() > 9 && f[3] == "0A" && inodes.count(f[9]) > 0) ++listening;
    }
  }
  // The inodes are a set, so a socket open under two descriptors counts once.
  return listening;
}

// The two sites are built once and shared by the suite's tests, while the programs are started by
// each test with settings of its own and killed after it. Rows stay in the databases from test to
// test, as nothing here clears them; the exact insert counts of the first test need a target that
// lacks all the source rows.
class MetricsEndToEnd : public ::testing::Test {
 protected:
  // An Interval of one second keeps passes coming quickly enough for the 30 second waits, and
  // makes "three Intervals" in the alert three seconds.
  static void SetUpTestSuite() {
    sites_ = new TwoSites(TwoSites::Options{.interval = 1});
    sites_->source().superuserExec("wiki", kSourceRows);
  }
  static void TearDownTestSuite() {
    delete sites_;
    sites_ = nullptr;
  }
  // Runs after a failed ASSERT too, so no program of one test is left to hold ports or write rows
  // during the next. The settings are emptied as well, or the next start would take over this
  // test's metrics addresses.
  void TearDown() override {
    sites_->killClient();
    sites_->killServer();
    sites_->setExtraSettings("", "");
  }

  // Static because the suite's set-up runs before any test object exists.
  static TwoSites* sites_;
};
TwoSites* MetricsEndToEnd::sites_ = nullptr;

// Follows one pair of programs through their life as Prometheus sees it: first passes, a new
// record, a server that hangs, a server that is gone. The steps build on each other's counts, so
// their order matters.
TEST_F(MetricsEndToEnd, PrometheusScrapesBothAndSeesPassesRunAndTheTargetFallBehind) {
  const int serverMetrics = repl::testing::freeLoopbackPort();
  const int clientMetrics = repl::testing::freeLoopbackPort();
  // The server's settings come first, the client's second. One address is numeric and the other a
  // host name, so both forms are tried.
  sites_->setExtraSettings(metricsAddress("127.0.0.1", serverMetrics),
                           metricsAddress("localhost", clientMetrics));
  std::string why;
  ASSERT_TRUE(sites_->startServer(&why)) << why;
  sites_->startClient();
  PrometheusServer prometheus({{"server", serverMetrics}, {"client", clientMetrics}});

  // A query without a value gives -1. The counts asked for here can't be negative, so -1 tells a
  // series that doesn't exist from one that stands at 0; some checks below expect exactly that.
  auto valueOf = [&](const std::string& expression) {
    return prometheus.value(expression).value_or(-1);
  };
  // Prometheus sets up to 1 for a target whose last scrape worked, so the sum is 2 once both
  // programs answer.
  ASSERT_TRUE(eventually([&] { return valueOf("sum(up)") == 2; }, 30s))
      << "both targets up; prometheus said: " << prometheus.stderrText();

  // Passes run and succeed, and the counts move from scrape to scrape.
  const std::string passes = "replication_client_passes_total{outcome=\"succeeded\"}";
  // Two passes at least, so that one with full lists and one reading since the last positions are
  // both behind us.
  ASSERT_TRUE(eventually([&] { return valueOf(passes) >= 2; }, 30s)) << valueOf(passes);
  // Taken before the list count: a pass that ends between the two queries adds to the lists alone,
  // and the lower bound of seven lists a pass still holds.
  const double passesBefore = valueOf(passes);
  // The lists come over the extension the server offers: the first pass
  // reads them in full, the next ones since the last positions.
  const std::string lists = "sum(replication_server_list_answers_total)";
  const double listsBefore = valueOf(lists);
  EXPECT_GE(listsBefore, 7 * passesBefore) << "every pass asks for the seven lists";
  EXPECT_TRUE(eventually([&] { return valueOf(passes) >= passesBefore + 2; }, 30s));
  // Two more passes with seven lists each make 14 more answers.
  EXPECT_TRUE(eventually([&] { return valueOf(lists) >= listsBefore + 14; }, 30s));
  // A sum over no series has no value, hence -1: the plain list route was not counted even once.
  EXPECT_EQ(valueOf("sum(replication_server_requests_total{route=\"list\"})"), -1);
  EXPECT_EQ(valueOf("replication_client_list_passes_total{lists=\"full\"}"), 1);
  // The waits above make it four successful passes or more, one of them full, so two is a cautious
  // lower bound.
  EXPECT_GE(valueOf("replication_client_list_passes_total{lists=\"incremental\"}"), 2);
  EXPECT_EQ(valueOf("replication_client_lists_refused_total"), 0);
  EXPECT_GT(valueOf("replication_client_list_received_bytes_total"), 0);

  // What the first pass inserted, by kind, and the item requests it made.
  EXPECT_EQ(valueOf("replication_client_records_inserted_total{kind=\"wikis\"}"), 2);
  EXPECT_EQ(valueOf("replication_client_records_inserted_total{kind=\"pages\"}"), 1);
  // Here 0 and not -1: the series of a kind is served even when nothing of that kind was inserted.
  EXPECT_EQ(valueOf("replication_client_records_inserted_total{kind=\"locks\"}"), 0);
  // Two wikis and one page. Later passes find them held and add nothing, so the sum stays at 3
  // however many passes have run.
  EXPECT_EQ(valueOf("sum(replication_client_records_missing_total)"), 3);
  EXPECT_EQ(valueOf("sum(replication_client_records_fetched_total)"), 3);
  // The three came in batches over the extension the server offers: no item
  // route was asked.
  EXPECT_EQ(valueOf("replication_client_protocol_extensions_in_use"), 1);
  EXPECT_EQ(valueOf("sum(replication_server_requests_total{route=\"item\"})"), -1);
  EXPECT_GE(valueOf("sum(replication_server_requests_total{route=\"extension\",status=\"200\"})"),
            2);
  EXPECT_GE(valueOf("replication_server_request_duration_seconds_count{route=\"extension\"}"), 2);
  EXPECT_GT(valueOf("replication_client_received_bytes_total"), 0);
  EXPECT_GT(valueOf("sum(replication_server_sent_bytes_total)"), 0);
  EXPECT_EQ(valueOf("replication_client_interval_seconds"), 1);

  // A new record at the source arrives and is counted.
  sites_->source().superuserExec(
      "wiki",
      "INSERT INTO wikis (wiki_id, title, modified) VALUES "
      "('2d8b0e4a-3f5c-4e7d-9a91-2c3d4e5f6071', 'Three', '2016-01-01 00:00:00')");
  // Exactly 3, from 2 before: a pass that inserted the earlier wikis again would carry the count
  // past it.
  EXPECT_TRUE(eventually(
      [&] { return valueOf("replication_client_records_inserted_total{kind=\"wikis\"}") == 3; },
      30s));

  // The alert on a target that falls behind: quiet while passes succeed...
  const std::string behind =
      "time() - replication_client_last_success_timestamp_seconds > 3 * "
      "replication_client_interval_seconds";
  // A PromQL comparison works as a filter: it keeps the series for which it holds. An empty result
  // is therefore a quiet alert, and one series a firing one.
  std::optional<std::vector<PrometheusServer::Series>> firing = prometheus.query(behind, &why);
  ASSERT_TRUE(firing) << why;
  EXPECT_TRUE(firing->empty());
  // ...and firing once a pass has hung (on a server that stopped answering)
  // for more than three Intervals, while the client itself is still scraped.
  sites_->server()->signal(SIGSTOP);
  // A stopped process keeps its sockets open, so the client's requests are left without an answer
  // instead of being refused, and the pass hangs where it would otherwise fail.
  EXPECT_TRUE(eventually(
      [&] {
        firing = prometheus.query(behind);
        // The query may fail and may give nothing, so both are ruled out before the first series
        // is looked at.
        return firing && firing->size() == 1 && firing->front().labels["job"] == "client";
      },
      30s));
  // The hung pass has neither succeeded nor failed. Without this check a run of failing passes
  // could pass for a hanging one, since the alert fires for both.
  EXPECT_EQ(valueOf("replication_client_pass_in_progress"), 1);
  // The stopped server can't answer its scrape either, while the client's endpoint still does.
  EXPECT_EQ(valueOf("up{job=\"server\"}"), 0);
  sites_->server()->signal(SIGCONT);

  // A pass that fails counts under its failure's label.
  sites_->killServer();
  // The two literals join into the one label "syncItems Get". At least 1, since a new pass starts
  // every second and may fail in the same way before the scrape.
  EXPECT_TRUE(eventually(
      [&] {
        return valueOf(
                   "replication_client_passes_total{outcome=\"failed\",failure=\"syncItems "
                   "Get\"}") >= 1;
      },
      30s));
}

// Checks the text itself, where the test before reads it through Prometheus. The server gets an
// IPv6 address and the client an IPv4 one, so both families are listened on.
TEST_F(MetricsEndToEnd, BothServeTextThatPromtoolPasses) {
  const int serverMetrics = repl::testing::freeLoopbackPort();
  const int clientMetrics = repl::testing::freeLoopbackPort();
  sites_->setExtraSettings(metricsAddress("[::1]", serverMetrics),
                           metricsAddress("127.0.0.1", clientMetrics));
  std::string why;
  ASSERT_TRUE(sites_->startServer(&why)) << why;
  sites_->startClient();
  // Waits until the source's rows have reached the target, so that the text is read from programs
  // that have done some work.
  ASSERT_TRUE(eventually([&] { return sites_->tablesMatch(); }, 30s)) << sites_->tableDifferences();

  // The server's endpoint is on ::1 only.
  EXPECT_FALSE(repl::testing::plainGet(serverMetrics, "/metrics"));
  // The host is written without brackets here, unlike in the setting, because it is handed over
  // apart from the port.
  struct Program {
    const char* name;
    std::string host;
    int port;
    std::vector<std::string> families;
  };
  const std::vector<Program> programs = {
      {"server",
       "::1",
       serverMetrics,
       {"replication_server_requests_total", "replication_server_request_duration_seconds",
        "replication_server_sent_bytes_total", "replication_server_peers_refused_total",
        "replication_server_tls_handshakes_failed_total",
        "replication_server_configuration_reads_total", "replication_server_source_connections",
        "replication_server_source_connections_made_total"}},
      {"client",
       "127.0.0.1",
       clientMetrics,
       {"replication_client_passes_total", "replication_client_last_success_timestamp_seconds",
        "replication_client_records_listed_total", "replication_client_pass_duration_seconds",
        "replication_client_protocol_extensions_in_use"}},
  };
  for (const Program& program : programs) {
    std::optional<PlainAnswer> answer =
        repl::testing::plainGet(program.port, "/metrics", program.host);
    ASSERT_TRUE(answer) << program.name;
    EXPECT_EQ(answer->status, 200u);
    // The content type of version 0.0.4 of Prometheus's text format.
    EXPECT_EQ(answer->contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const std::string& family : program.families) {
      // The space after the name makes it match whole: without it,
      // replication_server_source_connections would also be found in the heading of
      // replication_server_source_connections_made_total.
      EXPECT_NE(answer->body.find("# TYPE " + family + " "), std::string::npos) << family;
    }
    repl::testing::CommandOutcome checked = repl::testing::checkMetrics(answer->body);
    EXPECT_EQ(checked.status, 0) << program.name << ": " << checked.output << answer->body;
    // Another path on the same port is answered with 404, so the endpoint gives its metrics under
    // /metrics and not everywhere.
    std::optional<PlainAnswer> other = repl::testing::plainGet(program.port, "/", program.host);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404u);
  }
}

TEST_F(MetricsEndToEnd, WithoutMetricsAddressNothingMoreListens) {
  // A setting left out and an empty one must both mean that no metrics are served.
  for (const std::string& extra : {std::string(), std::string(",\"MetricsAddress\":\"\"")}) {
    sites_->setExtraSettings(extra, extra);
    std::string why;
    ASSERT_TRUE(sites_->startServer(&why)) << why;
    sites_->startClient();
    // A whole pass has run.
    ASSERT_TRUE(eventually([&] { return sites_->tablesMatch(); }, 30s))
        << sites_->tableDifferences();
    // One listening socket is the service address; a metrics endpoint would make it two.
    EXPECT_TRUE(eventually([&] { return listeningSockets(sites_->server()->pid()) == 1; }, 5s))
        << "the server listens on its service address alone (" << extra << ")";
    // The client makes connections and accepts none, so without an endpoint it has no listening
    // socket at all.
    EXPECT_EQ(listeningSockets(sites_->client()->pid()), 0) << extra;
    // Both end here, inside the loop, so that the next round's programs start with the next
    // round's settings.
    sites_->killClient();
    sites_->killServer();
  }
}

// Two ways to fail are tried: an address in use, for both programs, and an address that can't be
// read, for the client.
TEST_F(MetricsEndToEnd, AMetricsAddressThatCannotBeHadEndsEitherProgramWithStatus2) {
  // Something else holds the port.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // The port stays 0, which lets the kernel pick a free one at bind; getsockname then tells which.
  // The socket is held open until the end, so the port stays taken.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string expected =
      "MetricsListen: listen tcp " + taken + ": bind: Address already in use";

  sites_->setExtraSettings(",\"MetricsAddress\":\"" + taken + "\"",
                           ",\"MetricsAddress\":\"" + taken + "\"");
  // The result is left unused, as this start is meant to fail; the exit status below is what
  // counts.
  sites_->startServer();
  // Ends the test if the server hasn't exited with 2, since its error text is read right after.
  ASSERT_EQ(sites_->server()->waitExit(10s), 2);
  EXPECT_NE(sites_->server()->stderrText().find(expected), std::string::npos)
      << sites_->server()->stderrText();
  if (sites_->reportsCaptured()) {
    // Exactly one report: the failure must be neither lost nor logged twice.
    EXPECT_TRUE(eventually(
        [&] { return repl::testing::countStarting(sites_->serverReports(), expected) == 1; }, 5s));
  }
  sites_->startClient();
  // The client's main prints the failure of its start-up and returns 2 before its schedule thread
  // is made, so no pass runs.
  ASSERT_EQ(sites_->client()->waitExit(10s), 2);
  EXPECT_NE(sites_->client()->stderrText().find(expected), std::string::npos)
      << sites_->client()->stderrText();

  // Without a colon there is no port to listen on, so this fails on the text of the address,
  // whatever ports are free.
  sites_->setExtraSettings(",\"MetricsAddress\":\"no port\"", ",\"MetricsAddress\":\"no port\"");
  sites_->startClient();
  ASSERT_EQ(sites_->client()->waitExit(10s), 2);
  EXPECT_NE(sites_->client()->stderrText().find("MetricsListen: listen tcp no port: missing port"),
            std::string::npos)
      << sites_->client()->stderrText();
  ::close(held);
}

}  // namespace
}  // namespace repl::client
