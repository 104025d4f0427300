// The real `server` with few descriptors (run under prlimit) against crowds
// that anyone who can reach its port could send: thousands of connections
// that never start a handshake, and authenticated ones whose header crawls
// in a byte at a time. A valid client on a fresh connection is served within
// 2 s throughout; the crowd is closed without an answer once its time is up
// (10 s for a handshake, 30 s for a header from its first byte), while
// connections that are merely idle between requests stay open.
// The real limits are kept, so a case takes a little over half a minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pg_cluster.h"
#include "testsupport/test_server.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using repl::testing::PgCluster;
using testing::HttpAnswer;
using testing::PlainConnection;
using testing::RawTlsConnection;
using testing::TestServer;

constexpr int kServerDescriptors = 1024;

std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path == nullptr ? "/usr/bin:/bin" : path;
  for (std::size_t start = 0; start <= directories.size();) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::filesystem::path candidate =
        std::filesystem::path(directories.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// The soft limit of this process raised to its hard one.
rlim_t raiseOwnDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The "Max open files" line of /proc/<pid>/limits.
std::string openFilesLimit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

// Whether the server has closed (or reset) a plain connection.
bool closedByServer(const PlainConnection& connection) {
  char byte;
  ssize_t got = ::recv(connection.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ServerConnectionLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    cluster_ = PgCluster::start().release();
    cluster_->createRole("replica", "secret");
    cluster_->createDatabase("wiki", "replica");
    cluster_->applySchema("wiki");
  }
  static void TearDownTestSuite() { delete cluster_; }

  void SetUp() override {
    ASSERT_GE(raiseOwnDescriptorLimit(), 3000u)
        << "this test holds 2,200 connections: raise the hard limit on open files";
    const std::string prlimit = onPath("prlimit");
    ASSERT_FALSE(prlimit.empty())
        << "prlimit (util-linux) is missing: scripts/install-deps installs it";
    server_ = std::make_unique<TestServer>(
        TestServer::Options{.environment = cluster_->environment(),
                            .wrapper = {prlimit, "--nofile=" + std::to_string(kServerDescriptors) +
                                                     ":" + std::to_string(kServerDescriptors)}});
    ASSERT_THAT(openFilesLimit(server_->process().pid()),
                ::testing::MatchesRegex("Max open files +1024 +1024 .*"));
  }

  // A fresh client on a fresh connection, bounded well beyond the 2 s it
  // must take, so that a lock-out shows as a slow or failed answer.
  static void expectServedAtOnce(TestServer& server, const std::string& when) {
    testing::HttpsClient https =
        server.client(testing::RequestLimits{.totalSeconds = 8, .connectSeconds = 8});
    const auto sent = Clock::now();
    HttpAnswer answer = https.get("/repl/wikis");
    const auto took = Clock::now() - sent;
    EXPECT_EQ(answer.status, 200) << when << ": " << curl_easy_strerror(answer.code);
    EXPECT_LT(took, 2s) << when;
  }

  static inline PgCluster* cluster_ = nullptr;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServerConnectionLimitsTest, IdleSocketsAndCrawlingHeadersLockNoValidClientOut) {
  TestServer& server = *server_;
  const auto started = Clock::now();
  auto at = [&](std::chrono::seconds offset) { return started + offset; };

  // A client that made a request and then idles, and one that idles right
  // after its handshake: both may, for as long as they like.
  RawTlsConnection keptAlive = server.rawConnection();
  ASSERT_TRUE(keptAlive.connected());
  ASSERT_TRUE(keptAlive.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(keptAlive.readResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  RawTlsConnection quiet = server.rawConnection();
  ASSERT_TRUE(quiet.connected());

  // Twice as many connections that never start a handshake as the server
  // has descriptors.
  std::vector<std::unique_ptr<PlainConnection>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<PlainConnection>(server.port()));
  expectServedAtOnce(server, "beside 2,000 idle sockets");

  // Authenticated connections whose header comes a byte every 2.5 s, so that
  // it would take minutes.
  std::vector<std::unique_ptr<RawTlsConnection>> crawling;
  for (int i = 0; i < 200; ++i) {
    crawling.push_back(
        std::make_unique<RawTlsConnection>(server.port(), server.serverAuthorityFile(),
                                           server.clientCertificateFile(), server.clientKeyFile()));
    ASSERT_TRUE(crawling.back()->connected()) << "connection " << i;
  }
  const std::string header =
      "GET /repl/wikis HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  const auto firstByte = Clock::now();
  std::atomic<bool> stop{false};
  std::thread crawler([&] {
    for (std::size_t next = 0; next < header.size() && !stop; ++next) {
      for (auto& connection : crawling) connection->send(header.substr(next, 1));
      for (int i = 0; i < 25 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // A valid client every second, until the crawling headers' time is up.
  bool idleChecked = false;
  int round = 0;
  while (Clock::now() < firstByte + 33s) {
    expectServedAtOnce(server, "round " + std::to_string(round++));
    if (!idleChecked && Clock::now() > at(12s)) {
      // The handshake's 10 s are up for every idle socket, whether or not a
      // newer one pushed it out before.
      int open = 0;
      for (const auto& connection : idle) open += closedByServer(*connection) ? 0 : 1;
      EXPECT_EQ(open, 0) << "idle sockets the server still holds";
      idle.clear();
      idleChecked = true;
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(idleChecked);
  stop = true;
  crawler.join();

  // Every crawling header was closed without an answer.
  int closed = 0;
  std::string answered;
  for (auto& connection : crawling) closed += connection->closedWithin(100ms, answered) ? 1 : 0;
  EXPECT_EQ(closed, 200);
  EXPECT_EQ(answered, "");

  // The idle ones are still there, their next request answered.
  ASSERT_TRUE(keptAlive.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(keptAlive.readResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(quiet.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(quiet.readResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(server.process().running()) << server.process().stderrText();
}

TEST_F(ServerConnectionLimitsTest, OutOfDescriptorsTheServerNeitherSpinsNorLocksOut) {
  TestServer& server = *server_;
  // A pooled database connection made while descriptors are to be had.
  expectServedAtOnce(server, "before");
  // Authenticated clients idle between requests hold more than half the
  // descriptors, so that the pending handshakes run the server out of them.
  std::vector<std::unique_ptr<RawTlsConnection>> authenticated;
  for (int i = 0; i < 700; ++i) {
    authenticated.push_back(
        std::make_unique<RawTlsConnection>(server.port(), server.serverAuthorityFile(),
                                           server.clientCertificateFile(), server.clientKeyFile()));
    ASSERT_TRUE(authenticated.back()->connected()) << "connection " << i;
  }
  std::vector<std::unique_ptr<PlainConnection>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<PlainConnection>(server.port()));
  for (int round = 0; round < 5; ++round) {
    expectServedAtOnce(server, "round " + std::to_string(round));
    std::this_thread::sleep_for(500ms);
  }
  const std::string errors = server.process().stderrText();
  std::size_t retries = 0;
  for (std::size_t at = errors.find("Accept error"); at != std::string::npos;
       at = errors.find("Accept error", at + 1)) {
    ++retries;
  }
  EXPECT_GT(retries, 0u) << "the server never ran out of descriptors: the case shows nothing";
  // Each failed accept makes room for several connections.
  EXPECT_LT(retries, 2000u / 4) << errors.substr(0, 2000);
}

}  // namespace
}  // namespace repl::server
