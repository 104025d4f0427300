// The real `server`'s TLS policy as a scanner sees it, through OpenSSL's own
// command-line client: every TLS 1.2 suite the local OpenSSL knows is offered
// alone, to a server with an ECDSA key and to one with an RSA key, and only
// the ECDHE suites with AES-GCM or ChaCha20-Poly1305 are taken; the server
// picks by its own preference; TLS 1.3 is taken and TLS 1.1 is not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_command.h"
#include "testsupport/test_server.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::CommandOutcome;
using repl::testing::runCommand;
using testing::TestServer;

const std::set<std::string> kEcdsaSuites = {"ECDHE-ECDSA-AES128-GCM-SHA256",
                                            "ECDHE-ECDSA-AES256-GCM-SHA384",
                                            "ECDHE-ECDSA-CHACHA20-POLY1305"};
const std::set<std::string> kRsaSuites = {
    "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"};

struct Handshake {
  bool done = false;
  std::string protocol;  // "TLSv1.2"
  std::string suite;
  std::string output;
};

std::string fieldOf(const std::string& output, const std::string& name) {
  std::size_t at = output.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return output.substr(at, output.find('\n', at) - at);
}

// One handshake by `openssl s_client` with a listed client certificate.
Handshake handshake(const TestServer& server, const std::vector<std::string>& options) {
  std::vector<std::string> command = {"openssl",
                                      "s_client",
                                      "-brief",
                                      "-connect",
                                      "127.0.0.1:" + std::to_string(server.port()),
                                      "-CAfile",
                                      server.serverAuthorityFile(),
                                      "-cert",
                                      server.clientCertificateFile(),
                                      "-key",
                                      server.clientKeyFile()};
  command.insert(command.end(), options.begin(), options.end());
  CommandOutcome outcome = runCommand(command, 20s);
  Handshake result;
  result.output = outcome.output;
  result.protocol = fieldOf(outcome.output, "Protocol version");
  result.suite = fieldOf(outcome.output, "Ciphersuite");
  result.done = outcome.status == 0 && !result.suite.empty();
  return result;
}

// Every TLS 1.2 suite this OpenSSL can offer, weak ones included.
std::vector<std::string> everyTls12Suite() {
  CommandOutcome listed =
      runCommand({"openssl", "ciphers", "-tls1_2", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"}, 20s);
  std::vector<std::string> suites;
  std::stringstream names(listed.output);
  for (std::string name; std::getline(names, name, ':');) {
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // TLS 1.3's suites are not chosen by the cipher list.
    if (!name.empty() && name.rfind("TLS_", 0) != 0) suites.push_back(name);
  }
  return suites;
}

class ServerTlsPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    ecdsa_ = new TestServer({.serverKey = CertSpec::kEcdsaP256});
    rsa_ = new TestServer({.serverKey = CertSpec::kRsa2048});
  }
  static void TearDownTestSuite() {
    delete ecdsa_;
    delete rsa_;
  }

  static inline TestServer* ecdsa_ = nullptr;
  static inline TestServer* rsa_ = nullptr;
};

TEST_F(ServerTlsPolicyTest, UnderTls12OnlyEcdheWithAnAeadCipherIsTaken) {
  const std::vector<std::string> suites = everyTls12Suite();
  // The suites a scan found before, with no forward secrecy or with CBC.
  // (Finite-field DHE suites, which a scan found too, are tried with the
  // rest where this OpenSSL still offers them: some builds no longer do.)
  for (const char* weak :
       {"AES128-SHA", "AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384"}) {
    ASSERT_THAT(suites, ::testing::Contains(weak)) << "this OpenSSL can't offer " << weak;
  }
  struct Server {
    const char* key;
    TestServer* server;
    const std::set<std::string>& expected;
  };
  for (const Server& s : {Server{"ECDSA", ecdsa_, kEcdsaSuites}, Server{"RSA", rsa_, kRsaSuites}}) {
    SCOPED_TRACE(std::string(s.key) + " server key");
    std::set<std::string> taken;
    for (const std::string& suite : suites) {
      Handshake done =
          handshake(*s.server, {"-tls1_2", "-cipher", suite + ":@SECLEVEL=0", "-no_ticket"});
      if (!done.done) continue;
      EXPECT_EQ(done.suite, suite);
      EXPECT_EQ(done.protocol, "TLSv1.2");
      taken.insert(done.suite);
    }
    EXPECT_EQ(taken, s.expected);
  }
}

TEST_F(ServerTlsPolicyTest, TheServerPicksBySuitesItsOwnPreference) {
  Handshake done =
      handshake(*ecdsa_, {"-tls1_2", "-cipher",
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(done.done) << done.output;
  EXPECT_EQ(done.suite, "ECDHE-ECDSA-AES128-GCM-SHA256");
}

TEST_F(ServerTlsPolicyTest, Tls13IsTakenAndTls11IsNot) {
  for (TestServer* server : {ecdsa_, rsa_}) {
    Handshake modern = handshake(*server, {"-tls1_3"});
    EXPECT_TRUE(modern.done) << modern.output;
    EXPECT_EQ(modern.protocol, "TLSv1.3");
    Handshake old = handshake(*server, {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
    EXPECT_FALSE(old.done) << old.output;
  }
}

}  // namespace
}  // namespace repl::server
