// Checks that the test fixtures themselves work: a cluster that answers and
// keeps passwords meaningful, a capture that receives datagrams, child
// processes with their exit status, output and namespaced system log, and
// certificates that OpenSSL accepts for the uses they were made for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"

namespace repl::testing {
namespace {

using namespace std::chrono_literals;

TEST(TempDirTest, WritesFilesAndRemovesEverything) {
  std::filesystem::path where;
  {
    // The inner scope makes the destructor run before the last check, so the path is copied out
    // first.
    TempDir dir;
    where = dir.path();
    // The name is relative to the directory and holds a subdirectory that does not exist yet, so
    // write has to create it. The returned string is the full name that the stream opens.
    const std::string file = dir.write("a/b.txt", "hello");
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(PgClusterTest, AnswersAndComparesTables) {
  auto cluster = PgCluster::start();
  cluster->createRole("alice", "secret");
  cluster->createDatabase("wiki", "alice");
  cluster->applySchema("wiki");
  // The tables must belong to the role that owns the database, although the query itself runs as
  // superuser. A schema applied under the superuser's own name would fail here.
  Rows owner =
      cluster->superuserExec("wiki", "select tableowner from pg_tables where tablename = 'wikis'");
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_EQ(owner[0][0], "alice");

  // The rows go in with the higher id first, so finding id ...01 in row 0 below shows that
  // tableRows sorts instead of returning insertion order. The half second checks that fractions
  // survive as text.
  cluster->superuserExec("wiki",
                         "insert into wikis (wiki_id, title, modified) values "
                         "('00000000-0000-0000-0000-000000000002', 'b', '2014-03-07 09:05:02'),"
                         "('00000000-0000-0000-0000-000000000001', 'a', '2014-03-07 09:05:02.5')");
  Rows rows = cluster->tableRows("wiki", "wikis");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(rows[0][1], "a");
  EXPECT_EQ(rows[0][8], "2014-03-07 09:05:02.5");

  // An SQL error has to surface as an exception, not as an empty result that a test could mistake
  // for an empty table.
  EXPECT_THROW(cluster->superuserExec("wiki", "select * from no_such_table"), std::runtime_error);
}

TEST(PgClusterTest, RestartsOnTheSamePort) {
  // A zone other than the usual default is chosen so that the check after the restart shows the
  // option was kept.
  auto cluster = PgCluster::start({.timezone = "Asia/Kolkata"});
  const int port = cluster->port();
  cluster->stop();
  // This proves that stop really ended the server; otherwise the same port afterwards would say
  // nothing about restart.
  EXPECT_THROW(cluster->superuserExec("postgres", "select 1"), std::runtime_error);
  cluster->restart();
  EXPECT_EQ(cluster->port(), port);
  Rows zone = cluster->superuserExec("postgres", "show timezone");
  EXPECT_EQ(zone.at(0).at(0), "Asia/Kolkata");
}

// Returns void because ASSERT_GE leaves the function with a plain return. A failure there ends
// only this helper, and the calling test goes on.
void sendDatagram(const std::string& path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, and the zeroed struct supplies the terminator.
  // A longer path would be cut and name another socket.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(SyslogCaptureTest, ReceivesAndParsesDatagrams) {
  SyslogCapture capture;
  // The day is padded to two columns, hence the two spaces before 7, and the parser must keep them
  // in the timestamp. The number in angle brackets is facility times 8 plus severity, here 0 * 8 +
  // 3 = 3.
  sendDatagram(capture.path(), "<3>Mar  7 09:05:02 SyncServer[1234]: Error: boom\n");
  auto received = capture.waitFor([](const auto& all) { return !all.empty(); }, 5s);
  ASSERT_EQ(received.size(), 1u);
  auto parsed = parseSyslogDatagram(received[0]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->priority, 3);
  EXPECT_EQ(parsed->timestamp, "Mar  7 09:05:02");
  EXPECT_EQ(parsed->tag, "SyncServer");
  EXPECT_EQ(parsed->pid, 1234);
  // The parser leaves the line end in the message; removing it is up to the caller, as reportsOf
  // does.
  EXPECT_EQ(parsed->message, "Error: boom\n");
  EXPECT_FALSE(parseSyslogDatagram("SyncServer: no header").has_value());
}

TEST(ChildProcessTest, ReportsExitStatusOutputAndSignals) {
  TempDir dir;
  // With sh -c, the first argument after the script becomes $0. Its blank and semicolon must come
  // back unchanged, which shows that arguments reach the program without another round of shell
  // splitting.
  ChildProcess child("/bin/sh",
                     {.args = {"-c", "echo \"$0 $GREETING\"; pwd; echo oops >&2; exit 7", "a b;c"},
                      .workingDirectory = dir.path().string(),
                      .environment = {"GREETING=hi"}});
  EXPECT_EQ(child.waitExit(10s), 7);
  EXPECT_EQ(child.stdoutText(), "a b;c hi\n" + dir.path().string() + "\n");
  EXPECT_EQ(child.stderrText(), "oops\n");

  ChildProcess sleeper("/bin/sleep", {.args = {"30"}});
  EXPECT_TRUE(sleeper.running());
  // A wait that runs out gives no value and leaves the child running, so it can still be signalled
  // and waited for again.
  EXPECT_FALSE(sleeper.waitExit(50ms).has_value());
  sleeper.signal(SIGTERM);
  // Death by a signal is reported as the negated signal number, which keeps it apart from exit
  // statuses such as the 7 above.
  EXPECT_EQ(sleeper.waitExit(10s), -SIGTERM);

  // A program that can't be executed is reported by the constructor, so no caller has to tell it
  // from an exit status.
  EXPECT_THROW(ChildProcess("/no/such/program", {}), std::runtime_error);
}

TEST(ChildProcessTest, SyslogReportsReachTheCaptureUnderTheChildsPid) {
  if (!ChildProcess::mountNamespacesAvailable()) {
    GTEST_SKIP() << "private mount namespaces are not permitted here";
  }
  SyslogCapture capture;
  // The programs report to /dev/log, else /var/run/syslog; the capture sits
  // at whichever of the two they will find inside the namespace.
  const std::string target = std::filesystem::exists("/dev/log") ? "/dev/log" : "/var/run/syslog";
  // Socket errors are switched on so that logger exits with a failure when it can't reach the
  // socket, and the exit check catches it before the wait for a datagram. The --id option writes
  // logger's own pid, which must equal child.pid().
  ChildProcess child("/usr/bin/logger", {.args = {"--rfc3164", "--id", "-t", "T", "--socket",
                                                  target, "--socket-errors=on", "hi"},
                                         .syslogSocket = capture.path()});
  ASSERT_EQ(child.waitExit(20s), 0) << child.stderrText();
  auto received = capture.waitFor([](const auto& all) { return !all.empty(); }, 5s);
  ASSERT_EQ(received.size(), 1u);
  // logger writes a host name into the header, which our programs leave out.
  EXPECT_THAT(received[0], ::testing::EndsWith(" T[" + std::to_string(child.pid()) + "]: hi"));
}

// Verifies `leaf` (with its intermediates) against `root` for `purpose`.
bool verifies(const Issued& leaf, const Issued& root, int purpose) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the root, so freeing the store later leaves the caller's
  // certificate alive.
  X509_STORE_add_cert(store, root.cert.get());
  // This stack only borrows the intermediates: pushing takes no reference, and sk_X509_free below
  // releases the stack without its elements. Freeing the elements too would release certificates
  // that the leaf still owns.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const X509Ptr& intermediate : leaf.intermediates)
    sk_X509_push(untrusted, intermediate.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.cert.get(), untrusted);
  X509_STORE_CTX_set_purpose(context, purpose);
  // The result can be 1, 0 or negative, so only an exact 1 counts as verified.
  const bool ok = X509_verify_cert(context) == 1;
  // The context points at the stack and the store, so it goes first.
  X509_STORE_CTX_free(context);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

TEST(TestPkiTest, CertificatesVerifyForTheirUses) {
  TempDir dir;
  TestPki pki(dir.path().string());
  Issued root = pki.issueRoot("root", {.commonName = "Root", .usages = {CertSpec::kNoExtension}});
  Issued intermediate =
      pki.issue({.commonName = "Mid", .usages = {CertSpec::kNoExtension}, .isCa = true}, root);
  Issued client = pki.issue(
      {.commonName = "client", .usages = {CertSpec::kClientAuth}, .key = CertSpec::kRsa2048},
      intermediate);
  Issued server = pki.issue({.commonName = "server",
                             .usages = {CertSpec::kServerAuth},
                             .dnsNames = {"localhost"},
                             .ipAddresses = {"127.0.0.1"},
                             .key = CertSpec::kEd25519},
                            root);
  Issued signer = pki.issue({.commonName = "signer", .usages = {CertSpec::kCodeSigningOnly}}, root);
  Issued any = pki.issue({.commonName = "any", .usages = {CertSpec::kAnyPurpose}}, root);
  // The validity runs from ten days ago until yesterday, so it has begun but is over.
  Issued expired = pki.issue(
      {.commonName = "old", .notBeforeDaysFromNow = -10, .notAfterDaysFromNow = -1}, root);

  EXPECT_TRUE(verifies(client, root, X509_PURPOSE_SSL_CLIENT));
  // The same chain that passed for a client must fail for a server, which shows that the usage in
  // the leaf decides and not just the signatures.
  EXPECT_FALSE(verifies(client, root, X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(verifies(server, root, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(signer, root, X509_PURPOSE_SSL_CLIENT));
  // OpenSSL itself does not let anyExtendedKeyUsage stand for clientAuth; the
  // certificate carries just that usage.
  EXPECT_EQ(X509_get_extended_key_usage(any.cert.get()), static_cast<uint32_t>(XKU_ANYEKU));
  EXPECT_FALSE(verifies(expired, root, X509_PURPOSE_SSL_CLIENT));
  EXPECT_EQ(X509_check_host(server.cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.cert.get(), "127.0.0.1", 0), 1);

  // The chain file holds the leaf and the intermediate, not the root.
  std::ifstream chain(client.chainPath);
  std::string text((std::istreambuf_iterator<char>(chain)), std::istreambuf_iterator<char>());
  size_t count = 0;
  // Each search starts one character past the last hit, so the loop moves on and ends. END lines
  // don't match, so the count equals the number of certificates.
  for (size_t at = text.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = text.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(X509_cmp(readCertificate(client.certPath).get(), client.cert.get()), 0);

  // A cross-signed intermediate verifies under the second root too.
  Issued otherRoot =
      pki.issueRoot("other", {.commonName = "Other", .usages = {CertSpec::kNoExtension}});
  // Cross-signing keeps the subject name and key of the intermediate, so the client's existing
  // signature also fits the new certificate.
  Issued cross = pki.crossSign(intermediate, otherRoot);
  // The copy has its own list of intermediates, so clearing it leaves `client` as it was for the
  // last check.
  Issued viaOther = client;
  viaOther.intermediates.clear();
  viaOther.intermediates.push_back(shareCert(cross.cert.get()));
  EXPECT_TRUE(verifies(viaOther, otherRoot, X509_PURPOSE_SSL_CLIENT));
  // With only the first intermediate at hand, no path leads to the second root.
  EXPECT_FALSE(verifies(client, otherRoot, X509_PURPOSE_SSL_CLIENT));

  const std::string bundle = pki.writeBundle({root.certPath, otherRoot.certPath}, "roots.pem");
  EXPECT_TRUE(std::filesystem::exists(bundle));
}

}  // namespace
}  // namespace repl::testing
