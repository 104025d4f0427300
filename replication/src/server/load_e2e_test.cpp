// The real `server` under load, over real mutual TLS and a real cluster:
// many keep-alive clients at once, every answer checked; crowds of idle and
// crawling connections beside a client that must still be served; and
// "server.json" rewritten under requests in flight. Figures (requests per
// second, latency, peak memory) are printed, never asserted.
//
// REPL_LOAD_REQUESTS_PER_CLIENT, read by this test only, scales the load
// down from its full size (2,000 requests for each of 64 clients) for quick
// local runs; sanitizer builds run a quarter of it unless it says otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/https_client.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/ports.h"
#include "testsupport/raw_tls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_sites.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::ChildProcess;
using repl::testing::Issued;
using repl::testing::PgCluster;
using repl::testing::startWikiCluster;
using repl::testing::TempDir;
using repl::testing::TestPki;
using repl::testing::waitUntilListening;
using testing::ClientIdentity;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::PlainConnection;
using testing::RawTlsConnection;

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 2000;

// Under the sanitizers, which look for memory errors and races rather than
// throughput, a quarter of the load is plenty and keeps the run short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRequestsPerClient = kRequestsPerClient / 4;
#else
constexpr int kDefaultRequestsPerClient = kRequestsPerClient;
#endif

int requestsPerClient() {
  const char* scaled = std::getenv("REPL_LOAD_REQUESTS_PER_CLIENT");
  if (scaled == nullptr) return kDefaultRequestsPerClient;
  return std::clamp(std::atoi(scaled), 1, kRequestsPerClient);
}

const char* kSeedSql = R"sql(
INSERT INTO wikis VALUES ('0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'Load <wiki>', 'd', 'alice', 'r',
  'w', 'a', 'active', '2014-03-07 09:05:02.5');
INSERT INTO pages (page_id, wiki_id, path, title, index, depth, modified)
  SELECT md5('p' || i)::uuid, '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '/p/' || i, 'Page ' || i, i, 1,
         timestamp '2015-01-01' + i * interval '1 hour'
  FROM generate_series(1, 40) i;
INSERT INTO contentfields VALUES ('43333333-4444-4555-8666-777777777777',
  '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', repeat('content ', 200), '2016-02-29 23:59:59.999999', 's',
  'u');
INSERT INTO attachments VALUES ('65555555-6666-4777-8888-999999999999',
  '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', decode(repeat('00ff10802a0a0d', 300), 'hex'),
  'application/octet-stream', 'blob.bin', 'u', '2017-01-01 01:01:01.5', '');
INSERT INTO activities VALUES ('98888888-9999-4aaa-8bbb-cccccccccccc', '2014-01-15 10:00:00.25+00',
  'uid', 'name', 'edit', 'page', 'Front page', 'x', 'r', 'w', 'a');
INSERT INTO favoritewikis VALUES ('eve smith', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f',
  '2014-01-10 08:00:00+00', 'active');
INSERT INTO locks VALUES ('21111111-2222-4333-8444-555555555555',
  '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'frank', 'Frank F', '2014-01-20 12:00:00.75+00');
)sql";

// The item and list requests of the load, one of each kind.
const std::vector<std::string> kPaths = {
    "/repl/wikis",
    "/repl/wiki/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/2014-03-07T09:05:02.5+00:00",
    "/repl/pages",
    "/repl/page/ec6ef230-f182-8039-ee79-4566b9c58adc/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/"
    "2015-01-01T01:00:00+00:00",
    "/repl/contentfields",
    "/repl/contentfield/43333333-4444-4555-8666-777777777777/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/"
    "2016-02-29T23:59:59.999999+00:00",
    "/repl/attachments",
    "/repl/attachment/65555555-6666-4777-8888-999999999999/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/"
    "2017-01-01T01:01:01.5+00:00",
    "/repl/activities",
    "/repl/activity/98888888-9999-4aaa-8bbb-cccccccccccc",
    "/repl/favoritewikis",
    "/repl/favoritewiki/eve%20smith/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/2014-01-10T08:00:00+00:00",
    "/repl/locks",
    "/repl/lock/0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f/21111111-2222-4333-8444-555555555555",
};

// Raises the soft limit on open files to the hard one; the server, started
// from this process, inherits it.
rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int openDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// A line of /proc/<pid>/status, such as "VmHWM".
std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return line;
  }
  return name + ": unknown";
}

class ServerLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    fileLimit_ = raiseOpenFileLimit();
    dir_ = new TempDir("server-load");
    TestPki pki(dir_->path().string());
    clientRoot_ = new Issued(pki.issueRoot("client-root", {.commonName = "Load Client Root"}));
    serverRoot_ = new Issued(pki.issueRoot("server-root", {.commonName = "Load Server Root"}));
    server_ = new Issued(pki.issue(
        {.commonName = "server", .usages = {CertSpec::kServerAuth}, .ipAddresses = {"127.0.0.1"}},
        *serverRoot_));
    client_ = new Issued(pki.issue(
        {.commonName = "replica-client", .usages = {CertSpec::kClientAuth}}, *clientRoot_));

    cluster_ = startWikiCluster({}, "replica", "secret").release();
    cluster_->superuserExec("wiki", kSeedSql);

    port_ = repl::testing::freeLoopbackPort();
    writeConfiguration();
    process_ = new ChildProcess(repl::testing::serverBinary(),
                                ChildProcess::Options{.workingDirectory = dir_->path().string(),
                                                      .environment = cluster_->environment()});
    waitUntilListening(*process_, port_);
    // The answers of one client alone are what every client under load must
    // get.
    HttpsClient https = client();
    for (const std::string& path : kPaths) {
      HttpAnswer answer = https.get(path);
      // An empty record ("..._id":"") would mean the seed and the paths
      // disagree.
      if (answer.status == 200 && !answer.body.empty() &&
          answer.body.find("_id\":\"\"") == std::string::npos) {
        expected_[path] = answer.body;
      }
    }
  }

  static void TearDownTestSuite() {
    delete process_;
    delete cluster_;
    for (Issued* issued : {clientRoot_, serverRoot_, server_, client_}) delete issued;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(process_->running()) << process_->stderrText();
    ASSERT_EQ(expected_.size(), kPaths.size()) << "a route failed before any load";
  }

  static std::string configuration(const std::string& dbName) {
    return "{\"CAKeyFile\":\"" + clientRoot_->certPath + "\",\"MyCertificateFile\":\"" +
           server_->certPath + "\",\"MyKeyFile\":\"" + server_->keyPath +
           "\",\"ValidPeers\":[\"replica-client\"],\"ServiceAddress\":\"127.0.0.1:" +
           std::to_string(port_) +
           "\",\"DBUser\":\"replica\",\"DBPassword\":\"secret\",\"DBName\":\"" + dbName + "\"}";
  }
  static void writeConfiguration() { dir_->write("server.json", configuration("wiki")); }

  // A request's time limits are generous: on two cores, with the server and
  // 64 clients instrumented by the sanitizers, a rare answer takes seconds.
  // A lost answer still shows, as a time-out.
  static HttpsClient client() {
    return HttpsClient("https://127.0.0.1:" + std::to_string(port_), serverRoot_->certPath,
                       ClientIdentity{client_->certPath, client_->keyPath},
                       testing::RequestLimits{.totalSeconds = 120, .connectSeconds = 60});
  }

  static inline rlim_t fileLimit_ = 0;
  static inline TempDir* dir_ = nullptr;
  static inline Issued *clientRoot_ = nullptr, *serverRoot_ = nullptr, *server_ = nullptr,
                       *client_ = nullptr;
  static inline PgCluster* cluster_ = nullptr;
  static inline ChildProcess* process_ = nullptr;
  static inline int port_ = 0;
  static inline std::map<std::string, std::string> expected_;
};

TEST_F(ServerLoadTest, ManyKeepAliveClientsGetEveryAnswerRight) {
  const int perClient = requestsPerClient();
  std::atomic<long> wrong{0}, newConnections{0};
  std::mutex mutex;
  // The first few wrong answers, each with its time and whether it opened a
  // connection: enough to tell a lost answer from a connection that broke.
  std::string firstWrong;
  std::vector<std::vector<double>> latencies(kClients);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpsClient https = client();
      latencies[c].reserve(perClient);
      for (int i = 0; i < perClient; ++i) {
        const std::string& path = kPaths[(c + i) % kPaths.size()];
        const auto sent = std::chrono::steady_clock::now();
        HttpAnswer answer = https.get(path);
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
        newConnections += answer.newConnections;
        if (answer.code != CURLE_OK || answer.status != 200 || answer.body != expected_[path]) {
          if (wrong++ < 5) {
            std::lock_guard<std::mutex> lock(mutex);
            firstWrong += "\n  client " + std::to_string(c) + " request " + std::to_string(i) +
                          " " + path + ": " + curl_easy_strerror(answer.code) + " status " +
                          std::to_string(answer.status) + " after " +
                          std::to_string(static_cast<long>(latencies[c].back())) + " ms, " +
                          std::to_string(answer.newConnections) + " new connections; body " +
                          answer.body.substr(0, 200);
          }
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  const long total = static_cast<long>(all.size());
  auto percentile = [&](double p) { return all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::cout << "[ FIGURES ] " << total << " requests from " << kClients << " keep-alive clients in "
            << seconds << " s: " << total / seconds << " requests/s; latency p50 "
            << percentile(0.5) << " ms, p99 " << percentile(0.99) << " ms, max " << all.back()
            << " ms; server " << statusLine(process_->pid(), "VmHWM") << "\n";

  EXPECT_EQ(total, static_cast<long>(kClients) * perClient);
  EXPECT_EQ(wrong, 0) << "first wrong answers:" << firstWrong << "\nserver's standard error:\n"
                      << process_->stderrText();
  // Keep-alive held: one connection per client.
  EXPECT_EQ(newConnections, kClients);
  EXPECT_TRUE(process_->running()) << process_->stderrText();
}

TEST_F(ServerLoadTest, IdleAndCrawlingConnectionsDelayNoRealClient) {
  ASSERT_GE(fileLimit_, 1200u) << "the hard limit on open files is too low for this test";
  {
    // One request first, so that whatever the server keeps for serving is
    // counted as idle.
    HttpsClient warm = client();
    ASSERT_EQ(warm.get("/repl/wikis").status, 200);
  }
  std::this_thread::sleep_for(300ms);
  const int idle = openDescriptors(process_->pid());
  ASSERT_GT(idle, 0);

  std::vector<std::unique_ptr<PlainConnection>> silent;
  for (int i = 0; i < 1000; ++i) silent.push_back(std::make_unique<PlainConnection>(port_));
  std::vector<std::unique_ptr<RawTlsConnection>> crawling;
  for (int i = 0; i < 100; ++i) {
    crawling.push_back(std::make_unique<RawTlsConnection>(port_, serverRoot_->certPath,
                                                          client_->certPath, client_->keyPath));
    ASSERT_TRUE(crawling.back()->connected());
  }
  // Each crawling connection sends its request header one byte a second.
  const std::string header =
      "GET /repl/wikis HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::thread crawler([&] {
    for (size_t at = 0; at < header.size() && !stop; ++at) {
      for (auto& connection : crawling) connection->send(header.substr(at, 1));
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(openDescriptors(process_->pid()), idle + 1000)
      << "the server did not take every connection";
  std::cout << "[ FIGURES ] server limit on open files " << fileLimit_ << "; descriptors idle "
            << idle << ", with 1,100 connections held " << openDescriptors(process_->pid()) << "\n";

  // A real client, on a fresh connection, is served at once, again and again.
  for (int round = 0; round < 5; ++round) {
    HttpsClient https = client();
    const auto sent = std::chrono::steady_clock::now();
    HttpAnswer answer = https.get(kPaths[round % kPaths.size()]);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(answer.status, 200) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.body, expected_[kPaths[round % kPaths.size()]]);
    EXPECT_LT(took, 5s);
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  crawler.join();
  silent.clear();
  crawling.clear();

  // Every connection the server held goes with its client.
  int now = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    now = openDescriptors(process_->pid());
    if (now <= idle) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(now, idle);
  EXPECT_TRUE(process_->running());
}

TEST_F(ServerLoadTest, ConfigurationRewrittenUnderRequestsIsNeverHalfRead) {
  // The writer alternates a valid file and an invalid one, each written in two
  // parts with a pause between them, so that requests find it empty, half
  // written, invalid and whole.
  const std::string valid = configuration("wiki");
  const std::string invalid = "{\"DBName\": \"wiki\", \"DBUser\": ";
  std::atomic<bool> stop{false};
  std::atomic<long> rewrites{0};
  std::thread writer([&] {
    const auto path = dir_->path() / "server.json";
    for (int i = 0; !stop && i < 100000; ++i) {
      const std::string& content = i % 2 == 0 ? valid : invalid;
      std::ofstream out(path, std::ios::trunc);
      out << content.substr(0, content.size() / 2) << std::flush;
      std::this_thread::sleep_for(200us);
      out << content.substr(content.size() / 2) << std::flush;
      out.close();
      ++rewrites;
      std::this_thread::sleep_for(500us);
    }
  });
  std::atomic<long> whole{0}, failed{0}, wrong{0};
  std::mutex mutex;
  std::string firstWrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      HttpsClient https = client();
      for (int i = 0; i < 250; ++i) {
        const std::string& path = kPaths[(c + i) % kPaths.size()];
        HttpAnswer answer = https.get(path);
        if (answer.code == CURLE_OK && answer.status == 200 && answer.body == expected_[path]) {
          ++whole;
        } else if (answer.code == CURLE_OK && answer.status == 500 && answer.body.empty()) {
          ++failed;
        } else if (wrong++ == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          firstWrong = path + ": " + curl_easy_strerror(answer.code) + " status " +
                       std::to_string(answer.status) + " body " + answer.body.substr(0, 200);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop = true;
  writer.join();
  std::cout << "[ FIGURES ] " << rewrites
            << " rewrites of server.json under 2,000 requests: " << whole << " whole answers, "
            << failed << " refused with 500\n";
  EXPECT_EQ(wrong, 0) << "first wrong answer: " << firstWrong << "\nserver's standard error:\n"
                      << process_->stderrText();
  EXPECT_GT(whole, 0);

  writeConfiguration();
  EXPECT_EQ(client().get("/repl/wikis").body, expected_["/repl/wikis"]);
  EXPECT_TRUE(process_->running()) << process_->stderrText();
}

// Large lists served by many workers at once leave the server about as large
// as before them: a list's rows, freed on the worker that read them, go back
// to the system rather than stay in each worker's heap. (Under a sanitizer,
// whose allocator keeps freed memory on purpose, there is nothing to see.)
TEST_F(ServerLoadTest, LargeListsServedAtOnceLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
  constexpr int kListed = 300000;
  constexpr int kAtOnce = 8;
  cluster_->superuserExec(
      "wiki",
      "INSERT INTO activities (activity_id, timestamp) SELECT md5('many ' || i)::uuid, "
      "now() FROM generate_series(1, " +
          std::to_string(kListed) + ") AS i");
  auto rss = [&] {
    std::string line = statusLine(process_->pid(), "VmRSS");
    return std::stol(line.substr(line.find_first_of("0123456789")));  // KiB
  };
  HttpAnswer first = client().get("/repl/activities");
  ASSERT_EQ(first.status, 200);
  const std::size_t answerBytes = first.body.size();
  ASSERT_GT(answerBytes, std::size_t{20} << 20);
  std::this_thread::sleep_for(200ms);
  const long before = rss();
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int c = 0; c < kAtOnce; ++c) {
    clients.emplace_back([&] {
      HttpsClient https = client();
      for (int i = 0; i < 2; ++i) {
        if (https.get("/repl/activities").body.size() == answerBytes) ++whole;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  std::this_thread::sleep_for(200ms);
  const long after = rss();
  cluster_->superuserExec("wiki",
                          "DELETE FROM activities WHERE activity_id IN (SELECT md5('many ' "
                          "|| i)::uuid FROM generate_series(1, " +
                              std::to_string(kListed) + ") AS i)");
  EXPECT_EQ(whole, 2 * kAtOnce);
  // Each worker kept its list's rows and text before: several times this.
  EXPECT_LT(after - before, static_cast<long>(answerBytes / 1024)) << before << " KiB before";
}

}  // namespace
}  // namespace repl::server
