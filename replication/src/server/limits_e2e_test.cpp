// The real `server` against clients that misbehave, or are merely many, each
// shown harmless with a real cluster: streamed lists that their clients
// don't read hold neither workers nor source connections, and past the
// bound on streams more are refused with 503 while every other route
// answers at once; a list read at 2 KiB/s holds no transaction, so VACUUM
// removes rows that died after it was read; answers that aren't taken in
// time are cut; connections idle past the limit, or beyond the cap, are
// closed while a new client is served; and requests wait for one of the few
// source connections rather than opening more.
// The limits are set short here; each case starts a server of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pg_cluster.h"
#include "testsupport/plain_http.h"
#include "testsupport/ports.h"
#include "testsupport/sql_session.h"
#include "testsupport/test_server.h"
#include "testsupport/two_sites.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using repl::testing::eventually;
using repl::testing::PgCluster;
using repl::testing::SqlSession;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::RawTlsConnection;
using testing::RequestLimits;
using testing::TestServer;

// A server built with a sanitizer does the same work several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif

constexpr int kPages = 100000;  // a list of about 11 MB, more than the kernels hold
// A receive buffer that lets a client's kernel take little of an answer.
constexpr int kStalledWindow = 4096;

std::string request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A sample's value on the metrics endpoint ("name" or "name{labels}");
// nothing when it isn't there.
std::optional<double> metric(int port, const std::string& sample) {
  std::optional<repl::testing::PlainAnswer> answer = repl::testing::plainGet(port, "/metrics");
  if (!answer) return std::nullopt;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

bool metricReaches(int port, const std::string& sample, double value,
                   std::chrono::milliseconds limit = 10s) {
  return eventually([&] { return metric(port, sample).value_or(-1) >= value; }, limit);
}

class ServerLimitsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    cluster_ = repl::testing::startWikiCluster({}, "replica", "secret").release();
    cluster_->superuserExec("wiki",
                            "insert into pages (page_id, wiki_id, modified) "
                            "select md5(i::text)::uuid, md5((i % 100)::text)::uuid, "
                            "'2014-03-07 09:05:02'::timestamp + i * interval '1 second' "
                            "from generate_series(1, " +
                                std::to_string(kPages) + ") i");
    cluster_->superuserExec("wiki", R"sql(
      create extension pageinspect;
      insert into wikis (wiki_id, title, modified)
        select md5(i::text)::uuid, 'wiki ' || i, '2014-03-07 09:05:02' from generate_series(1, 10) i;
      insert into attachments (attachment_id, wiki_id, attachment, modified)
        select md5(i::text)::uuid, md5('w')::uuid, convert_to(repeat(chr(65 + i), 1048576), 'UTF8'),
               '2014-03-07 09:05:02' from generate_series(1, 24) i;
      create table scratch (i integer);
      alter table scratch set (autovacuum_enabled = false);
    )sql");
  }
  static void TearDownTestSuite() { delete cluster_; }

  // A server with `settings` (",\"Name\":value...") and its metrics served.
  void startServer(const std::string& settings) {
    metricsPort_ = repl::testing::freeLoopbackPort();
    server_ = std::make_unique<TestServer>(TestServer::Options{
        .environment = cluster_->environment(),
        .settings =
            settings + ",\"MetricsAddress\":\"127.0.0.1:" + std::to_string(metricsPort_) + "\""});
  }

  // The server's role's sessions now: how many, and how many hold a
  // transaction or a snapshot open.
  struct Sessions {
    int open = 0;
    int inTransaction = 0;
  };
  static Sessions serverSessions() {
    repl::testing::Rows rows = cluster_->superuserExec(
        "postgres",
        "select count(*), count(*) filter (where xact_start is not null or backend_xmin is not "
        "null) from pg_stat_activity where usename = 'replica'");
    return Sessions{std::stoi(*rows[0][0]), std::stoi(*rows[0][1])};
  }

  // Requests of every other kind than a streamed list, each answered 200
  // within a second.
  void expectOtherRoutesServedAtOnce(const std::string& when) {
    HttpsClient https = server_->client(RequestLimits{.totalSeconds = 8, .connectSeconds = 8});
    const std::string item = "/repl/wiki/" + wikiId(1) + "/2014-03-07T09:05:02Z";
    struct Route {
      std::string what;
      std::function<HttpAnswer()> ask;
    };
    for (const Route& route : std::vector<Route>{
             {"liveness", [&] { return https.get("/"); }},
             {"a list", [&] { return https.get("/repl/wikis"); }},
             {"an item", [&] { return https.get(item); }},
             {"discovery", [&] { return https.get("/repl/v2/extensions"); }},
             {"a batch",
              [&] {
                return https.post(
                    "/repl/v2/items/wiki",
                    "[{\"Wiki_id\":\"" + wikiId(2) + "\",\"Modified\":\"2014-03-07T09:05:02Z\"}]");
              }},
         }) {
      const auto sent = Clock::now();
      HttpAnswer answer = route.ask();
      EXPECT_EQ(answer.status, 200)
          << when << ", " << route.what << ": " << curl_easy_strerror(answer.code);
      EXPECT_LT(Clock::now() - sent, 1s * kSlowdown) << when << ", " << route.what;
    }
  }

  // An authenticated connection made by hand; `window` as for
  // PlainConnection.
  std::unique_ptr<RawTlsConnection> raw(int window = 0) const {
    return std::make_unique<RawTlsConnection>(server_->port(), server_->serverAuthorityFile(),
                                              server_->clientCertificateFile(),
                                              server_->clientKeyFile(), "", window);
  }

  static std::string wikiId(int i) {
    return *cluster_->superuserExec("wiki",
                                    "select md5('" + std::to_string(i) + "')::uuid::text")[0][0];
  }

  static inline PgCluster* cluster_ = nullptr;
  std::unique_ptr<TestServer> server_;
  int metricsPort_ = 0;
};

TEST_F(ServerLimitsEndToEnd, StalledStreamsPastTheBoundAreRefusedWhileEveryOtherRouteAnswers) {
  startServer(",\"MaxStreams\":3");
  const std::string base = server_->client().get("/repl/pages").body;
  ASSERT_GT(base.size(), 10u << 20);

  // The bound's worth of lists whose clients take nothing.
  std::vector<std::unique_ptr<RawTlsConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(raw(kStalledWindow));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send(request("/repl/v2/lists/page")));
  }
  ASSERT_TRUE(metricReaches(metricsPort_, "replication_server_streams", 3));
  // Their lists were read whole into the spools: no transaction waits on them.
  EXPECT_TRUE(eventually([] { return serverSessions().inTransaction == 0; }, 5s));

  // More lists are refused at once, whatever the coding asked for.
  HttpsClient https = server_->client();
  for (const char* coding : {"", "Accept-Encoding: zstd"}) {
    const auto sent = Clock::now();
    HttpAnswer refused = https.get("/repl/v2/lists/page", {coding});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_LT(Clock::now() - sent, 1s * kSlowdown);
  }
  expectOtherRoutesServedAtOnce("beside the stalled lists");
  EXPECT_EQ(metric(metricsPort_, "replication_server_streams_refused_total{reason=\"streams\"}"),
            2);
  EXPECT_GT(metric(metricsPort_, "replication_server_spool_bytes{place=\"memory\"}").value_or(0) +
                metric(metricsPort_, "replication_server_spool_bytes{place=\"file\"}").value_or(0),
            0);

  // Once their clients go, the slots are free and a list is served whole.
  stalled.clear();
  ASSERT_TRUE(
      eventually([&] { return metric(metricsPort_, "replication_server_streams") == 0; }, 10s));
  HttpAnswer list = https.get("/repl/v2/lists/page");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body == base) << "the streamed list differs from the base list";
  EXPECT_EQ(metric(metricsPort_, "replication_server_spool_bytes{place=\"file\"}"), 0);
}

TEST_F(ServerLimitsEndToEnd, ASlowReaderHoldsNoTransactionAndVacuumRemovesRowsDeadSinceTheRead) {
  // Most of the list goes to the spool's file.
  startServer(",\"SpoolMemoryBytes\":262144");
  std::atomic<bool> reading{true};
  std::atomic<bool> hurry{false};
  std::atomic<long> taken{0};
  std::thread reader([&] {
    // 1 KiB every half second, until the case is done with it.
    HttpsClient slow = server_->client(RequestLimits{.totalSeconds = 30 * kSlowdown});
    slow.getInPieces("/repl/v2/lists/page", 1024, [&](const std::string& body) {
      taken = static_cast<long>(body.size());
      if (!hurry) std::this_thread::sleep_for(500ms);
    });
    reading = false;
  });
  struct Join {
    std::thread& thread;
    std::atomic<bool>& hurry;
    ~Join() {
      hurry = true;
      thread.join();
    }
  } join{reader, hurry};

  ASSERT_TRUE(eventually([&] { return taken > 0; }, 5s));
  // Within a few seconds of the first bytes the list's read is over: the
  // server's role holds no transaction and no snapshot.
  EXPECT_TRUE(eventually([] { return serverSessions().inTransaction == 0; }, 3s * kSlowdown));
  EXPECT_GT(metric(metricsPort_, "replication_server_spool_bytes{place=\"file\"}").value_or(0), 0);

  // Rows that die now are removed by VACUUM while the reader still reads.
  cluster_->superuserExec("wiki",
                          "truncate scratch; insert into scratch values (0); "
                          "insert into scratch select generate_series(1, 1000); "
                          "delete from scratch where i > 0");
  cluster_->superuserExec("wiki", "vacuum scratch");
  const repl::testing::Rows left =
      cluster_->superuserExec("wiki",
                              "select count(*) from heap_page_items(get_raw_page('scratch', 0)) "
                              "where lp_flags = 1 and t_xmax <> '0'");
  EXPECT_EQ(*left[0][0], "0") << "dead rows VACUUM could not remove";
  EXPECT_TRUE(reading) << "the list was read whole before the check: it shows nothing";
  EXPECT_LT(taken, 64 << 10);
}

TEST_F(ServerLimitsEndToEnd, AnswersNotTakenInTimeAreCutWithEachRouteCounted) {
  // Every answer within a second and its bytes at 4 MiB/s.
  startServer(",\"AnswerGraceSeconds\":1,\"AnswerMinimumRate\":4194304");
  std::string batch = "[";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) batch += ",";
    batch += "{\"Attachment_id\":\"" +
             *cluster_->superuserExec("wiki",
                                      "select md5('" + std::to_string(i) + "')::uuid::text")[0][0] +
             "\",\"Wiki_id\":\"" +
             *cluster_->superuserExec("wiki", "select md5('w')::uuid::text")[0][0] +
             "\",\"Modified\":\"2014-03-07T09:05:02Z\"}";
  }
  batch += "]";
  struct Case {
    std::string what, request;
    std::string route;  // its label in the count
  };
  const std::vector<Case> cases{
      {"a base list", request("/repl/pages"), "list"},
      {"a streamed list", request("/repl/v2/lists/page"), "extension"},
      {"a batch of large items",
       "POST /repl/v2/items/attachment HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(batch.size()) + "\r\n\r\n" + batch,
       "extension"},
  };
  std::vector<std::unique_ptr<RawTlsConnection>> unread;
  const auto sent = Clock::now();
  for (const Case& c : cases) {
    unread.push_back(raw(kStalledWindow));
    ASSERT_TRUE(unread.back()->connected());
    ASSERT_TRUE(unread.back()->send(c.request));
  }
  // About 11 MB, 11 MB and 16 MiB: cut at about 4 s, 4 s and 5 s. Only
  // then does the client read: what the kernels held, and the close.
  std::this_thread::sleep_until(sent + 7s * kSlowdown);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string received;
    EXPECT_TRUE(unread[i]->closedWithin(5s, received));
    EXPECT_LT(received.size(), 10u << 20);
  }
  EXPECT_EQ(metric(metricsPort_, "replication_server_answers_cut_total{route=\"list\"}"), 1);
  EXPECT_EQ(metric(metricsPort_, "replication_server_answers_cut_total{route=\"extension\"}"), 2);
  // A client that takes its answers is served as before.
  HttpsClient https = server_->client();
  EXPECT_EQ(https.get("/repl/pages").body.size(), server_->client().get("/repl/pages").body.size());
  EXPECT_EQ(metric(metricsPort_, "replication_server_answers_cut_total{route=\"list\"}"), 1);
}

TEST_F(ServerLimitsEndToEnd, IdleConnectionsAreClosedAndPastTheCapTheLongestIdleGo) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 1200u) << "this test holds 1,000 connections";
  startServer(",\"MaxConnections\":100,\"IdleConnectionSeconds\":3");

  // A thousand authenticated connections that make no request.
  std::vector<std::unique_ptr<RawTlsConnection>> crowd;
  for (int i = 0; i < 1000; ++i) {
    crowd.push_back(raw());
    ASSERT_TRUE(crowd.back()->connected()) << "connection " << i;
  }
  EXPECT_LE(metric(metricsPort_, "replication_server_connections").value_or(1e9), 100);
  expectOtherRoutesServedAtOnce("beside a crowd past the cap");
  // The oldest went first; the newest are still open.
  std::string received;
  int open = 0;
  for (int i = 0; i < 800; ++i) open += crowd[i]->closedWithin(20ms, received) ? 0 : 1;
  EXPECT_EQ(open, 0);
  EXPECT_FALSE(crowd.back()->closedWithin(20ms, received));
  EXPECT_GE(metric(metricsPort_, "replication_server_connections_closed_total{reason=\"cap\"}"),
            900);

  // A client that makes a request every second keeps its connection; the
  // crowd, idle, is closed after 3 s.
  RawTlsConnection busy = server_->rawConnection();
  ASSERT_TRUE(busy.connected());
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    ASSERT_TRUE(busy.send(request("/")));
    ASSERT_THAT(busy.readResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(1s);
  }
  open = 0;
  for (auto& connection : crowd) open += connection->closedWithin(20ms, received) ? 0 : 1;
  EXPECT_EQ(open, 0);
  EXPECT_EQ(received, "");
  EXPECT_GE(metric(metricsPort_, "replication_server_connections_closed_total{reason=\"idle\"}"),
            90);
  EXPECT_TRUE(server_->process().running()) << server_->process().stderrText();
}

TEST_F(ServerLimitsEndToEnd, RequestsWaitForOneOfTheSourceConnectionsAndGiveUpInTime) {
  startServer(",\"SourceConnections\":2,\"SourceWaitSeconds\":3");
  // Item requests wait on a lock, each holding its source connection.
  auto askWhileLocked = [&](std::chrono::milliseconds held) {
    SqlSession lock(*cluster_, "wiki");
    lock.exec("begin; lock table wikis in access exclusive mode");
    std::vector<std::thread> askers;
    std::vector<long> statuses(5, 0);
    for (int i = 0; i < 5; ++i) {
      askers.emplace_back([&, i] {
        HttpsClient https = server_->client();
        statuses[i] = https.get("/repl/wiki/" + wikiId(i + 1) + "/2014-03-07T09:05:02Z").status;
      });
    }
    std::this_thread::sleep_for(held / 2);
    EXPECT_EQ(serverSessions().open, 2);
    std::this_thread::sleep_for(held / 2);
    EXPECT_LE(serverSessions().open, 2);
    lock.exec("commit");
    for (std::thread& asker : askers) asker.join();
    return statuses;
  };
  // Held for a second: every request waits, and is answered.
  EXPECT_THAT(askWhileLocked(1500ms), ::testing::Each(200));
  EXPECT_GE(
      metric(metricsPort_, "replication_server_source_connection_waits_total{outcome=\"leased\"}"),
      3);
  // Held longer than a request waits: those that found none give up.
  std::vector<long> statuses = askWhileLocked(5s);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 500), 3);
  EXPECT_EQ(
      metric(metricsPort_, "replication_server_source_connection_waits_total{outcome=\"gave_up\"}"),
      3);
}

}  // namespace
}  // namespace repl::server
