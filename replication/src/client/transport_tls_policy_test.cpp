// The client's TLS policy against OpenSSL's own test server, made to offer
// one protocol and suite at a time: the transport gets through only to a
// server that speaks TLS 1.3, or TLS 1.2 with an ECDHE suite and an AEAD
// cipher, whatever the server's key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/tls_material.h"
#include "client/transport.h"
#include "common/file.h"
#include "common/key_material.h"
#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/ports.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::ChildProcess;
using repl::testing::Issued;
using repl::testing::TempDir;
using repl::testing::TestPki;

// Splits PATH at its colons and returns the first directory entry joined with the program's name
// that may be executed. The loop also runs when `start` equals the length, so an empty last entry
// is tried too: for "/usr/bin:" the second round has start 9, takes an empty directory and tests
// the bare name in the working directory.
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
  throw std::runtime_error(program + " is not installed (scripts/install-deps installs it)");
}

class TransportTlsPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that refuses the handshake may close first, and a later write to that socket would
    // raise SIGPIPE, whose default action ends the whole test process.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new TempDir("transport-tls-policy");
    TestPki pki(dir_->path().string());
    root_ = new Issued(pki.issueRoot("root", {.commonName = "Policy Root"}));
    // The two server certificates differ only in key type, since an ECDSA suite needs an ECDSA key
    // and an RSA suite an RSA one. Their address is the host that getsThrough puts in its URL.
    for (auto [key, issued] : {std::pair{CertSpec::kEcdsaP256, &ecdsaServer_},
                               std::pair{CertSpec::kRsa2048, &rsaServer_}}) {
      *issued = new Issued(pki.issue({.commonName = "server",
                                      .usages = {CertSpec::kServerAuth},
                                      .ipAddresses = {"127.0.0.1"},
                                      .key = key},
                                     *root_));
    }
    client_ = new Issued(
        pki.issue({.commonName = "replica-client", .usages = {CertSpec::kClientAuth}}, *root_));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when set-up stopped before filling
    // all of them.
    for (Issued* issued : {root_, ecdsaServer_, rsaServer_, client_}) delete issued;
    delete dir_;
  }

  // Whether a GET through the client's transport reaches `openssl s_server`
  // run with `options`.
  static bool getsThrough(const Issued& serverKey, const std::vector<std::string>& options) {
    const int port = repl::testing::freeLoopbackPort();
    // With -www the server answers a GET with a status page, which gives getsThrough a body to
    // look for.
    std::vector<std::string> args = {
        "s_server", "-quiet",           "-www", "-accept",        std::to_string(port),
        "-cert",    serverKey.certPath, "-key", serverKey.keyPath};
    args.insert(args.end(), options.begin(), options.end());
    ChildProcess server(onPath("openssl"), ChildProcess::Options{.args = args});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!repl::testing::acceptsConnections(port)) {
      // Throwing keeps a server that never started apart from a refused one: returning false here
      // would let the cases that expect a refusal pass without any handshake.
      if (!server.running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("openssl s_server did not listen: " + server.stderrText());
      }
      std::this_thread::sleep_for(20ms);
    }
    // Read again on each call, because the key pair is moved into the transport's settings.
    StatusOr<KeyPair> keyPair = loadX509KeyPair(client_->certPath, client_->keyPath);
    StatusOr<std::string> pem = readWholeFile(root_->certPath);
    if (!keyPair || !pem) throw std::runtime_error("the test's certificates can't be read");
    StatusOr<std::unique_ptr<Transport>> transport =
        Transport::create(TlsSettings{std::move(keyPair).value(), certPoolFromPem(pem.value())},
                          Transport::Limits{.connectTimeout = 10s, .idleTimeout = 10s});
    if (!transport) throw std::runtime_error(transport.error().text);
    GetOutcome outcome = transport.value()->get("https://127.0.0.1:" + std::to_string(port) + "/");
    // A refused handshake has to show as an error or an empty body; only a complete answer counts
    // as getting through.
    return outcome.requestError.ok() && outcome.readError.ok() && !outcome.body.empty();
  }

  static inline TempDir* dir_ = nullptr;
  static inline Issued *root_ = nullptr, *ecdsaServer_ = nullptr, *rsaServer_ = nullptr,
                       *client_ = nullptr;
};

TEST_F(TransportTlsPolicyTest, OnlyEcdheWithAnAeadCipherOrTls13GetsThrough) {
  struct Case {
    const char* what;
    const Issued* key;
    std::vector<std::string> options;
    bool through;
  };
  // Each suite fits its row's key, so a refusal comes from the client and not from a server unable
  // to use its own certificate. The refused rows break one demand at a time where they can: the
  // CBC rows keep ECDHE, while the AES256-GCM and DHE rows keep an AEAD cipher. SECLEVEL=0 is
  // there because newer OpenSSL releases won't speak TLS 1.1 at their default security level.
  const std::vector<Case> cases = {
      {"ECDHE, AES-GCM",
       ecdsaServer_,
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true},
      {"ECDHE, ChaCha20", rsaServer_, {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {"TLS 1.3", rsaServer_, {"-tls1_3"}, true},
      {"CBC", ecdsaServer_, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {"CBC, SHA-384", rsaServer_, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, false},
      {"RSA key transport", rsaServer_, {"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {"RSA key transport, AES-GCM",
       rsaServer_,
       {"-tls1_2", "-cipher", "AES256-GCM-SHA384"},
       false},
      {"finite-field DHE", rsaServer_, {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},
      {"TLS 1.1", ecdsaServer_, {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Some builds of OpenSSL no longer offer the finite-field DHE suites at
    // all: a suite the test server can't offer is nothing to refuse.
    if (c.options.size() == 3 && c.options[1] == "-cipher" &&
        repl::testing::runCommand({"openssl", "ciphers", "-tls1_2", c.options[2]}, 20s).status !=
            0) {
      // The TLS 1.3 row has a single option, so it skips this query and always runs.
      continue;
    }
    EXPECT_EQ(getsThrough(*c.key, c.options), c.through);
  }
}

}  // namespace
}  // namespace repl::client
