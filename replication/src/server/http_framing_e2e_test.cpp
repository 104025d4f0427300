// The real `server` over real TLS, fed exact bytes: how a request's framing
// is read (a Transfer-Encoding that doesn't end in chunked, a second Host),
// the HTTP layer's own refusals and their Date, the interim 100 Continue, and
// bodies read and dropped rather than kept, so that many large ones at once
// leave the server small.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_server.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RawTlsConnection;
using ::testing::StartsWith;
using testing::TestServer;

constexpr const char* kDateField =
    "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n";

std::size_t answersIn(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

class ServerHttpFramingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    server_ = new TestServer({});
  }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { ASSERT_TRUE(server_->process().running()); }

  // Sends `bytes` on a fresh connection and reads until the server closes it.
  static std::string exchange(const std::string& bytes) {
    RawTlsConnection tls = server_->rawConnection();
    EXPECT_TRUE(tls.connected());
    tls.send(bytes);
    return tls.readUntilClosed(20s);
  }

  static inline TestServer* server_ = nullptr;
};

TEST_F(ServerHttpFramingTest, ABodyWithoutAFramingOrASecondHostGetsOne400AndTheConnectionEnds) {
  const std::string next = "GET /repl/wikis HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::string> refused = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + next,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
      "gzip\r\n\r\n" +
          next,
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next,
      "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n" + next,
  };
  for (const std::string& request : refused) {
    SCOPED_TRACE(request);
    const std::string answered = exchange(request);
    EXPECT_THAT(answered, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answered, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(answersIn(answered), 1u) << answered;
  }

  // A chunked body, and one whose final coding is chunked, is read as one and
  // the connection goes on.
  const std::string framed = exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answersIn(framed), 2u) << framed;
  EXPECT_THAT(framed, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerHttpFramingTest, TheHttpLayersRefusalsAreDatedAndCloseTheConnection) {
  const std::string kibibyte(1024, 'x');
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"GET /repl/wikis\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string((1 << 20) + 8192, 'a'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      // Announced beyond a body's limit: refused before a byte of it is read.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST /repl/v2/items HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      // A chunked body found too long only as it arrives.
      {"POST /repl/v2/items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(1 << 20, 'k') + "\r\n1\r\nk\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string answered = exchange(c.request);
    EXPECT_THAT(answered, StartsWith(c.statusLine));
    EXPECT_THAT(answered, MatchesRegex(".*" + std::string(kDateField) + ".*"));
    EXPECT_THAT(answered, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(answersIn(answered), 1u);
  }

  // A body of the extensions at their limit, and a larger one elsewhere, are
  // taken.
  for (const std::string& request :
       {"POST /repl/v2/items HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
            std::string(1 << 20, 'k'),
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" +
            std::string(4 << 20, 'b')}) {
    SCOPED_TRACE(request.substr(0, 60));
    RawTlsConnection tls = server_->rawConnection();
    ASSERT_TRUE(tls.connected());
    ASSERT_TRUE(tls.send(request));
    EXPECT_THAT(tls.readResponse(), Not(StartsWith("HTTP/1.1 413")));
    ASSERT_TRUE(tls.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(tls.readResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST_F(ServerHttpFramingTest, AClientThatExpects100ContinueIsToldBeforeItSendsTheBody) {
  RawTlsConnection tls = server_->rawConnection();
  ASSERT_TRUE(tls.connected());
  ASSERT_TRUE(
      tls.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(tls.readResponse(10s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(tls.send("hello"));
  const std::string answer = tls.readResponse();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nALIVE"));

  // Without a body to wait for, or with one that is refused anyway, there is
  // nothing to go on with.
  ASSERT_TRUE(tls.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_THAT(tls.readResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(tls.send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 8388609\r\n\r\n"));
  EXPECT_THAT(tls.readUntilClosed(), StartsWith("HTTP/1.1 413 "));
}

TEST_F(ServerHttpFramingTest, FortyLargeBodiesAtOnceAreDroppedAsTheyArrive) {
  constexpr int kBodies = 40;
  repl::testing::TempDir dir("large-bodies");
  const std::string bodyFile = dir.write("body", std::string(8u << 20, 'b'));
  // curl's own parallel transfers, as an operator's scan sends them; curl
  // asks for 100 Continue before bodies this large.
  std::vector<std::string> command = {"curl",           "--silent",
                                      "--show-error",   "--parallel",
                                      "--parallel-max", std::to_string(kBodies),
                                      "--max-time",     "60",
                                      "--cacert",       server_->serverAuthorityFile(),
                                      "--cert",         server_->clientCertificateFile(),
                                      "--key",          server_->clientKeyFile(),
                                      "--data-binary",  "@" + bodyFile,
                                      "--write-out",    "%{http_code} %{size_download}\\n",
                                      "--output",       "/dev/null"};
  for (int i = 0; i < kBodies; ++i) command.push_back(server_->baseUrl() + "/");
  repl::testing::CommandOutcome outcome = repl::testing::runCommand(command, 90s);
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  std::size_t answered = 0;
  for (std::size_t at = outcome.output.find("200 5\n"); at != std::string::npos;
       at = outcome.output.find("200 5\n", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kBodies)) << outcome.output;

  const long peakKib = testing::statusKib(server_->process().pid(), "VmHWM");
  std::cout << "[ FIGURES ] server's peak resident size after " << kBodies
            << " bodies of 8 MiB at once: " << peakKib << " KiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory make the size meaningless";
#endif
  // Kept, the bodies alone would be 320 MiB.
  EXPECT_LT(peakKib, 64 * 1024);
}

}  // namespace
}  // namespace repl::server
