// Faults, end to end: the real `server` and `client` over a source and a
// target cluster large enough that a pass lasts a while, with a database, the
// server or the client taken away in the middle of a pass and brought back.
// Each case ends with every table of the target holding exactly the rows of
// the source. Then peers that misbehave: one that never answers, and a
// scripted HTTPS server that answers garbage, cut-off JSON, endless
// redirects and huge bodies; the client reports each under its label and
// schedules on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/pass.h"
#include "client/tls_material.h"
#include "client/transport.h"
#include "testsupport/test_tls_server.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::countStarting;
using repl::testing::eventually;
using repl::testing::Report;
using repl::testing::reportsOf;
using repl::testing::TwoSites;
using testing::answer;
using testing::Listener;
using testing::Request;
using testing::TlsServer;

// Offsets +01:00 in winter and +05:30 in summer.
const char* kTimezone = "<+01>-1<+0530>-5:30,M3.5.0,M10.5.0/3";

constexpr int kPages = 2000;

// Every kind, enough pages that a pass lasts a while, and user names full of
// what means something to SQL (never "/", which an item path can't carry).
std::string sourceSql() {
  return R"sql(
INSERT INTO wikis (wiki_id, title, create_user, modified)
  SELECT md5('w' || i)::uuid, 'Wiki ' || i, 'O''Brien', timestamp '2014-01-01' + i * interval '7 hours'
  FROM generate_series(1, 10) i;
INSERT INTO pages (page_id, wiki_id, path, title, create_user, stopinheritation, index, depth, modified)
  SELECT md5('p' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, '/p/' || i, 'Page "' || i || '"',
         'user; ' || i, i % 2 = 0, i, i % 7, timestamp '2015-01-01' + i * interval '3 hours 7.25 seconds'
  FROM generate_series(1, )sql" +
         std::to_string(kPages) + R"sql() i;
INSERT INTO contentfields (contentfield_id, wiki_id, content, modified, status)
  SELECT md5('c' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, repeat('text \ ''' || i, 20),
         timestamp '2016-01-01' + i * interval '5 hours', 's'
  FROM generate_series(1, 30) i;
INSERT INTO attachments (attachment_id, wiki_id, attachment, mime, filename, modified)
  SELECT md5('a' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, decode(repeat(md5('b' || i), 8), 'hex'),
         'application/octet-stream', 'f' || i || '.bin', timestamp '2017-01-01' + i * interval '11 hours'
  FROM generate_series(1, 20) i;
INSERT INTO activities (activity_id, timestamp, user_id, user_name, activity_type, target_id)
  SELECT md5('ac' || i)::uuid, timestamptz '2014-01-01 00:00:00+00' + i * interval '13 hours',
         'u' || i, '$1 ' || i, 'edit', md5('p' || i)
  FROM generate_series(1, 30) i;
INSERT INTO favoritewikis (username, wiki_id, modified, status)
  SELECT name || ' ' || i, md5('w' || (i % 10 + 1))::uuid,
         timestamptz '2014-01-01 00:00:00+00' + i * interval '17 hours 0.5 seconds', 'fav'
  FROM generate_series(1, 2) i,
       unnest(ARRAY['O''Brien', '''; DROP TABLE favoritewikis; --', 'a"b', 'back\slash',
                    '$1', '$2::text', 'semi;colon', '-- dash', ''' OR ''1''=''1', '50% off?#x',
                    'a b+c', 'J' || chr(252) || 'rgen']) AS name;
INSERT INTO locks (target_id, wiki_id, username, realname, modified)
  SELECT md5('p' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, '\\' || i, 'Real ''name''',
         timestamptz '2014-06-01 00:00:00+00' + i * interval '1 day'
  FROM generate_series(1, 20) i;
)sql";
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // A fault is placed while the pass still fetches items; batches fetch a
    // whole list ahead faster than a fault can be placed, so the mid-pass
    // faults run over the fourteen routes (batches meeting failures have
    // tests of their own). The silent peer is asked for the extensions too.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    sites_ = std::make_unique<TwoSites>(
        TwoSites::Options{.interval = 1,
                          .timezone = kTimezone,
                          .clientExtensions = test.rfind("PeerThatNeverAnswers", 0) == 0});
    sites_->source().superuserExec("wiki", sourceSql());
  }

  void TearDown() override { sites_.reset(); }

  int targetPages() {
    return std::stoi(*sites_->target().superuserExec("wiki", "SELECT count(*) FROM pages")[0][0]);
  }

  // Starts both programs and returns as soon as the first pass is busy with
  // the pages: at the first page that has arrived, or once it has reported a
  // tenth of them missing when reports are captured. Reports are sent behind
  // the inserts (by a thread of their own, slower under a sanitizer), so the
  // target is asked too.
  void startAndWaitForMidPass() {
    std::string why;
    ASSERT_TRUE(sites_->startServer(&why)) << why;
    sites_->startClient();
    const auto reportedATenth = [](const std::vector<Report>& reports) {
      return countStarting(reports, "Item common.Page : ") >= kPages / 10;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (targetPages() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (sites_->reportsCaptured() && sites_->waitForClientReports(reportedATenth, 5ms)) return;
      if (!sites_->reportsCaptured()) std::this_thread::sleep_for(5ms);
    }
  }

  // The fault came while pages were still missing.
  void expectMidPass(int pagesAtFault) {
    EXPECT_GT(pagesAtFault + (sites_->reportsCaptured() ? 1 : 0), 0);
    EXPECT_LT(pagesAtFault, kPages) << "the pass ended before the fault";
    std::cout << "[ FIGURES ] the fault came with " << pagesAtFault << " of " << kPages
              << " pages at the target\n";
  }

  // Waits for the first error report after the capture was cleared.
  std::string nextError(std::chrono::seconds limit) {
    std::string error;
    sites_->waitForClientReports(
        [&](const std::vector<Report>& reports) {
          for (const Report& r : reports) {
            if (r.message.rfind("Error: ", 0) == 0) {
              error = r.message;
              return true;
            }
          }
          return false;
        },
        limit);
    return error;
  }

  // Every table matches in the end; the programs are still running, and a
  // further whole pass fetches nothing and reports no failure.
  void expectEverythingArrivesAndAQuietPassFollows() {
    ASSERT_TRUE(eventually([&] { return sites_->tablesMatch(); }, 240s))
        << sites_->tableDifferences() << "client stderr: " << sites_->client()->stderrText();
    EXPECT_TRUE(sites_->client()->running());
    EXPECT_TRUE(sites_->server()->running());
    if (!sites_->reportsCaptured()) return;
    std::optional<std::vector<Report>> pass = sites_->nextWholePass(60s);
    ASSERT_TRUE(pass.has_value());
    const std::vector<Report>& whole = *pass;
    EXPECT_EQ(countStarting(whole, "Syncing "), 7);
    EXPECT_EQ(countStarting(whole, "Item "), 0);
    EXPECT_EQ(countStarting(whole, "Error: "), 0);
    EXPECT_TRUE(sites_->tablesMatch()) << sites_->tableDifferences();
  }

  std::unique_ptr<TwoSites> sites_;
};

TEST_F(FaultTest, TargetDatabaseStoppedMidPassAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForMidPass());
  const int pagesAtFault = targetPages();
  sites_->clearReports();
  sites_->target().stop();
  expectMidPass(pagesAtFault);
  if (sites_->reportsCaptured()) {
    const std::string error = nextError(60s);
    EXPECT_TRUE(error.rfind("Error: Queryx: ", 0) == 0 ||
                error.rfind("Error: execInsert: ", 0) == 0)
        << error;
    // Passes go on failing while the database is away.
    sites_->clearReports();
    ASSERT_TRUE(sites_->waitForClientReports(
        [](const std::vector<Report>& reports) { return countStarting(reports, "Error: ") >= 2; },
        30s));
    for (const Report& r : sites_->clientReports()) {
      if (r.message.rfind("Error: ", 0) == 0) {
        EXPECT_EQ(r.message.rfind("Error: Queryx: ", 0), 0u) << r.message;
      }
    }
  } else {
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(sites_->client()->running());
  sites_->target().restart();
  expectEverythingArrivesAndAQuietPassFollows();
}

TEST_F(FaultTest, ServerKilledMidPassAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForMidPass());
  sites_->clearReports();
  sites_->killServer();
  expectMidPass(targetPages());
  if (sites_->reportsCaptured()) {
    EXPECT_FALSE(nextError(60s).empty());
    // With nothing listening, a pass fails at its first request.
    sites_->clearReports();
    ASSERT_TRUE(sites_->waitForClientReports(
        [](const std::vector<Report>& reports) {
          return countStarting(reports, "Error: syncItems Get: ") >= 1;
        },
        30s));
  } else {
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(sites_->client()->running());
  std::string why;
  ASSERT_TRUE(sites_->startServer(&why)) << why;
  expectEverythingArrivesAndAQuietPassFollows();
}

TEST_F(FaultTest, SourceDatabaseStoppedMidPassAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForMidPass());
  sites_->clearReports();
  sites_->source().stop();
  expectMidPass(targetPages());
  if (sites_->reportsCaptured()) {
    // The server fails the requests with an empty body, which the client
    // can't decode.
    const std::string error = nextError(60s);
    EXPECT_TRUE(error.rfind("Error: fullItem Unmarshal: ", 0) == 0 ||
                error.rfind("Error: syncItems Unmarshal: ", 0) == 0)
        << error;
    std::vector<Report> server = sites_->serverReports();
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server[0].message.rfind("db.Query: ", 0), 0u) << server[0].message;
  } else {
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(sites_->server()->running());
  EXPECT_TRUE(sites_->client()->running());
  sites_->source().restart();
  expectEverythingArrivesAndAQuietPassFollows();
}

TEST_F(FaultTest, ClientKilledMidPassAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(startAndWaitForMidPass());
  sites_->killClient();
  expectMidPass(targetPages());
  sites_->clearReports();
  sites_->startClient();
  expectEverythingArrivesAndAQuietPassFollows();
  if (sites_->reportsCaptured()) {
    // Nothing is left of the killed pass: the restarted client's first pass
    // fetched exactly what was missing.
    EXPECT_EQ(countStarting(sites_->clientReports(), "Error: "), 0);
  }
}

// ---------------------------------------------------------------------------
// A peer that accepts connections and never answers. The client's limits (30 s
// to connect and complete the handshake, 120 s without data) end the request;
// end to end the first is waited out, and the pass itself is run in process
// with shortened limits for both.

TEST_F(FaultTest, PeerThatNeverAnswersEndsThePassAndTheScheduleGoesOn) {
  if (!sites_->reportsCaptured()) GTEST_SKIP() << "needs the client's reports";
  Listener silent;  // accepts (in the kernel's backlog) and never speaks
  sites_->startClient("127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(sites_->waitForClientReports(
      [](const std::vector<Report>& reports) { return countStarting(reports, "Error: ") >= 1; },
      60s));
  std::vector<Report> reports = sites_->clientReports();
  std::string error;
  for (const Report& r : reports) {
    if (error.empty() && r.message.rfind("Error: ", 0) == 0) error = r.message;
  }
  EXPECT_EQ(error.rfind("Error: syncItems Get: Get \"https://127.0.0.1:", 0), 0u) << error;
  // The tick that fell during the long pass starts the next one at once.
  ASSERT_TRUE(sites_->waitForClientReports(
      [](const std::vector<Report>& all) {
        int seenError = 0;
        for (const Report& r : all) {
          if (r.message.rfind("Error: ", 0) == 0) seenError = 1;
          if (seenError && r.message == "Syncing wikis...") return true;
        }
        return false;
      },
      10s));
  EXPECT_TRUE(sites_->client()->running());
}

class SilentPeerPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    dir_ = std::make_unique<repl::testing::TempDir>("silent-peer");
    repl::testing::TestPki pki(dir_->path().string());
    root_ = pki.issueRoot("root", {.commonName = "Silent Root", .isCa = true});
    server_ = pki.issue({.commonName = "server",
                         .usages = {repl::testing::CertSpec::kServerAuth},
                         .ipAddresses = {"127.0.0.1"}},
                        root_);
    client_ = pki.issue(
        {.commonName = "replica-client", .usages = {repl::testing::CertSpec::kClientAuth}}, root_);
  }

  // One pass over a transport with short limits; its reports.
  std::vector<Report> passAgainst(int port) {
    Transport::Limits limits;
    limits.connectTimeout = 2s;
    limits.idleTimeout = 2s;
    std::unique_ptr<Transport> transport =
        Transport::create(TlsSettings{loadX509KeyPair(client_.certPath, client_.keyPath).value(),
                                      certPoolFromPem(readWholeFile(root_.certPath).value())},
                          limits)
            .value();
    ServiceConfiguration settings;
    settings.ServiceAddress = "127.0.0.1:" + std::to_string(port);
    repl::testing::SyslogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    syncAll(*transport, settings, ReportSink{{capture.path()}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::vector<std::string> datagrams =
        capture.waitFor([](const std::vector<std::string>& all) { return all.size() >= 2; }, 5s);
    return reportsOf(datagrams, "SyncClient");
  }

  std::unique_ptr<repl::testing::TempDir> dir_;
  repl::testing::Issued root_, server_, client_;
};

TEST_F(SilentPeerPassTest, NoHandshakeAndNoAnswerEachEndThePassUnderSyncItemsGet) {
  Listener noHandshake;
  std::vector<Report> reports = passAgainst(noHandshake.port());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "Syncing wikis...");
  EXPECT_EQ(reports[1].message.rfind("Error: syncItems Get: Get \"https://", 0), 0u)
      << reports[1].message;

  // The handshake completes and the request is read, but no answer comes.
  std::atomic<bool> release{false};
  {
    TlsServer mute(server_, {}, [&](const Request&) {
      for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(100ms);
      return std::string();
    });
    reports = passAgainst(mute.port());
    release = true;
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].message.rfind("Error: syncItems Get: Get \"https://", 0), 0u)
      << reports[1].message;
}

// ---------------------------------------------------------------------------
// The real client against a scripted HTTPS server that misbehaves in turn.

const std::string kWikiId = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
const std::string kWikiList =
    R"([{"Wiki_id":")" + kWikiId + R"(","Modified":"2014-03-07T08:05:02Z"}])";

class ScriptedServerTest : public ::testing::Test {
 protected:
  enum class Script {
    kHealthy,
    kNotHttp,
    kGarbageList,
    kTruncatedList,
    kTruncatedItem,
    kEndlessRedirects,
    kHugeList,
    kHugeItem,
    kShortBody,
  };

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    sites_ = std::make_unique<TwoSites>(TwoSites::Options{.interval = 1});
    huge_ = std::string(64 << 20, ' ');
    server_ = std::make_unique<TlsServer>(sites_->serverCertificate(), std::vector<X509*>{},
                                          [this](const Request& r) { return respond(r); });
  }
  void TearDown() override {
    sites_->killClient();
    server_.reset();
    sites_.reset();
  }

  std::string respond(const Request& request) {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = script_;
    }
    const std::string& path = request.path;
    const bool wikiList = path == "/repl/wikis";
    const bool wikiItem = path.rfind("/repl/wiki/", 0) == 0;
    switch (script) {
      case Script::kHealthy:
        break;
      case Script::kNotHttp:
        if (wikiList) return "\x01\x02 this is not HTTP at all\r\n\r\n";
        break;
      case Script::kGarbageList:
        if (wikiList) return answer("200 OK", "<html>\xff\xfe garbage</html>");
        break;
      case Script::kTruncatedList:
        if (wikiList) return answer("200 OK", R"([{"Wiki_id":")" + kWikiId + R"(","Modi)");
        break;
      case Script::kTruncatedItem:
        if (wikiList) return answer("200 OK", kWikiList);
        if (wikiItem) return answer("200 OK", R"({"Wiki_id":")" + kWikiId + R"(","Title":"cut)");
        break;
      case Script::kEndlessRedirects:
        if (wikiList || path.rfind("/hop/", 0) == 0) {
          const int hop = wikiList ? 0 : std::stoi(path.substr(5));
          return answer("302 Found", "", "Location: /hop/" + std::to_string(hop + 1) + "\r\n");
        }
        break;
      case Script::kHugeList:
        if (wikiList) return answer("200 OK", "[" + huge_ + "x");
        break;
      case Script::kHugeItem:
        if (wikiList) return answer("200 OK", kWikiList);
        if (wikiItem) return answer("200 OK", R"({"Title":")" + huge_);
        break;
      case Script::kShortBody:
        if (wikiList) {
          return "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n[{}";
        }
        break;
    }
    return answer("200 OK", "[]");
  }

  void play(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
  }

  // The first error of a pass that started after the script changed. The
  // first pass whose start is seen after the change may have started just
  // before it (passes can follow each other at once, and a report takes a
  // moment to arrive), so it is the one after that.
  std::string errorOfTheNextPass() {
    sites_->clearReports();
    std::string error;
    sites_->waitForClientReports(
        [&](const std::vector<Report>& reports) {
          int started = 0;
          for (const Report& r : reports) {
            if (r.message == "Syncing wikis...") ++started;
            if (started >= 2 && r.message.rfind("Error: ", 0) == 0) {
              error = r.message;
              return true;
            }
          }
          return false;
        },
        30s);
    return error;
  }

  std::unique_ptr<TwoSites> sites_;
  std::string huge_;
  std::mutex mutex_;
  Script script_ = Script::kHealthy;
  std::unique_ptr<TlsServer> server_;
};

TEST_F(ScriptedServerTest, EveryBrokenAnswerEndsThePassUnderItsLabelAndTheClientSurvives) {
  if (!sites_->reportsCaptured()) GTEST_SKIP() << "needs the client's reports";
  struct Case {
    std::string name;
    Script script;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"not HTTP", Script::kNotHttp, "Error: syncItems Get: "},
      {"garbage list", Script::kGarbageList, "Error: syncItems Unmarshal: "},
      {"list cut off", Script::kTruncatedList, "Error: syncItems Unmarshal: "},
      {"item cut off", Script::kTruncatedItem, "Error: fullItem Unmarshal: "},
      {"tenth redirect", Script::kEndlessRedirects, "Error: syncItems Get: "},
      {"huge list", Script::kHugeList, "Error: syncItems Unmarshal: "},
      {"huge item", Script::kHugeItem, "Error: fullItem Unmarshal: "},
      {"body shorter than its length", Script::kShortBody, "Error: syncItems ReadAll: "},
  };
  sites_->startClient("127.0.0.1:" + std::to_string(server_->port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.script);
    const std::string error = errorOfTheNextPass();
    EXPECT_EQ(error.rfind(c.label, 0), 0u) << error.substr(0, 300);
    ASSERT_TRUE(sites_->client()->running()) << sites_->client()->stderrText();
  }
  // Redirects: nine were followed, the tenth failed the request.
  int hops = 0;
  for (const Request& r : server_->requests())
    hops = std::max(hops, r.path.rfind("/hop/", 0) == 0 ? std::stoi(r.path.substr(5)) : 0);
  EXPECT_EQ(hops, 9);

  // Once the server behaves, a whole pass goes through without a failure.
  play(Script::kHealthy);
  sites_->clearReports();
  ASSERT_TRUE(sites_->waitForClientReports(
      [](const std::vector<Report>& reports) {
        return countStarting(reports, "Syncing wikis...") >= 3;
      },
      30s));
  std::vector<Report> whole;
  int starts = 0;
  for (const Report& r : sites_->clientReports()) {
    if (r.message == "Syncing wikis...") ++starts;
    if (starts == 2) whole.push_back(r);
  }
  EXPECT_EQ(countStarting(whole, "Syncing "), 7);
  EXPECT_EQ(countStarting(whole, "Error: "), 0);
  EXPECT_TRUE(sites_->client()->running());
}

}  // namespace
}  // namespace repl::client
