// The real `server` program over real mutual TLS, answering from a real
// PostgreSQL cluster, its system-log reports captured as they leave it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
using repl::testing::Rows;
using repl::testing::startWikiCluster;
using repl::testing::SyslogCapture;
using repl::testing::SyslogDatagram;
using repl::testing::TempDir;
using repl::testing::TestPki;
using repl::testing::waitUntilListening;
using testing::ClientIdentity;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::HttpsClient;
using ::testing::MatchesRegex;
using testing::PlainConnection;
using testing::RawTlsConnection;
using ::testing::StartsWith;

// The skip text where capture isn't possible. The HTTP checks of a test still run in that case;
// what is lost is the check of what reached the system log.
constexpr const char* kNoNamespaces =
    "private mount namespaces are not permitted here, so the system-log reports can't be "
    "captured; those checks are skipped";

// Each id repeats one digit, so a mix-up of two ids shows at once in a failure message. All have
// the shape of a UUID, which matters because the database refuses an activity key that isn't one.
const std::string kW1 = "11111111-1111-1111-1111-111111111111";
const std::string kP1 = "22222222-2222-2222-2222-222222222222";
const std::string kC1 = "33333333-3333-3333-3333-333333333333";
const std::string kA1 = "44444444-4444-4444-4444-444444444444";
const std::string kAc1 = "55555555-5555-5555-5555-555555555555";
const std::string kT1 = "66666666-6666-6666-6666-666666666666";
const std::string kW2 = "77777777-7777-7777-7777-777777777777";

// Replaces {W1}, {P1}, ... by the ids above.
std::string withIds(std::string text) {
  // The closing brace is part of each name, so "{A1}" can't match inside "{AC1}" and the order of
  // the list doesn't matter.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"{W1}", kW1},   {"{P1}", kP1}, {"{C1}", kC1}, {"{A1}", kA1},
      {"{AC1}", kAc1}, {"{T1}", kT1}, {"{W2}", kW2}};
  for (const auto& [name, id] : ids) {
    // The search resumes at the place just replaced. An id contains no brace, so it can't match
    // again and the loop ends.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), id);
    }
  }
  return text;
}

// Strips the directory, because the server runs with the certificate directory as its working
// directory and the configuration can name its files relative to that.
std::string fileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The configuration values that tests vary. The database user and password are fixed in
// serverJson(), and the JSON names no database host or port; the end-to-end suite hands the server
// process the cluster's environment.
struct ServerFiles {
  std::string caFile, certificateFile, keyFile;
  std::vector<std::string> validPeers;
  std::string address;
  std::string dbName = "wiki";
};

// Builds the JSON by plain concatenation without escaping, so no value may contain a quote or a
// backslash. The field names are those the server reads, and a changed spelling here would leave
// that setting out.
std::string serverJson(const ServerFiles& files) {
  std::string peers;
  for (const std::string& peer : files.validPeers) {
    // A comma goes before each peer but the first: the peers a and b give "a","b", and an empty
    // list gives an empty JSON array.
    peers += (peers.empty() ? "\"" : ",\"") + peer + "\"";
  }
  return "{\"CAKeyFile\":\"" + files.caFile + "\",\"MyCertificateFile\":\"" +
         files.certificateFile + "\",\"MyKeyFile\":\"" + files.keyFile + "\",\"ValidPeers\":[" +
         peers + "],\"ServiceAddress\":\"" + files.address +
         "\",\"DBUser\":\"replica\",\"DBPassword\":\"secret\",\"DBName\":\"" + files.dbName + "\"}";
}

// Waits until something accepts TCP connections on 127.0.0.1:port, or the
// server ends, or the time runs out.

std::vector<SyslogDatagram> parseAll(const std::vector<std::string>& datagrams) {
  // A datagram that can't be parsed fails the test but is left out of the result, so the result
  // can be shorter than the input. Callers therefore check the size before they index.
  std::vector<SyslogDatagram> parsed;
  for (const std::string& datagram : datagrams) {
    std::optional<SyslogDatagram> one = repl::testing::parseSyslogDatagram(datagram);
    // An EXPECT, since the ASSERT macros return without a value and so can't be used in a function
    // that returns a vector.
    EXPECT_TRUE(one.has_value()) << datagram;
    if (one) parsed.push_back(*one);
  }
  return parsed;
}

// Reduces reports to their texts, so that a whole list can be compared or printed in one failure
// message.
std::vector<std::string> messagesOf(const std::vector<SyslogDatagram>& reports) {
  std::vector<std::string> messages;
  for (const SyslogDatagram& report : reports) messages.push_back(report.message);
  return messages;
}

// The certificates of every case, and the server's own.
struct Certificates {
  // Issues everything up front. The order matters: an issuer has to exist before the certificates
  // it signs, so the roots and the intermediate come before the client certificates.
  explicit Certificates(const std::string& directory) : pki(directory) {
    // The authority the server is configured to trust for clients; its file becomes CAKeyFile. Its
    // common name also serves as a ValidPeers entry in one test.
    clientRoot = pki.issueRoot("client-root",
                               {.commonName = "Client Root", .usages = {CertSpec::kNoExtension}});
    // Signed by the client root but not in the server's authority file, so a certificate issued by
    // it is accepted only when the client sends the intermediate along.
    intermediate = pki.issue(
        {.commonName = "Client Intermediate", .usages = {CertSpec::kNoExtension}, .isCa = true},
        clientRoot);
    // Never given to the server, so whatever it signs stands for a client of an unknown authority.
    otherRoot = pki.issueRoot("other-root",
                              {.commonName = "Other Root", .usages = {CertSpec::kNoExtension}});
    // The clients use this root to check the server. It is separate from the client root, so the
    // two directions of mutual TLS don't vouch for each other by accident.
    serverRoot = pki.issueRoot("server-root",
                               {.commonName = "Server Root", .usages = {CertSpec::kNoExtension}});
    server = pki.issue({.commonName = "server",
                        .usages = {CertSpec::kServerAuth},
                        .dnsNames = {"localhost"},
                        .ipAddresses = {"127.0.0.1", "::1"}},
                       serverRoot);
    // Takes the spec by value so that it can fill in the name. Unless a case sets its own, the
    // name is "replica-client", the one in ValidPeers, so a refused certificate is refused for the
    // property under test and not for its name.
    auto client = [&](CertSpec wanted, const Issued& issuer) {
      if (wanted.commonName.empty()) wanted.commonName = "replica-client";
      return pki.issue(wanted, issuer);
    };
    listed = client({.usages = {CertSpec::kClientAuth}}, clientRoot);
    listedRsa = client({.usages = {CertSpec::kClientAuth}, .key = CertSpec::kRsa2048}, clientRoot);
    throughIntermediate = client({.usages = {CertSpec::kClientAuth}}, intermediate);
    // Passes the handshake, since the client root issued it, but its name isn't in ValidPeers. It
    // separates the two checks: liveness answers it, and the replication routes give it 403.
    unlisted = client({.commonName = "stranger", .usages = {CertSpec::kClientAuth}}, clientRoot);
    serverAuthOnly = client({.usages = {CertSpec::kServerAuth}}, clientRoot);
    noUsages = client({.usages = {CertSpec::kNoExtension}}, clientRoot);
    anyPurpose = client({.usages = {CertSpec::kAnyPurpose}}, clientRoot);
    // Valid from ten days ago until yesterday, so it is expired whatever day the test runs and
    // differs from the listed certificate in nothing else.
    expired = client(
        {.usages = {CertSpec::kClientAuth}, .notBeforeDaysFromNow = -10, .notAfterDaysFromNow = -1},
        clientRoot);
    edwards = client({.usages = {CertSpec::kClientAuth}, .key = CertSpec::kEd25519}, clientRoot);
    fromOtherRoot = client({.usages = {CertSpec::kClientAuth}}, otherRoot);
  }

  ClientIdentity identity(const Issued& issued) const { return {issued.certPath, issued.keyPath}; }
  // Sends the chain file in place of the single certificate, with the same key. For a certificate
  // from the intermediate this decides whether the server can build a path to its root.
  ClientIdentity withChain(const Issued& issued) const {
    return {issued.chainPath, issued.keyPath};
  }

  TestPki pki;
  Issued clientRoot, intermediate, otherRoot, serverRoot, server;
  Issued listed, listedRsa, throughIntermediate, unlisted, serverAuthOnly, noUsages, anyPurpose,
      expired, edwards, fromOtherRoot;
};

// A server process in a working directory holding "server.json", with its
// reports captured where namespaces allow it.
class RunningServer {
 public:
  // Sets up the capture but doesn't start the process, so a test can still write or change
  // server.json before it calls start().
  RunningServer(const std::string& directory, std::vector<std::string> environment)
      : directory_(directory), environment_(std::move(environment)) {
    // Left null where namespaces aren't permitted. The other methods test for that: clearing does
    // nothing and reports() returns an empty list.
    if (ChildProcess::mountNamespacesAvailable()) capture_ = std::make_unique<SyslogCapture>();
  }

  // Launches the server with its system-log socket pointed at the capture, or with an empty path
  // when there is none. The capture already exists at this point, so reports made during start-up
  // are caught too.
  void start() {
    process_ = std::make_unique<ChildProcess>(
        repl::testing::serverBinary(),
        ChildProcess::Options{.workingDirectory = directory_,
                              .environment = environment_,
                              .syslogSocket = capture_ ? capture_->path() : ""});
  }

  // Valid only after start(); before that there is no process to refer to.
  ChildProcess& process() { return *process_; }
  bool capturing() const { return capture_ != nullptr; }
  // Drops what earlier requests left behind, so that the counts given to reports() start from
  // zero.
  void clearReports() {
    if (capture_) capture_->clear();
  }

  // The reports that arrive once `count` have arrived (or the time ran out),
  // and a little later, so that an unexpected further report shows too.
  std::vector<SyslogDatagram> reports(size_t count) {
    // An empty list here means "not captured", not "nothing reported", so callers have to ask
    // capturing() before they draw a conclusion from it.
    if (!capture_) return {};
    // Returns as soon as enough reports are there, with ten seconds as the bound for a slow
    // machine. With a count of 0 the condition holds at once.
    capture_->waitFor([&](const auto& all) { return all.size() >= count; }, 10s);
    // Waits for one report too many. With a count of 2 it ends early on a third; with a count of 0
    // these 300 ms are the whole window in which an unwanted report can show.
    capture_->waitFor([&](const auto& all) { return all.size() > count; }, 300ms);
    return parseAll(capture_->drain());
  }

 private:
  std::string directory_;
  std::vector<std::string> environment_;
  // Declared before the process, and members are destroyed in reverse order, so the process goes
  // away before the socket it reports to.
  std::unique_ptr<SyslogCapture> capture_;
  std::unique_ptr<ChildProcess> process_;
};

// ---------------------------------------------------------------------------
// One server, one cluster and one set of certificates for the cases below.

class ServerEndToEnd : public ::testing::Test {
 protected:
  // Runs once for the suite. The steps depend on each other: the directory holds the certificates,
  // the configuration names them and the port, and the server reads the configuration when it
  // starts.
  static void SetUpTestSuite() {
    // Some tests write to connections that the server may already have closed. Without this, such
    // a write would end the test program by signal, where now it merely fails.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new TempDir("server-e2e");
    certs_ = new Certificates(dir_->path().string());
    // The zone is always 5:30 ahead of UTC, which makes columns with a time zone easy to tell from
    // those without: an activity stored as 12:00:00+00 is answered as 17:30:00+05:30, while a
    // page's time keeps its digits and gets a Z. release() passes ownership to the raw pointer,
    // which TearDownTestSuite() deletes.
    cluster_ = startWikiCluster({.timezone = "Asia/Kolkata"}, "replica", "secret").release();
    seedDatabase();

    port_ = repl::testing::freeLoopbackPort();
    // Kept as the baseline. Tests that change the configuration work on a copy and write this one
    // back, because the server and its file are shared by the whole suite.
    files_ = ServerFiles{.caFile = fileName(certs_->clientRoot.certPath),
                         .certificateFile = fileName(certs_->server.certPath),
                         .keyFile = fileName(certs_->server.keyPath),
                         .validPeers = {"replica-client"},
                         .address = "127.0.0.1:" + std::to_string(port_)};
    writeConfiguration(files_);
    server_ = new RunningServer(dir_->path().string(), cluster_->environment());
    server_->start();
    // Without this wait the first test could connect before the server listens. If the server
    // ended instead, its standard error says why.
    ASSERT_TRUE(waitUntilListening(server_->process(), port_)) << server_->process().stderrText();
  }

  // Undoes the set-up in reverse: the server goes before the database it uses, and the directory
  // last, since the others have files in it. Deleting a pointer that was never set does nothing,
  // so this also holds after a set-up that stopped early.
  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
    delete certs_;
    delete dir_;
  }

  // Runs before each test, so a server that died in one test is reported at the start of the next,
  // together with its standard error, and not as a puzzling connection failure.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
    server_->clearReports();
  }

  // Fills both databases through the superuser. The expected JSON in the tests is written out from
  // these rows, so a change here has to be repeated there.
  static void seedDatabase() {
    // One row per table, with values picked for their encoding: markup characters in the wiki
    // title, a line break and quotes in the content, fractions of a second of different lengths,
    // and a user name with both a space and a plus sign. Columns given as empty strings are
    // expected to be absent from the item answers.
    cluster_->superuserExec("wiki", withIds(R"sql(
      insert into wikis values ('{W1}', 'Main <wiki> & co', '', 'alice', 'r', 'w', 'a', 'active',
                                '2014-03-07 09:05:02.5');
      insert into pages values ('{P1}', '{W1}', '/Home', 'Home', 'alice', '', '', '', true, 3, 1,
                                '', '2014-03-07 09:05:02');
      insert into contentfields values ('{C1}', '{W1}', E'line1\nline2 "q"',
                                        '2015-01-02 03:04:05.123456', 's', 'bob');
      insert into attachments values ('{A1}', '{W1}', decode('aGVsbG8=', 'base64'), 'text/plain',
                                      'h.txt', 'carol', '2016-06-30 23:59:59', '');
      insert into activities values ('{AC1}', '2017-01-01 12:00:00+00', 'u1', 'Dora', 'edit',
                                     'page', 'Home', '{P1}', 'r', '', '');
      insert into favoritewikis values ('eve smith+x', '{W1}', '2018-05-05 05:05:05.5+00', 'fav');
      insert into locks values ('{T1}', '{W1}', 'frank', 'Frank F', '2019-09-09 09:09:09+00');
    )sql"));
    // A second database: another wiki, a NULL where a page's title should
    // be, and a time the JSON form can't write.
    cluster_->createDatabase("wiki2", "replica");
    // The tables have to exist before the statements below can alter and fill them.
    cluster_->applySchema("wiki2");
    // The wiki has an id of its own, so a wiki list shows which database answered. The page reuses
    // the ids and time it has in the first database, so the same item path finds a row in both,
    // here one with a NULL title. The NOT NULL rule has to be dropped before that insert.
    cluster_->superuserExec("wiki2", withIds(R"sql(
      insert into wikis (wiki_id, title, modified) values ('{W2}', 'Second', '2020-02-02 02:02:02');
      alter table pages alter column title drop not null;
      insert into pages (page_id, wiki_id, title, modified)
        values ('{P1}', '{W1}', null, '2014-03-07 09:05:02');
      insert into contentfields (contentfield_id, wiki_id, modified)
        values ('{C1}', '{W1}', '10000-01-01 00:00:00');
    )sql"));
  }

  // Replaces server.json in the server's working directory. The running server takes up the change
  // with the next request, so a test that writes anything but files_ has to write files_ back
  // before it ends.
  static void writeConfiguration(const ServerFiles& files) {
    dir_->write("server.json", serverJson(files));
  }

  static std::string baseUrl() { return "https://127.0.0.1:" + std::to_string(port_); }

  // Returns a new client on each call, so two calls never share a connection. Tests about a kept
  // connection hold on to one client; tests about parallel requests make one per request.
  static HttpsClient client(const ClientIdentity& identity) {
    return HttpsClient(baseUrl(), certs_->serverRoot.certPath, identity);
  }
  static HttpsClient listedClient() { return client(certs_->identity(certs_->listed)); }

  // For bytes that an ordinary HTTP client wouldn't send, such as malformed or half-finished
  // requests, with the same certificate as listedClient().
  static RawTlsConnection rawConnection() {
    return RawTlsConnection(port_, certs_->serverRoot.certPath, certs_->listed.certPath,
                            certs_->listed.keyPath);
  }

  // Expects the two reports of a failure checked under a label: the check's
  // message, then "Error: " with the same message.
  void expectLabelledFailure(const std::string& messageStart) {
    // The skip returns from this helper, not from the test that called it: the test runs on, its
    // remaining checks still count, and it is shown as skipped. The same goes for the ASSERT
    // below, which stops this helper alone.
    if (!server_->capturing()) GTEST_SKIP() << kNoNamespaces;
    std::vector<SyslogDatagram> reports = server_->reports(2);
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(messagesOf(reports));
    EXPECT_THAT(reports[0].message, StartsWith(messageStart));
    // The comparison includes any line break at the end of the first message, so the second report
    // has to repeat the text byte for byte.
    EXPECT_EQ(reports[1].message, "Error: " + reports[0].message);
    for (const SyslogDatagram& report : reports) {
      EXPECT_EQ(report.priority, 3);
      EXPECT_EQ(report.tag, "SyncServer");
      // Ties the report to the process under test, so a report from some other program in the
      // capture would fail here.
      EXPECT_EQ(report.pid, server_->process().pid());
    }
  }

  void expectNoReports() {
    if (!server_->capturing()) GTEST_SKIP() << kNoNamespaces;
    // Takes at least the 300 ms that reports() spends waiting for a surplus report, which is why
    // tests call it once after their requests and not after each one.
    EXPECT_THAT(messagesOf(server_->reports(0)), ::testing::IsEmpty());
  }

  // A failed request tells the client nothing beyond its status: the body is empty and the reason
  // goes to the system log. The curl code is checked apart from the status, because the exchange
  // itself has to succeed.
  static void expectFailedAnswer(const HttpAnswer& answer, long status) {
    EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header("Content-Length"), "0");
  }

  // Static because googletest makes a new fixture object for each test, while the server, the
  // cluster and the certificates are too slow to build every time. Tests thus share state and have
  // to leave it as they found it.
  static inline TempDir* dir_ = nullptr;
  static inline Certificates* certs_ = nullptr;
  static inline PgCluster* cluster_ = nullptr;
  static inline RunningServer* server_ = nullptr;
  static inline ServerFiles files_;
  static inline int port_ = 0;
};

TEST_F(ServerEndToEnd, AnswersEveryRouteWithTheExactJson) {
  struct Case {
    std::string path, body;
  };
  // Lists and items belong together: an item path is made of the keys and the time that its list
  // answers. Activities and locks are the exceptions: their lists give the zero time
  // 0001-01-01T00:00:00Z and their item paths carry no time. A lock's path also names the wiki
  // first and the target second, the reverse of its JSON. The plus sign in the user name stands
  // for itself in a path, while the space is written %20.
  const std::vector<Case> cases = {
      {"/repl/wikis", R"([{"Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02.5Z"}])"},
      {"/repl/wiki/{W1}/2014-03-07T09:05:02.5+00:00",
       R"({"Wiki_id":"{W1}","Title":"Main \u003cwiki\u003e \u0026 co","Create_user":"alice",)"
       R"("Readacl":"r","Writeacl":"w","Adminacl":"a","Status":"active",)"
       R"("Modified":"2014-03-07T09:05:02.5Z"})"},
      {"/repl/pages", R"([{"Page_id":"{P1}","Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02Z"}])"},
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z",
       R"({"Page_id":"{P1}","Wiki_id":"{W1}","Path":"/Home","Title":"Home","Create_user":"alice",)"
       R"("Stopinheritation":true,"Index":3,"Depth":1,"Modified":"2014-03-07T09:05:02Z"})"},
      {"/repl/contentfields",
       R"([{"Contentfield_id":"{C1}","Wiki_id":"{W1}","Modified":"2015-01-02T03:04:05.123456Z"}])"},
      {"/repl/contentfield/{C1}/{W1}/2015-01-02T03:04:05.123456%2B00:00",
       R"({"Contentfield_id":"{C1}","Wiki_id":"{W1}","Content":"line1\nline2 \"q\"",)"
       R"("Modified":"2015-01-02T03:04:05.123456Z","Status":"s","Create_user":"bob"})"},
      {"/repl/attachments",
       R"([{"Attachment_id":"{A1}","Wiki_id":"{W1}","Modified":"2016-06-30T23:59:59Z"}])"},
      {"/repl/attachment/{A1}/{W1}/2016-06-30T23:59:59Z",
       R"({"Attachment_id":"{A1}","Wiki_id":"{W1}","Attachment":"aGVsbG8=","Mime":"text/plain",)"
       R"("Filename":"h.txt","Create_user":"carol","Modified":"2016-06-30T23:59:59Z"})"},
      {"/repl/activities", R"([{"Activity_id":"{AC1}","Timestamp":"0001-01-01T00:00:00Z"}])"},
      {"/repl/activity/{AC1}",
       R"({"Activity_id":"{AC1}","Timestamp":"2017-01-01T17:30:00+05:30","User_id":"u1",)"
       R"("User_name":"Dora","Activity_type":"edit","Target_type":"page","Target_title":"Home",)"
       R"("Target_id":"{P1}","Readacl":"r"})"},
      {"/repl/favoritewikis",
       R"([{"Username":"eve smith+x","Wiki_id":"{W1}","Modified":"2018-05-05T10:35:05.5+05:30"}])"},
      {"/repl/favoritewiki/eve%20smith+x/{W1}/2018-05-05T10:35:05.5+05:30",
       R"({"Username":"eve smith+x","Wiki_id":"{W1}","Modified":"2018-05-05T10:35:05.5+05:30",)"
       R"("Status":"fav"})"},
      {"/repl/locks",
       R"([{"Target_id":"{T1}","Wiki_id":"{W1}","Modified":"0001-01-01T00:00:00Z"}])"},
      {"/repl/lock/{W1}/{T1}",
       R"({"Target_id":"{T1}","Wiki_id":"{W1}","Username":"frank","Realname":"Frank F",)"
       R"("Modified":"2019-09-09T14:39:09+05:30"})"},
  };
  // One client serves both rounds, so the second round differs from the first in the state of the
  // server's pool and not in the TLS connection.
  HttpsClient https = listedClient();
  // The second round finds each item statement prepared on an idle pooled
  // connection and answers without a worker thread: the same answers.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& c : cases) {
      HttpAnswer answer = https.get(withIds(c.path));
      // An ASSERT, since after a failed transfer the status, body and headers below would tell
      // nothing.
      ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
      EXPECT_EQ(answer.status, 200) << c.path;
      EXPECT_EQ(answer.body, withIds(c.body)) << c.path;
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
  expectNoReports();
}

TEST_F(ServerEndToEnd, ItemPathsReadTimesKeysAndExtraSegmentsAsWritten) {
  const std::string page =
      withIds(R"({"Page_id":"{P1}","Wiki_id":"{W1}","Path":"/Home","Title":"Home",)"
              R"("Create_user":"alice","Stopinheritation":true,"Index":3,"Depth":1,)"
              R"("Modified":"2014-03-07T09:05:02Z"})");
  // With no matching row the ids and the time still appear, as empty strings and the zero time,
  // while the other fields are left out.
  const std::string emptyLock =
      R"({"Target_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})";
  struct Case {
    std::string path, body;
  };
  // The page variants all have to name the same moment, 09:05:02 UTC, and get the same body. The
  // unmatched page asks for one second later. The unmatched lock uses ids that do exist but in the
  // wrong order, so it looks for wiki {T1} and target {W1}.
  const std::vector<Case> cases = {
      // Offset zero written three ways; the time part percent-encoded.
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z", page},
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02+00:00", page},
      {"/repl/page/{P1}/{W1}/2014-03-07T09%3A05%3A02.000%2B00%3A00", page},
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z/further/segments", page},
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z?query=ignored", page},
      // Keys that match no row: the empty record, not an error.
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:03Z",
       R"({"Page_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})"},
      {"/repl/lock/{T1}/{W1}", emptyLock},
  };
  HttpsClient https = listedClient();
  for (const Case& c : cases) {
    HttpAnswer answer = https.get(withIds(c.path));
    EXPECT_EQ(answer.status, 200) << c.path;
    // The body is compared as it is: the page text had its ids filled in above, and the empty
    // records contain none.
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  expectNoReports();
}

TEST_F(ServerEndToEnd, LivenessAnswersEveryMethodOnUnclaimedPaths) {
  struct Case {
    std::string method, path;
  };
  // Most of these are near misses of a real route: a slash or a segment too many, or the wrong
  // case. A list route claims exactly its own path, so all of them fall through to the liveness
  // answer, whatever the method.
  const std::vector<Case> cases = {
      {"GET", "/"},
      {"POST", "/"},
      {"DELETE", "/"},
      {"GET", "/repl/"},
      {"GET", "/repl/wikis/"},
      {"PUT", "/repl/wikis/more"},
      {"GET", "/REPL/WIKIS"},
      {"GET", "/repl/attachments/"},
      {"GET", "/anything?x=1"},
  };
  // Liveness needs no listed name, only a trusted certificate.
  HttpsClient https = client(certs_->identity(certs_->unlisted));
  for (const Case& c : cases) {
    HttpAnswer answer = https.request(c.method, c.path);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, "ALIVE") << c.method << " " << c.path;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("Content-Length"), "5");
  }
  // HEAD announces the length that GET would send, the 5 bytes of "ALIVE", but sends no body.
  HttpAnswer head = https.request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "5");
  expectNoReports();
}

TEST_F(ServerEndToEnd, RedirectsToCanonicalPathsAndSubtreePatterns) {
  struct Case {
    std::string path, location;
  };
  // An item route without its final slash is sent to the form with one. Other paths are cleaned of
  // doubled slashes and dot segments, with a final slash and the query kept. Cleaning works on the
  // decoded path: %2F%2F becomes two slashes and then one.
  const std::vector<Case> cases = {
      {"/repl/wiki", "/repl/wiki/"},
      {"/repl/lock?x=1", "/repl/lock/?x=1"},
      {"/repl//wikis", "/repl/wikis"},
      {"/repl/./wikis", "/repl/wikis"},
      {"/repl/x/../wikis?since=1", "/repl/wikis?since=1"},
      {"/repl/wiki/a//b/", "/repl/wiki/a/b/"},
      {"/repl%2F%2Fwikis", "/repl/wikis"},
  };
  // This relies on the client not following redirects; otherwise the 301 and its Location would
  // never be seen here.
  HttpsClient https = listedClient();
  for (const Case& c : cases) {
    HttpAnswer answer = https.get(c.path);
    EXPECT_EQ(answer.status, 301) << c.path;
    EXPECT_EQ(answer.header("Location"), c.location) << c.path;
    EXPECT_EQ(answer.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
  expectNoReports();
}

TEST_F(ServerEndToEnd, ReplicationRoutesIgnoreMethodAndQueryAndKeepTheConnection) {
  HttpsClient https = listedClient();
  HttpAnswer first = https.get("/repl/wikis");
  ASSERT_EQ(first.status, 200);
  // The first request has to open a connection, which shows that the counter works before the sum
  // at the end relies on it.
  EXPECT_EQ(first.newConnections, 1);
  // Compared with the plain GET above: neither the method nor the query may change the answer.
  HttpAnswer posted = https.request("POST", "/repl/wikis?since=yesterday");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, first.body);
  // A failed request leaves the connection open too.
  HttpAnswer failed = https.get("/repl/wiki/");
  expectFailedAnswer(failed, 500);
  // Its one report is taken here, so that it can't reach the next test late.
  if (server_->capturing()) {
    EXPECT_EQ(server_->reports(1).size(), 1u);
  }
  HttpAnswer again = https.get("/repl/wikis");
  EXPECT_EQ(again.body, first.body);
  // The counts can't be negative, so a sum of 0 means that none of the three later requests had to
  // connect again, including the one after the failed request.
  EXPECT_EQ(posted.newConnections + failed.newConnections + again.newConnections, 0);
}

TEST_F(ServerEndToEnd, HandshakeRefusalsGetNoAnswerAndLeaveNoReport) {
  struct Case {
    std::string what;
    ClientIdentity identity;
  };
  // Apart from the missing certificate, each entry lacks a single thing that the listed one has.
  // "Any purpose" is refused as well, so the certificate has to name client authentication itself.
  const std::vector<Case> cases = {
      {"no certificate", {}},
      {"another authority", certs_->identity(certs_->fromOtherRoot)},
      {"server authentication only", certs_->identity(certs_->serverAuthOnly)},
      {"no extended key usage", certs_->identity(certs_->noUsages)},
      {"any purpose only", certs_->identity(certs_->anyPurpose)},
      {"expired", certs_->identity(certs_->expired)},
      {"Ed25519 key", certs_->identity(certs_->edwards)},
      {"intermediate not sent", certs_->identity(certs_->throughIntermediate)},
  };
  for (const Case& c : cases) {
    // The liveness path is tried too, because it answers any trusted certificate. A refusal there
    // shows that the connection ends in the handshake, before any route is chosen.
    for (const std::string path : {"/", "/repl/wikis"}) {
      HttpAnswer answer = client(c.identity).get(path);
      EXPECT_NE(answer.code, CURLE_OK) << c.what << " " << path;
      // Status 0 means that no HTTP response arrived at all, as opposed to an error answer such as
      // 403.
      EXPECT_EQ(answer.status, 0) << c.what << " " << path;
    }
  }
  // Those that are admitted: an RSA key, and a certificate sent with its
  // intermediate.
  EXPECT_EQ(client(certs_->identity(certs_->listedRsa)).get("/repl/locks").status, 200);
  // The same certificate as in the last refused case above; the one difference is that its
  // intermediate is sent with it.
  EXPECT_EQ(client(certs_->withChain(certs_->throughIntermediate)).get("/repl/locks").status, 200);
  EXPECT_TRUE(server_->process().running());
  expectNoReports();
}

TEST_F(ServerEndToEnd, NegotiatesHttp11Only) {
  // Like rawConnection(), but with a chosen list of offered protocols. The list is in wire form,
  // each name preceded by a byte with its length.
  auto connect = [](const std::string& alpn) {
    return RawTlsConnection(port_, certs_->serverRoot.certPath, certs_->listed.certPath,
                            certs_->listed.keyPath, alpn);
  };
  // The counts in the list are 2 for "h2" and 8 for "http/1.1"; with the two length bytes that
  // makes the 12 given to the constructor.
  RawTlsConnection both = connect(std::string("\x02h2\x08http/1.1", 12));
  ASSERT_TRUE(both.connected());
  EXPECT_EQ(both.selectedProtocol(), "http/1.1");
  // A client that offers no protocols is still served, and no protocol is then selected.
  RawTlsConnection none = connect("");
  ASSERT_TRUE(none.connected());
  EXPECT_EQ(none.selectedProtocol(), "");
  // With nothing in common the server ends the handshake; it doesn't carry on with a protocol the
  // client didn't offer. One length byte and two letters make the 3.
  EXPECT_FALSE(connect(std::string("\x02h2", 3)).connected());
}

TEST_F(ServerEndToEnd, RefusedPeerGets403AndTwoReports) {
  // This client is trusted at the TLS level, so it gets a proper HTTP answer. The refusal comes
  // from the check of its name against ValidPeers.
  HttpAnswer answer = client(certs_->identity(certs_->unlisted)).get("/repl/wikis");
  expectFailedAnswer(answer, 403);
  expectLabelledFailure("checkPeer: No valid certificate received from peer!\n");
}

TEST_F(ServerEndToEnd, KeysTheDatabaseRefusesFailUnderDbQuery) {
  // Neither key is a UUID, but the route passes them on, so it is the database that refuses them.
  // This differs from the wiki and lock paths of the next test, which fail before any query.
  for (const std::string path : {"/repl/activity/abc", "/repl/activity/-"}) {
    // With the statement prepared on the pooled connection, the failure
    // comes from a statement run without a worker thread first.
    EXPECT_EQ(listedClient().get(withIds("/repl/activity/{AC1}")).status, 200);
    // Starts the count afresh for each key, so that reports of the previous round can't be taken
    // for those of this one.
    server_->clearReports();
    expectFailedAnswer(listedClient().get(path), 500);
    expectLabelledFailure("db.Query: ");
    if (server_->capturing()) {
      EXPECT_THAT(server_->reports(2)[0].message, HasSubstr("uuid")) << path;
    }
  }
}

TEST_F(ServerEndToEnd, UnmatchedItemPathLeavesOneReportAndMakesNoQuery) {
  // With the database down, a query would add a "db.Query" report.
  cluster_->stop();
  struct Case {
    std::string path, report;
  };
  // The number in brackets depends on the route, 2 for a wiki and 1 for a lock, so the expected
  // text is given per case.
  const std::vector<Case> cases = {
      {"/repl/wiki/", "Error: runtime error: index out of range [2] with length 0\n"},
      {"/repl/wiki/ABCDEF12-0000/2014-03-07T09:05:02Z",
       "Error: runtime error: index out of range [2] with length 0\n"},
      {"/repl/lock/{W1}", "Error: runtime error: index out of range [1] with length 0\n"},
  };
  for (const Case& c : cases) {
    server_->clearReports();
    expectFailedAnswer(listedClient().get(withIds(c.path)), 500);
    if (server_->capturing()) {
      // Comparing the whole list checks the text and the count together: a second report, such as
      // one from a query, would fail it.
      EXPECT_EQ(messagesOf(server_->reports(1)), std::vector<std::string>{c.report}) << c.path;
    }
  }
  // The cluster is shared, so it has to be up again before the test ends. The checks above are
  // EXPECTs, which don't return early and skip this line.
  cluster_->restart();
  // Comes last because a skip returns from the test at once; placed earlier it would leave the
  // cluster stopped and the answers unchecked.
  if (!server_->capturing()) GTEST_SKIP() << kNoNamespaces;
}

TEST_F(ServerEndToEnd, UnreadableTimesFailUnderTheKindsLabel) {
  struct Case {
    std::string path, label;
  };
  // The three times have ten digits after the point, a space at the end, and no offset from UTC.
  // The label names the kind of record. The user "eve" has no row, yet the answer is a failure and
  // not an empty record, so the time is read before anything is looked up.
  const std::vector<Case> cases = {
      {"/repl/wiki/{W1}/2014-03-07T09:05:02.1234567891Z", "Unable to parse wiki time: "},
      {"/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z%20", "Unable to parse page time: "},
      {"/repl/favoritewiki/eve/{W1}/2018-05-05T10:35:05", "Unable to parse favoritewiki time: "},
  };
  for (const Case& c : cases) {
    server_->clearReports();
    expectFailedAnswer(listedClient().get(withIds(c.path)), 500);
    expectLabelledFailure(c.label);
  }
}

TEST_F(ServerEndToEnd, DatabaseDownFailsUnderDbQueryAndARefusedPeerNeverReachesIt) {
  // Stopped for the whole test, so that both requests below meet a database that is down.
  cluster_->stop();
  expectFailedAnswer(listedClient().get("/repl/wikis"), 500);
  expectLabelledFailure("db.Query: ");
  server_->clearReports();
  // The database is still down, so a query would have given 500. The 403 shows that the peer is
  // checked first.
  expectFailedAnswer(client(certs_->identity(certs_->unlisted)).get("/repl/wikis"), 403);
  expectLabelledFailure("checkPeer: ");
  cluster_->restart();
  // The server finds the restarted database by itself, without being started again, and later
  // tests depend on that.
  EXPECT_EQ(listedClient().get("/repl/wikis").status, 200);
}

TEST_F(ServerEndToEnd, BadConfigurationFailsTheRequestAndTheServerServesOn) {
  // JSON that breaks off in the middle. The server is already running with a good configuration,
  // so this tests the reading done for a request, not the one at start-up.
  dir_->write("server.json", "{\"DBName\": ");
  HttpsClient https = listedClient();
  expectFailedAnswer(https.get("/repl/wikis"), 500);
  if (server_->capturing()) {
    std::vector<SyslogDatagram> reports = server_->reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0].message, StartsWith("ConfigFrom: Bad json: "));
    EXPECT_EQ(reports[1].message, "Error: " + reports[0].message);
  }
  // The second kind of failure: the file is gone, where before it was there but unreadable as
  // JSON. The label after "ConfigFrom: " tells the two apart.
  std::filesystem::remove(dir_->path() / "server.json");
  server_->clearReports();
  expectFailedAnswer(https.get("/repl/pages"), 500);
  if (server_->capturing()) {
    std::vector<SyslogDatagram> reports = server_->reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0].message, StartsWith("ConfigFrom: ReadFile: "));
  }
  // Liveness is answered even while there is no configuration file, so it says that the process
  // serves, not that replication would work.
  EXPECT_EQ(https.get("/").body, "ALIVE");
  EXPECT_TRUE(server_->process().running());

  // Puts the shared file back and, with the request below, shows that the server recovers without
  // a restart.
  writeConfiguration(files_);
  EXPECT_EQ(https.get("/repl/wikis").status, 200);
}

TEST_F(ServerEndToEnd, ConfigurationChangesApplyFromTheNextRequest) {
  HttpsClient https = listedClient();
  // A copy with one field changed, so that files_ stays intact for the restore at the end.
  ServerFiles changed = files_;
  changed.dbName = "wiki2";
  writeConfiguration(changed);
  EXPECT_EQ(https.get("/repl/wikis").body,
            withIds(R"([{"Wiki_id":"{W2}","Modified":"2020-02-02T02:02:02Z"}])"));
  expectNoReports();

  // wiki2 holds a NULL title and a time in the year 10000.
  // Twice: the second request finds its statement prepared on a pooled
  // connection, and still fails exactly once, with the same reports.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server_->clearReports();
    expectFailedAnswer(https.get(withIds("/repl/page/{P1}/{W1}/2014-03-07T09:05:02Z")), 500);
    // The index counts from 0, so the title is the fourth column of the statement. The full
    // message is given because both rounds have to fail in the same way, whichever path ran the
    // statement.
    expectLabelledFailure(
        "rows.Scan: sql: Scan error on column index 3, name \"title\": converting NULL to "
        "string is unsupported\n");
  }
  server_->clearReports();
  // The query itself succeeds here; the failure comes later, when the row from the year 10000 is
  // written as JSON, hence the different label.
  expectFailedAnswer(https.get("/repl/contentfields"), 500);
  expectLabelledFailure("json.buildJSON: ");

  // ValidPeers: the authority's name admits every client it issued.
  changed = files_;
  changed.validPeers = {"Client Root"};
  writeConfiguration(changed);
  EXPECT_EQ(client(certs_->identity(certs_->unlisted)).get("/repl/locks").status, 200);
  // Names are compared exactly: the space at the end isn't trimmed, so even the usual client is
  // refused.
  changed.validPeers = {"replica-client "};
  writeConfiguration(changed);
  EXPECT_EQ(https.get("/repl/locks").status, 403);

  writeConfiguration(files_);
  EXPECT_EQ(https.get("/repl/locks").status, 200);
}

// The server keeps its database connections open between requests: one that
// the database ended meanwhile is replaced without failing the request, and a
// changed database name reaches that database at once, in either direction.
TEST_F(ServerEndToEnd, PooledConnectionsFollowTheConfigurationAndSurviveTheirEnd) {
  HttpsClient https = listedClient();
  // Taken while the original configuration is in force, as the reference for every later answer
  // from that database.
  const std::string wikis = https.get("/repl/wikis").body;
  ASSERT_THAT(wikis, ::testing::HasSubstr(withIds("{W1}")));
  const std::string wiki2 = withIds(R"([{"Wiki_id":"{W2}","Modified":"2020-02-02T02:02:02Z"}])");
  ServerFiles changed = files_;
  changed.dbName = "wiki2";
  // In the second round the server has already had connections to both databases. A pool that
  // handed out one without regard to the configured name would return the wrong wiki list.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    writeConfiguration(changed);
    EXPECT_EQ(https.get("/repl/wikis").body, wiki2);
    writeConfiguration(files_);
    EXPECT_EQ(https.get("/repl/wikis").body, wikis);
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Ends every backend of the server's database user. It is run from the "postgres" database as
    // superuser, so the statement doesn't end its own connection.
    Rows ended = cluster_->superuserExec(
        "postgres",
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'replica'");
    // At least one connection has to have been open; otherwise nothing was cut and the requests
    // below would prove nothing.
    EXPECT_FALSE(ended.empty());
    EXPECT_EQ(https.get("/repl/wikis").body, wikis);
    EXPECT_EQ(https.get(withIds("/repl/activity/{AC1}")).status, 200);
  }
  // An item request is the first to meet the ended connection, one on which
  // its statement was prepared.
  const std::string activity = https.get(withIds("/repl/activity/{AC1}")).body;
  ASSERT_THAT(activity, ::testing::HasSubstr(withIds("{AC1}")));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cluster_->superuserExec(
        "postgres",
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'replica'");
    EXPECT_EQ(https.get(withIds("/repl/activity/{AC1}")).body, activity);
  }
  // Replacing a dead connection must leave no trace in the log either, in addition to not failing
  // the request.
  expectNoReports();
}

TEST_F(ServerEndToEnd, WhatIsNotValidHttpGets400AndAnOversizedHeader413) {
  // In order: a header line without a colon, a request line without a version, a missing Host, a
  // broken percent escape, and a target that doesn't begin with a slash.
  const std::vector<std::string> invalid = {
      "GET /repl/wikis HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
      "GET /repl/wikis\r\n\r\n",
      "GET /repl/wikis HTTP/1.1\r\n\r\n",  // HTTP/1.1 needs a Host
      "GET /repl/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET repl/wikis HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  // Each request gets a connection of its own, as the server closes it after the 400; reading
  // until the close depends on that.
  for (const std::string& request : invalid) {
    RawTlsConnection tls = rawConnection();
    ASSERT_TRUE(tls.connected());
    ASSERT_TRUE(tls.send(request));
    EXPECT_THAT(tls.readUntilClosed(), StartsWith("HTTP/1.1 400 Bad Request\r\n")) << request;
  }

  RawTlsConnection tls = rawConnection();
  ASSERT_TRUE(tls.connected());
  // The filler alone is 1048576 + 8192 = 1056768 bytes, and the blank line that ends a header
  // never comes. The server has to refuse on size without waiting for the end.
  std::string header =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string((1 << 20) + 8192, 'a');
  // The result isn't checked, because the server may answer and close while the filler is still
  // being sent.
  tls.send(header);
  EXPECT_THAT(tls.readResponse(), StartsWith("HTTP/1.1 413 "));

  // Just under the limit is fine.
  RawTlsConnection fits = rawConnection();
  ASSERT_TRUE(fits.connected());
  // The filler is exactly 1048576 bytes, so the whole header is slightly larger than that and
  // still accepted. The limit therefore lies between this size and the one above.
  fits.send("GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  std::string response = fits.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\nALIVE"));
  expectNoReports();
}

TEST_F(ServerEndToEnd, AStalledConnectionDelaysNoOther) {
  // Connections that never handshake, or stop halfway through one.
  PlainConnection silent(port_);
  PlainConnection halfHello(port_);
  // The length is given because the bytes include zeros: without it the string would end at the
  // first one, after four bytes.
  halfHello.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  // A connection that stops in the middle of a request's header.
  RawTlsConnection stalled = rawConnection();
  ASSERT_TRUE(stalled.connected());
  // Breaks off inside the name "Host"; the rest follows below, once another client has been
  // served.
  ASSERT_TRUE(stalled.send("GET /repl/wikis HTTP/1.1\r\nHo"));

  HttpAnswer answer = listedClient().get("/repl/wikis");
  EXPECT_EQ(answer.status, 200);

  // Completes the header on the same connection, which shows that the server kept the half request
  // and didn't drop the slow client.
  ASSERT_TRUE(stalled.send("st: x\r\n\r\n"));
  std::string response = stalled.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n" + answer.body));
}

TEST_F(ServerEndToEnd, ARequestWaitingOnTheDatabaseDelaysNoOther) {
  // A direct connection to the same database, past the server, whose open transaction can hold a
  // lock for as long as the test needs.
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
                         " user=replica password=secret dbname=wiki connect_timeout=10";
  PGconn* locker = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  // An item statement prepared on a pooled connection is run without a
  // worker thread: it waits for the lock on its socket alone.
  const std::string wikiItem = withIds("/repl/wiki/{W1}/2014-03-07T09:05:02.5+00:00");
  // This first request does two jobs: it leaves the statement prepared on a pooled connection, and
  // it gives the body to compare with once the lock is gone.
  const std::string wikiBody = listedClient().get(wikiItem).body;
  ASSERT_THAT(wikiBody, HasSubstr(withIds("{W1}")));
  // This lock mode conflicts even with a plain SELECT, and it lasts until the transaction ends. It
  // covers the wikis table alone, so pages and activities can still be read.
  PQclear(PQexec(locker, "begin; lock table wikis in access exclusive mode"));

  // These requests wait for the lock...
  // (The item request goes first, to find the connection it has just used.)
  std::future<HttpAnswer> waitingItem =
      std::async(std::launch::async, [&] { return listedClient().get(wikiItem); });
  // A timeout is the wanted result: the request is still waiting, so the lock really holds it up.
  EXPECT_EQ(waitingItem.wait_for(300ms), std::future_status::timeout);
  std::future<HttpAnswer> waiting =
      std::async(std::launch::async, [] { return listedClient().get("/repl/wikis"); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  // ...while others are answered, on other connections.
  EXPECT_EQ(listedClient().get("/repl/pages").status, 200);
  EXPECT_EQ(listedClient().get(withIds("/repl/activity/{AC1}")).status, 200);
  EXPECT_EQ(listedClient().get("/").body, "ALIVE");

  // Releases the lock, after which both waiting requests can finish.
  PQclear(PQexec(locker, "commit"));
  PQfinish(locker);
  // Checked before get(), which would otherwise block without a limit if the request never
  // finished.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 200);
  ASSERT_EQ(waitingItem.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waitingItem.get().body, wikiBody);
}

TEST_F(ServerEndToEnd, MoreRequestsWaitingOnTheDatabaseThanThreadsStillLeaveTheNetworkServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Eighty handshakes of an instrumented server beside the rest of a
  // parallel run outlast the time bounds below; the plain build runs it.
  GTEST_SKIP() << "time-bounded thread-exhaustion check; runs in the plain build";
#endif
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
                         " user=replica password=secret dbname=wiki connect_timeout=10";
  PGconn* locker = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  PQclear(PQexec(locker, "begin; lock table wikis in access exclusive mode"));

  // More waiting requests than the server has threads of any kind: they may
  // queue for the database, but never for the network.
  constexpr int kWaiting = 80;
  std::vector<std::future<HttpAnswer>> waiting;
  // Each request has its own thread and its own client, so the server sees eighty separate
  // connections and not one that is reused.
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [] { return listedClient().get("/repl/wikis"); }));
  }
  // Gives the requests time to get through their handshakes and reach the locked table before the
  // liveness request is sent.
  std::this_thread::sleep_for(1s);
  std::future<HttpAnswer> alive =
      std::async(std::launch::async, [] { return listedClient().get("/"); });
  // An EXPECT and not an ASSERT: returning here would leave the lock held, and the futures from
  // std::async wait in their destructors for requests that couldn't finish.
  EXPECT_EQ(alive.wait_for(10s), std::future_status::ready);

  PQclear(PQexec(locker, "commit"));
  PQfinish(locker);
  if (alive.wait_for(30s) == std::future_status::ready) {
    EXPECT_EQ(alive.get().body, "ALIVE");
  }
  for (std::future<HttpAnswer>& answer : waiting) {
    // The eighty answers may queue for database connections after the release, hence a longer
    // bound than for a single request.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200);
  }
}

// ---------------------------------------------------------------------------
// Start-up: each case runs a server of its own.

class ServerStartup : public ::testing::Test {
 protected:
  // Prepares certificates, a port and default settings for each test, but neither writes
  // server.json nor starts the server. A test adjusts files_, calls writeConfiguration() and then
  // starts. There is no database, as no case here sends a replication request.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    certs_ = std::make_unique<Certificates>(dir_.path().string());
    port_ = repl::testing::freeLoopbackPort();
    files_ = ServerFiles{.caFile = fileName(certs_->clientRoot.certPath),
                         .certificateFile = fileName(certs_->server.certPath),
                         .keyFile = fileName(certs_->server.keyPath),
                         .validPeers = {"replica-client"},
                         .address = "127.0.0.1:" + std::to_string(port_)};
    server_ = std::make_unique<RunningServer>(dir_.path().string(), std::vector<std::string>{});
  }

  void writeConfiguration() { dir_.write("server.json", serverJson(files_)); }

  // Starts the server and expects it to end with `status`, `stderrPattern`
  // on standard error and, for status 2, the same message in the system log.
  void expectExit(int status, const std::string& stderrPattern) {
    server_->start();
    // A server that starts successfully by mistake would never end, so the wait is bounded and a
    // timeout fails the test.
    std::optional<int> exit = server_->process().waitExit(20s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, status);
    std::string stderrText = server_->process().stderrText();
    // The pattern has to match the whole text and not just a part, so unexpected output before or
    // after the message fails the test.
    EXPECT_THAT(stderrText, MatchesRegex(stderrPattern));
    if (!server_->capturing()) return;
    // Status 1 is expected to leave no report, so a count of 0 is asked for and the call just
    // waits for a surprise.
    std::vector<SyslogDatagram> reports = server_->reports(status == 2 ? 1 : 0);
    if (status != 2) {
      EXPECT_THAT(messagesOf(reports), ::testing::IsEmpty());
      return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].priority, 3);
    // The log and standard error carry the same bytes, which also means that a status 2 message
    // has no date in front, unlike those of status 1.
    EXPECT_EQ(reports[0].message, stderrText);
  }

  // The host goes into the URL as given, so an IPv6 address has to come in brackets.
  HttpsClient client(const std::string& host) {
    return HttpsClient("https://" + host + ":" + std::to_string(port_), certs_->serverRoot.certPath,
                       certs_->identity(certs_->listed));
  }

  // Declared first and so destroyed last, after the server that runs in this directory and the
  // certificates kept in it.
  TempDir dir_{"server-startup"};
  std::unique_ptr<Certificates> certs_;
  std::unique_ptr<RunningServer> server_;
  ServerFiles files_;
  int port_ = 0;
};

// The date and time in front of the messages that go with status 1, for example "2024/01/31
// 08:05:00 ".
constexpr const char* kDated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(ServerStartup, UnreadableOrInvalidConfigurationEndsWithStatus1) {
  // No server.json has been written yet, so this is the case of a missing file.
  expectExit(1, std::string(kDated) + "ReadFile: .*\n");
  // A new object brings a new capture, so nothing from the first run can count towards the second.
  server_ = std::make_unique<RunningServer>(dir_.path().string(), std::vector<std::string>{});
  // Well-formed JSON with a number where the address should be a string: a wrong type is reported
  // under the same label as bad syntax.
  dir_.write("server.json", "{\"ServiceAddress\": 8443}");
  expectExit(1, std::string(kDated) + "Bad json: .*\n");
}

TEST_F(ServerStartup, KeyPairFailuresEndWithStatus2) {
  // The name appears in the expected message just as configured, relative to the working
  // directory.
  files_.keyFile = "missing.key";
  writeConfiguration();
  expectExit(2, "LoadX509KeyPair: open missing.key: No such file or directory\n");

  // A key that belongs to another certificate.
  files_.keyFile = fileName(certs_->listed.keyPath);
  writeConfiguration();
  server_ = std::make_unique<RunningServer>(dir_.path().string(), std::vector<std::string>{});
  // The file exists and can be read, so the failure lies in matching the key with the certificate.
  // The wording after the label is left open.
  expectExit(2, "LoadX509KeyPair: .*\n");
}

TEST_F(ServerStartup, UnreadableAuthorityFileEndsWithStatus2) {
  files_.caFile = "no-such-ca.pem";
  writeConfiguration();
  expectExit(2, "loadCACert: open no-such-ca.pem: No such file or directory\n");
}

TEST_F(ServerStartup, PortInUseEndsWithStatus2) {
  // Another server listens on the port already.
  files_.address = "127.0.0.1:" + std::to_string(port_);
  writeConfiguration();
  // Runs in the same directory with the same configuration, so both servers want the same port.
  RunningServer first(dir_.path().string(), {});
  first.start();
  // The first server has to hold the port before the second one starts; otherwise either of them
  // could be the one that fails.
  ASSERT_TRUE(waitUntilListening(first.process(), port_));
  expectExit(2, "Listen: listen tcp 127.0.0.1:[0-9]+: bind: Address already in use\n");
}

TEST_F(ServerStartup, AuthorityFileWithoutCertificatesRefusesEveryClient) {
  // A readable file without any certificate doesn't stop the start, unlike a missing one. It
  // leaves the server with no authority to trust, so even the listed client fails in the
  // handshake.
  dir_.write("no-certs.pem", "just some text\n");
  files_.caFile = "no-certs.pem";
  writeConfiguration();
  server_->start();
  ASSERT_TRUE(waitUntilListening(server_->process(), port_)) << server_->process().stderrText();
  HttpAnswer answer = client("127.0.0.1").get("/");
  EXPECT_NE(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(server_->process().running());
}

// Finds out by binding a socket to ::1. The port stays 0, which lets the system pick a free one,
// so a failure speaks of the address and not of a port in use.
bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ServerStartup, EmptyHostListensOnEveryAddress) {
  // Nothing stands before the colon, which asks for all addresses, IPv4 and IPv6 alike.
  files_.address = ":" + std::to_string(port_);
  writeConfiguration();
  server_->start();
  ASSERT_TRUE(waitUntilListening(server_->process(), port_)) << server_->process().stderrText();
  EXPECT_EQ(client("127.0.0.1").get("/").body, "ALIVE");
  EXPECT_EQ(client("localhost").get("/").body, "ALIVE");
  // Placed after the IPv4 checks so that those still run on a machine without IPv6.
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(client("[::1]").get("/").body, "ALIVE");
}

TEST_F(ServerStartup, BracketedIpv6Address) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  files_.address = "[::1]:" + std::to_string(port_);
  writeConfiguration();
  server_->start();
  HttpsClient https = client("[::1]");
  std::optional<HttpAnswer> answer;
  for (int attempt = 0; attempt < 200 && server_->process().running(); ++attempt) {
    answer = https.get("/");
    if (answer->code == CURLE_OK) break;
    std::this_thread::sleep_for(20ms);
  }
  // No value means that the process had ended before the first try.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "ALIVE") << server_->process().stderrText();
}

}  // namespace
}  // namespace repl::server
