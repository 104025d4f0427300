// The real `server` against clients it must turn away and input meant to
// break its statements. Handshake refusals get no HTTP answer and leave no
// report; name refusals get 403 and the two "checkPeer" reports. SQL
// metacharacters in every capture of every item path, and in user names
// stored at the source, never change a statement: the answers are the
// records asked for or the empty record (or a failed request), a sentinel
// table stays as it was, and the database's statement log never shows the
// outside input in a statement's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_sites.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::ChildProcess;
using repl::testing::Issued;
using repl::testing::PgCluster;
using repl::testing::quoteLiteral;
using repl::testing::Rows;
using repl::testing::startWikiCluster;
using repl::testing::SyslogCapture;
using repl::testing::TempDir;
using repl::testing::TestPki;
using repl::testing::waitUntilListening;
using testing::ClientIdentity;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::PlainConnection;

const std::string kW = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
const std::string kP = "21111111-2222-4333-8444-555555555555";
const std::string kT = "32222222-3333-4444-8555-666666666666";
const std::string kTime = "2014-03-07T09:05:02+00:00";

// Every payload carries this mark, so that it can be looked for in the
// database's log.
const std::string kMark = "xq7mark";

// User names stored at the source, each asked for by name.
const std::vector<std::string> kStoredNames = {
    "O'Brien" + kMark,     "'; DROP TABLE sentinel; -- " + kMark, "a\"b\\c" + kMark,
    "$1 $2::text" + kMark, "semi;colon -- dash" + kMark,          "' OR '1'='1" + kMark,
    "%27 escaped" + kMark,
};

// Payloads put into the captures of item paths.
const std::vector<std::string> kPayloads = {
    "'" + kMark,
    "'; DROP TABLE sentinel; --" + kMark,
    "'); INSERT INTO sentinel VALUES (2); --" + kMark,
    "\\'; DELETE FROM sentinel; --" + kMark,
    "$1" + kMark,
    "$2::text" + kMark,
    "/* " + kMark + " */",
    "-- " + kMark,
    "' OR '1'='1' --" + kMark,
    kW + "' OR '1'='1" + kMark,
    "\"" + kMark + "\"",
    ";" + kMark + ";",
};

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string jsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> messagesOf(const std::vector<std::string>& datagrams) {
  std::vector<std::string> messages;
  for (const std::string& datagram : datagrams) {
    std::optional<repl::testing::SyslogDatagram> parsed =
        repl::testing::parseSyslogDatagram(datagram);
    messages.push_back(parsed ? parsed->message : datagram);
  }
  return messages;
}

class ServerSecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    dir_ = new TempDir("server-security");
    pki_ = new TestPki(dir_->path().string());
    TestPki& pki = *pki_;
    clientRoot_ = pki.issueRoot("client-root", {.commonName = "Security Client Root"});
    intermediate_ = pki.issue(
        {.commonName = "Security Intermediate", .usages = {CertSpec::kNoExtension}, .isCa = true},
        clientRoot_);
    serverRoot_ = pki.issueRoot("server-root", {.commonName = "Security Server Root"});
    serverCert_ = pki.issue(
        {.commonName = "server", .usages = {CertSpec::kServerAuth}, .ipAddresses = {"127.0.0.1"}},
        serverRoot_);
    listed_ =
        pki.issue({.commonName = "replica-client", .usages = {CertSpec::kClientAuth}}, clientRoot_);

    cluster_ = startWikiCluster({}, "replica", "secret").release();
    std::string seed =
        "CREATE TABLE sentinel (x integer); INSERT INTO sentinel VALUES (1);"
        "GRANT SELECT, INSERT, DELETE ON sentinel TO replica;"
        "INSERT INTO wikis (wiki_id, title, modified) VALUES ('" +
        kW + "', 'w', '2014-03-07 09:05:02');";
    for (size_t i = 0; i < kStoredNames.size(); ++i) {
      seed += "INSERT INTO favoritewikis VALUES (" + quoteLiteral(kStoredNames[i]) + ", '" + kW +
              "', '2014-03-07 09:05:02+00', 's" + std::to_string(i) + "');";
    }
    cluster_->superuserExec("wiki", seed);

    if (ChildProcess::mountNamespacesAvailable()) capture_ = new SyslogCapture();
    port_ = repl::testing::freeLoopbackPort();
    writeConfiguration({"replica-client"});
    process_ = new ChildProcess(
        repl::testing::serverBinary(),
        ChildProcess::Options{.workingDirectory = dir_->path().string(),
                              .environment = cluster_->environment(),
                              .syslogSocket = capture_ != nullptr ? capture_->path() : ""});
    waitUntilListening(*process_, port_);
  }

  static void TearDownTestSuite() {
    delete process_;
    delete capture_;
    delete cluster_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(process_->running()) << process_->stderrText();
    writeConfiguration({"replica-client"});
    if (capture_ != nullptr) capture_->clear();
  }

  static void writeConfiguration(const std::vector<std::string>& validPeers) {
    std::string peers;
    for (const std::string& peer : validPeers) {
      peers += (peers.empty() ? "\"" : ",\"") + jsonText(peer) + "\"";
    }
    dir_->write("server.json", "{\"CAKeyFile\":\"" + clientRoot_.certPath +
                                   "\",\"MyCertificateFile\":\"" + serverCert_.certPath +
                                   "\",\"MyKeyFile\":\"" + serverCert_.keyPath +
                                   "\",\"ValidPeers\":[" + peers +
                                   "],\"ServiceAddress\":\"127.0.0.1:" + std::to_string(port_) +
                                   "\",\"DBUser\":\"replica\",\"DBPassword\":\"secret\","
                                   "\"DBName\":\"wiki\"}");
  }

  static HttpsClient client(const ClientIdentity& identity) {
    return HttpsClient("https://127.0.0.1:" + std::to_string(port_), serverRoot_.certPath,
                       identity);
  }
  static HttpsClient listedClient() { return client({listed_.certPath, listed_.keyPath}); }

  // The server's reports that arrive once `count` have (or the time ran
  // out), and a little later, so that a further one shows too.
  static std::vector<std::string> reports(size_t count) {
    capture_->waitFor([&](const auto& all) { return all.size() >= count; }, 10s);
    capture_->waitFor([&](const auto& all) { return all.size() > count; }, 300ms);
    return messagesOf(capture_->drain());
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline Issued clientRoot_, intermediate_, serverRoot_, serverCert_, listed_;
  static inline PgCluster* cluster_ = nullptr;
  static inline SyslogCapture* capture_ = nullptr;
  static inline ChildProcess* process_ = nullptr;
  static inline int port_ = 0;
};

// Refusals the TLS handshake makes, beyond the common ones: the handshake
// fails, no HTTP answer comes, nothing is reported.
TEST_F(ServerSecurityTest, HandshakeRefusesCertificatesThatDoNotVerifyForClientAuthentication) {
  TestPki& pki = *pki_;
  // An authority of the same name as the trusted one, with a key of its own.
  Issued impostorRoot = pki.issueRoot("impostor-root", {.commonName = "Security Client Root"});
  // An intermediate that may only issue for server authentication.
  Issued serverOnlyIntermediate = pki.issue(
      {.commonName = "Server-only Intermediate", .usages = {CertSpec::kServerAuth}, .isCa = true},
      clientRoot_);
  struct Case {
    std::string what;
    ClientIdentity identity;
  };
  auto identity = [](const Issued& issued) {
    return ClientIdentity{issued.chainPath, issued.keyPath};
  };
  const std::vector<Case> cases = {
      {"not yet valid", identity(pki.issue({.commonName = "replica-client",
                                            .usages = {CertSpec::kClientAuth},
                                            .notBeforeDaysFromNow = 1,
                                            .notAfterDaysFromNow = 30},
                                           clientRoot_))},
      {"issued by an impostor of the trusted authority's name",
       identity(pki.issue({.commonName = "replica-client", .usages = {CertSpec::kClientAuth}},
                          impostorRoot))},
      {"through an intermediate for server authentication only",
       identity(pki.issue({.commonName = "replica-client", .usages = {CertSpec::kClientAuth}},
                          serverOnlyIntermediate))},
      {"client authentication beside any purpose, expired",
       identity(pki.issue({.commonName = "replica-client",
                           .usages = {CertSpec::kAnyPurpose, CertSpec::kClientAuth},
                           .notBeforeDaysFromNow = -20,
                           .notAfterDaysFromNow = -10},
                          clientRoot_))},
      {"code signing only",
       identity(pki.issue({.commonName = "replica-client", .usages = {CertSpec::kCodeSigningOnly}},
                          clientRoot_))},
  };
  for (const Case& c : cases) {
    for (const std::string path : {"/", "/repl/wikis"}) {
      HttpAnswer answer = client(c.identity).get(path);
      EXPECT_NE(answer.code, CURLE_OK) << c.what << " " << path;
      EXPECT_EQ(answer.status, 0) << c.what << " " << path;
    }
  }
  EXPECT_EQ(listedClient().get("/repl/wikis").status, 200);
  EXPECT_TRUE(process_->running());
  if (capture_ == nullptr) GTEST_SKIP() << "no private mount namespaces: reports not captured";
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// Names that only look like a listed one: 403 and the two reports each.
TEST_F(ServerSecurityTest, NamesThatDifferOnlySlightlyAreRefusedWithTwoReports) {
  TestPki& pki = *pki_;
  struct Case {
    std::string what;
    CertSpec wanted;
  };
  const std::vector<Case> cases = {
      {"letter case", {.commonName = "Replica-Client", .usages = {CertSpec::kClientAuth}}},
      {"all upper case", {.commonName = "REPLICA-CLIENT", .usages = {CertSpec::kClientAuth}}},
      {"trailing blank", {.commonName = "replica-client ", .usages = {CertSpec::kClientAuth}}},
      {"leading blank", {.commonName = " replica-client", .usages = {CertSpec::kClientAuth}}},
      {"listed name first, another last",
       {.commonName = "replica-client",
        .extraCommonNames = {"stranger"},
        .usages = {CertSpec::kClientAuth}}},
      {"no common name", {.usages = {CertSpec::kClientAuth}, .withCommonName = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Issued issued = pki.issue(c.wanted, clientRoot_);
    if (capture_ != nullptr) capture_->clear();
    HttpAnswer answer = client({issued.certPath, issued.keyPath}).get("/repl/wikis");
    EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "");
    if (capture_ != nullptr) {
      EXPECT_EQ(reports(2),
                (std::vector<std::string>{"checkPeer: No valid certificate received from peer!\n",
                                          "Error: checkPeer: No valid certificate received from "
                                          "peer!\n"}));
    }
  }
  // The last of several common names is the one that counts.
  Issued lastListed = pki.issue({.commonName = "stranger",
                                 .extraCommonNames = {"replica-client"},
                                 .usages = {CertSpec::kClientAuth}},
                                clientRoot_);
  EXPECT_EQ(client({lastListed.certPath, lastListed.keyPath}).get("/repl/wikis").status, 200);
}

TEST_F(ServerSecurityTest, ANameListedOnlyOnTheIssuingAuthorityAdmits) {
  TestPki& pki = *pki_;
  Issued throughIntermediate =
      pki.issue({.commonName = "stranger", .usages = {CertSpec::kClientAuth}}, intermediate_);
  Issued underRoot =
      pki.issue({.commonName = "stranger", .usages = {CertSpec::kClientAuth}}, clientRoot_);
  writeConfiguration({"Security Intermediate"});
  EXPECT_EQ(client({throughIntermediate.chainPath, throughIntermediate.keyPath})
                .get("/repl/wikis")
                .status,
            200);
  // The root's other clients don't pass through that authority.
  EXPECT_EQ(client({underRoot.certPath, underRoot.keyPath}).get("/repl/wikis").status, 403);
  EXPECT_EQ(listedClient().get("/repl/wikis").status, 403);
  writeConfiguration({"replica-client"});
  EXPECT_EQ(listedClient().get("/repl/wikis").status, 200);
}

TEST_F(ServerSecurityTest, SqlMetacharactersInPathsAndNamesNeverChangeAStatement) {
  // Log every statement the server's role runs, from here on.
  // (ALTER SYSTEM runs only outside a transaction block: one a call.)
  cluster_->superuserExec("postgres", "ALTER SYSTEM SET log_statement = 'all'");
  cluster_->superuserExec("postgres", "ALTER SYSTEM SET log_line_prefix = '[%u] '");
  cluster_->superuserExec("postgres", "SELECT pg_reload_conf()");
  std::this_thread::sleep_for(500ms);
  const std::string logPath = cluster_->socketDir() + "/server.log";
  const auto logStart = std::filesystem::file_size(logPath);

  HttpsClient https = listedClient();
  // The empty record of each kind, from keys that match nothing.
  const std::string none = "00000000-0000-0000-0000-000000000000";
  struct Kind {
    std::string prefix;
    std::vector<std::string> captures;  // valid values, in path order
  };
  const std::vector<Kind> kinds = {
      {"/repl/wiki/", {kW, kTime}},
      {"/repl/page/", {kP, kW, kTime}},
      {"/repl/contentfield/", {kP, kW, kTime}},
      {"/repl/attachment/", {kP, kW, kTime}},
      {"/repl/activity/", {kP}},
      {"/repl/favoritewiki/", {"eve", kW, kTime}},
      {"/repl/lock/", {kW, kT}},
  };
  auto join = [](const std::string& prefix, const std::vector<std::string>& segments) {
    std::string path = prefix;
    for (size_t i = 0; i < segments.size(); ++i) path += (i == 0 ? "" : "/") + segments[i];
    return path;
  };
  int tried = 0, empty = 0, failed = 0, redirected = 0;
  for (const Kind& kind : kinds) {
    std::vector<std::string> nothing(kind.captures.size(), none);
    nothing.back() = kind.captures.back() == kTime ? kTime : none;
    if (kind.prefix == "/repl/favoritewiki/") nothing[0] = "nobody";
    HttpAnswer emptyAnswer = https.get(join(kind.prefix, nothing));
    ASSERT_EQ(emptyAnswer.status, 200) << kind.prefix;
    const std::string emptyRecord = emptyAnswer.body;
    ASSERT_THAT(emptyRecord, ::testing::HasSubstr("_id\":\"\"")) << kind.prefix;

    for (size_t at = 0; at < kind.captures.size(); ++at) {
      for (const std::string& payload : kPayloads) {
        for (const std::string& written : {percentEncode(payload), payload}) {
          // Raw text with blanks or quotes isn't a URL; only the escaped form
          // of those goes on the wire.
          if (written.find_first_of(" \"\\") != std::string::npos) continue;
          std::vector<std::string> segments = kind.captures;
          segments[at] = written;
          const std::string path = join(kind.prefix, segments);
          HttpAnswer answer = https.get(path);
          ++tried;
          ASSERT_EQ(answer.code, CURLE_OK) << path;
          if (answer.status == 200) {
            EXPECT_EQ(answer.body, emptyRecord) << path;
            ++empty;
          } else if (answer.status == 301) {
            // An escaped "/" makes the decoded path one to put in canonical
            // form first; no handler runs.
            EXPECT_NE(payload.find('/'), std::string::npos) << path;
            ++redirected;
          } else {
            EXPECT_EQ(answer.status, 500) << path;
            EXPECT_EQ(answer.body, "") << path;
            ++failed;
          }
        }
      }
    }
  }
  // Stored names come back exactly, each by its own name.
  for (size_t i = 0; i < kStoredNames.size(); ++i) {
    HttpAnswer answer =
        https.get("/repl/favoritewiki/" + percentEncode(kStoredNames[i]) + "/" + kW + "/" + kTime);
    EXPECT_EQ(answer.body, "{\"Username\":\"" + jsonText(kStoredNames[i]) + "\",\"Wiki_id\":\"" +
                               kW + "\",\"Modified\":\"2014-03-07T09:05:02Z\",\"Status\":\"s" +
                               std::to_string(i) + "\"}")
        << kStoredNames[i];
  }
  // The list carries every stored name as it is.
  const std::string list = https.get("/repl/favoritewikis").body;
  for (const std::string& name : kStoredNames) {
    EXPECT_THAT(list, ::testing::HasSubstr("\"Username\":\"" + jsonText(name) + "\""));
  }
  std::cout << "[ FIGURES ] " << tried << " item paths with SQL metacharacters: " << empty
            << " answered the empty record, " << failed << " failed the request, " << redirected
            << " redirected to their canonical form\n";

  EXPECT_EQ(cluster_->superuserExec("wiki", "SELECT x FROM sentinel"), (Rows{{"1"}}));
  EXPECT_EQ(cluster_->superuserExec("wiki", "SELECT count(*) FROM favoritewikis"),
            (Rows{{std::to_string(kStoredNames.size())}}));

  // The log: the server's statements ran, and none carried the mark in its
  // text (parameters are logged apart, on DETAIL lines).
  cluster_->superuserExec("postgres", "ALTER SYSTEM RESET log_statement");
  cluster_->superuserExec("postgres", "ALTER SYSTEM RESET log_line_prefix");
  cluster_->superuserExec("postgres", "SELECT pg_reload_conf()");
  std::ifstream log(logPath);
  log.seekg(static_cast<std::streamoff>(logStart));
  std::string line;
  int statements = 0;
  std::vector<std::string> marked;
  while (std::getline(log, line)) {
    if (line.rfind("[replica] ", 0) != 0) continue;
    const bool statement = line.find("LOG:  statement: ") != std::string::npos ||
                           line.find("LOG:  execute ") != std::string::npos;
    if (!statement) continue;
    ++statements;
    if (line.find(kMark) != std::string::npos) marked.push_back(line);
  }
  EXPECT_GT(statements, 0) << "the database logged none of the server's statements";
  EXPECT_THAT(marked, ::testing::IsEmpty());
  EXPECT_TRUE(process_->running());
}

}  // namespace
}  // namespace repl::server
