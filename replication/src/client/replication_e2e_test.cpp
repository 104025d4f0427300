// End to end: the real `server` and `client` programs, two throwaway
// PostgreSQL clusters (source and target), certificates generated here, and
// the system-log reports of both programs captured in private mount
// namespaces where the machine permits them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "testsupport/binaries.h"
#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/ports.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::ChildProcess;
using repl::testing::countStarting;
using repl::testing::eventually;
using repl::testing::Issued;
using repl::testing::kReplicatedTables;
using repl::testing::PgCluster;
using repl::testing::Report;
using repl::testing::reportsOf;
using repl::testing::Rows;
using repl::testing::SyslogCapture;
using repl::testing::TempDir;
using repl::testing::TwoSites;

// Offsets +01:00 in winter and +05:30 in summer, so that timestamptz values of
// both forms come out of one source database.
const char* kTimezone = "<+01>-1<+0530>-5:30,M3.5.0,M10.5.0/3";

// These ids repeat literals of kFixtureSql. Change them together, or the later phases refer to
// wikis and pages that the fixture doesn't hold.
const char* kWiki1 = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
const char* kWiki2 = "1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60";
const char* kPage1 = "21111111-2222-4333-8444-555555555555";
const char* kPage2 = "32222222-3333-4444-8555-666666666666";

// The fixture wiki: every kind, with the values that break naive code.
const char* kFixtureSql = R"sql(
INSERT INTO wikis VALUES
  ('0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'Wiki <one> & "two"', '', 'J' || chr(252) || 'rgen',
   'r', 'w', 'a', 'active', '2014-03-07 09:05:02.5'),
  ('1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', '', '', '', '', '', '', '', '2014-03-07 09:05:02');
INSERT INTO pages VALUES
  ('21111111-2222-4333-8444-555555555555', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '/a path/with blanks',
   'Front page', 'u', '', '', '', false, 0, 0, '', '2015-01-01 00:00:00.123456'),
  ('32222222-3333-4444-8555-666666666666', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '', 'Second',
   '', 'r', 'w', 'a', true, 5, -2, 'draft', '2015-06-01 12:00:00');
INSERT INTO contentfields VALUES
  ('43333333-4444-4555-8666-777777777777', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f',
   E'line one\nline "two"\ttab \\ backslash \u2028 <b>&amp;</b>', '2016-02-29 23:59:59.999999', 's', 'u'),
  ('54444444-5555-4666-8777-888888888888', '1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', '',
   '2016-03-01 00:00:00', '', '');
INSERT INTO attachments VALUES
  ('65555555-6666-4777-8888-999999999999', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f',
   decode(repeat('00ff10802a0a0d', 40), 'hex'), 'application/octet-stream', 'blob.bin', 'u',
   '2017-01-01 01:01:01.5', ''),
  ('76666666-7777-4888-8999-aaaaaaaaaaaa', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '', '', '', '',
   '2017-01-01 01:01:01', ''),
  ('87777777-8888-4999-8aaa-bbbbbbbbbbbb', '1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', '\x00'::bytea,
   'text/plain', 'nul.txt', '', '2017-01-02 00:00:00', 'x');
INSERT INTO activities VALUES
  ('98888888-9999-4aaa-8bbb-cccccccccccc', '2014-01-15 10:00:00.25+00', 'uid', 'J' || chr(252) || 'rgen',
   'edit', 'page', 'Front page', '21111111-2222-4333-8444-555555555555', 'r', 'w', 'a'),
  ('a9999999-aaaa-4bbb-8ccc-dddddddddddd', '2014-07-15 10:00:00+00', '', '', '', '', '', '', '', '', '');
INSERT INTO favoritewikis VALUES
  ('J' || chr(252) || 'rgen M' || chr(252) || 'ller', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f',
   '2014-01-10 08:00:00+00', 'active'),
  ('50% off?#fragment', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '2014-07-10 08:00:00.5+00', ''),
  ('a b+c', '1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', '2014-07-10 08:00:00.000001+00', ''),
  (chr(21517) || chr(21069), '1c7a9d3f-2e4b-4d6c-8f80-1b2c3d4e5f60', '2014-12-31 23:30:00+00', ''),
  ('plain', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '2014-02-01 00:00:00+00', '');
INSERT INTO locks VALUES
  ('21111111-2222-4333-8444-555555555555', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', 'J' || chr(252) || 'rgen',
   'J' || chr(252) || 'rgen M' || chr(252) || 'ller', '2014-01-20 12:00:00.75+00'),
  ('32222222-3333-4444-8555-666666666666', '0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f', '', '',
   '2014-08-20 12:00:00+00');
)sql";

// One term for each INSERT above, in the same order, 18 in all. Phase 1 expects exactly this many
// "Item " and "Saving item " reports, so a row added to the fixture has to be counted here too.
constexpr int kFixtureRows = 2 + 2 + 2 + 3 + 2 + 5 + 2;

// Gives each test its own pair of sites. The raw pointers below are borrowed from sites_, which
// owns the clusters, the captures and the processes, so they must not be used once TearDown has
// reset it. server_ and client_ stay null until startServer() and startClient() have run.
class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short interval makes passes follow one another quickly, which the waits below count on.
    sites_ = std::make_unique<TwoSites>(
        TwoSites::Options{.interval = 1, .timezone = kTimezone, .clientKey = CertSpec::kRsa2048});
    dir_ = &sites_->dir();
    reportsCaptured_ = sites_->reportsCaptured();
    serverLog_ = sites_->serverLog();
    clientLog_ = sites_->clientLog();
    root_ = sites_->authority();
    serverCert_ = sites_->serverCertificate();
    clientCert_ = sites_->clientCertificate();
    source_ = &sites_->source();
    target_ = &sites_->target();
    port_ = sites_->serverPort();
  }

  void TearDown() override { sites_.reset(); }

  // Builds a client.json text that points at this test's server on the loopback address. `extra`
  // is put in as raw JSON and brings its own leading comma, as in ",\"Interval\":1".
  std::string configuration(const Issued& own, const std::string& user, const std::string& password,
                            const std::string& extra) const {
    return sites_->configuration(own, user, password, "127.0.0.1:" + std::to_string(port_), extra);
  }

  void startServer() {
    std::string why;
    // A failed ASSERT only returns from this helper, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, as otherwise they would go on with server_ still null.
    ASSERT_TRUE(sites_->startServer(&why)) << why;
    server_ = sites_->server();
  }

  void startClient() {
    sites_->startClient();
    client_ = sites_->client();
  }

  // Every table of the target holds exactly the rows of the source.
  bool tablesMatch() { return sites_->tablesMatch(); }
  // Follows a wait on tablesMatch(), which only answers yes or no; here each table is compared by
  // itself, so a failure names the table and shows the rows.
  void expectTablesMatch() {
    for (const std::string& table : kReplicatedTables) {
      EXPECT_EQ(target_->tableRows("wiki", table), source_->tableRows("wiki", table)) << table;
    }
  }

  std::vector<Report> clientReports() const { return sites_->clientReports(); }

  // Waits for `passes` whole passes that started after the capture was last
  // cleared, and returns the client's reports of those passes.
  std::vector<Report> nextPasses(int passes) {
    clientLog_->clear();
    // A whole pass lies between two "Syncing wikis..." reports; the first one
    // seen may belong to a pass that was already under way.
    auto starts = [](const std::vector<Report>& reports) {
      return countStarting(reports, "Syncing wikis...");
    };
    // With passes = 1 this waits for three starts: the first is skipped, the second opens the pass
    // that is wanted and the third proves that this pass has ended.
    clientLog_->waitFor(
        [&](const std::vector<std::string>& all) {
          return starts(reportsOf(all, "SyncClient")) >= passes + 2;
        },
        60s);
    // Read afresh, so it may already hold more starts than were waited for; the upper bound below
    // cuts those off. If the wait ran out of time, the result is merely short, and it is the
    // caller's counts that fail.
    std::vector<Report> all = clientReports();
    std::vector<Report> whole;
    int seen = 0;
    for (const Report& r : all) {
      // Counted before the test below, so that a start report falls into the pass it opens. For
      // passes = 2, the reports with seen at 2 or 3 are kept.
      if (r.message == "Syncing wikis...") ++seen;
      if (seen >= 2 && seen <= passes + 1) whole.push_back(r);
    }
    return whole;
  }

  std::unique_ptr<TwoSites> sites_;
  const TempDir* dir_ = nullptr;
  // False where private mount namespaces aren't available. The tests then check only the tables,
  // the exit status and stderr.
  bool reportsCaptured_ = false;
  SyslogCapture *serverLog_ = nullptr, *clientLog_ = nullptr;
  Issued root_, serverCert_, clientCert_;
  PgCluster *source_ = nullptr, *target_ = nullptr;
  int port_ = 0;
  ChildProcess *server_ = nullptr, *client_ = nullptr;
};

// Runs through five phases on one pair of processes. Each phase starts from the rows and
// constraints that the one before left behind, so they can't be reordered or run singly.
TEST_F(ReplicationTest, FixtureWikiArrivesRowForRowAndLaterChangesFollow) {
  source_->superuserExec("wiki", kFixtureSql);
  // The fixture covers what it should: both offsets and binary base64 with
  // line breaks.
  Rows offsets = source_->superuserExec(
      "wiki",
      "SELECT count(*) FILTER (WHERE modified::text LIKE '%+01'), "
      "count(*) FILTER (WHERE modified::text LIKE '%+05:30') FROM favoritewikis");
  // The favourites dated January, February and December fall in the +01 half of the year, the two
  // dated July in the +05:30 half.
  ASSERT_EQ(offsets, (Rows{{"3", "2"}}));
  Rows lineBreaks = source_->superuserExec(
      "wiki",
      "SELECT position(E'\\n' in encode(attachment, 'base64')) > 0 FROM attachments "
      "WHERE filename = 'blob.bin'");
  // blob.bin is 7 bytes repeated 40 times, 280 in all, which makes 376 base64 characters.
  // PostgreSQL breaks its base64 output after 76 characters, so line breaks are certain here.
  ASSERT_EQ(lineBreaks, (Rows{{"t"}}));
  ASSERT_NO_FATAL_FAILURE(startServer());
  startClient();

  // Phase 1: everything arrives, row for row.
  ASSERT_TRUE(eventually([&] { return tablesMatch(); }, 60s))
      << "client stderr: " << client_->stderrText() << "\nserver stderr: " << server_->stderrText();
  expectTablesMatch();
  ASSERT_TRUE(client_->running());

  if (reportsCaptured_) {
    std::vector<Report> reports = clientReports();
    // Several passes may have run by now. The counts are still exact, because a record that has
    // arrived is not fetched again: 18 rows give 18 reports of each sort, however many passes
    // there were.
    EXPECT_EQ(countStarting(reports, "Error: "), 0);
    EXPECT_EQ(countStarting(reports, "Item "), kFixtureRows);
    EXPECT_EQ(countStarting(reports, "Saving item "), kFixtureRows);
    const std::vector<std::string> progress = {
        "Syncing wikis...",       "Syncing pages...",      "Syncing contentfields...",
        "Syncing attachments...", "Syncing activities...", "Syncing favoritewikis...",
        "Syncing page locks..."};
    // Takes just the first seven "Syncing " reports, since later passes repeat them. Comparing the
    // whole list checks the order of the kinds as well as their presence.
    std::vector<std::string> firstPass;
    for (const Report& r : reports) {
      if (r.message.rfind("Syncing ", 0) == 0 && firstPass.size() < progress.size()) {
        firstPass.push_back(r.message);
        // Syslog severities: 6 is informational, 7 is debug, and 3, expected for the failures of
        // phase 4, is error.
        EXPECT_EQ(r.priority, 6);
      }
      if (r.message.rfind("Item ", 0) == 0) {
        EXPECT_EQ(r.priority, 6) << r.message;
      }
      if (r.message.rfind("Saving item ", 0) == 0) {
        EXPECT_EQ(r.priority, 7) << r.message;
      }
    }
    EXPECT_EQ(firstPass, progress);
    // A list record prints with its keys and time only.
    bool sawFavorite = false;
    // The fixture stores this favourite at 08:00 UTC with the status 'active'. The report shows
    // 09:00 +0100, the source's winter offset, and an empty Status, because it is the list record
    // that is printed.
    for (const Report& r : reports) {
      if (r.message ==
          "Saving item {Username:J\xC3\xBCrgen M\xC3\xBCller Wiki_id:" + std::string(kWiki1) +
              " Modified:2014-01-10 09:00:00 +0100 +0100 Status:}") {
        sawFavorite = true;
      }
    }
    EXPECT_TRUE(sawFavorite);
    // An empty prefix matches every report, so a single one from the server is enough to fail.
    EXPECT_EQ(countStarting(reportsOf(serverLog_->drain(), "SyncServer"), ""), 0)
        << "the server reported failures";
  } else {
    std::cout << "[ NOTE ] private mount namespaces unavailable: report assertions skipped\n";
  }

  // Phase 2: a further pass fetches nothing.
  if (reportsCaptured_) {
    // Phase 1 may have ended in the middle of a pass, hence the wait for a whole one. It must
    // announce all seven kinds and fetch no record.
    std::vector<Report> quiet = nextPasses(1);
    EXPECT_EQ(countStarting(quiet, "Syncing "), 7);
    EXPECT_EQ(countStarting(quiet, "Item "), 0);
    EXPECT_EQ(countStarting(quiet, "Error: "), 0);
  }
  expectTablesMatch();

  // Phase 3: a new version of a page arrives as a further row; the old stays.
  source_->superuserExec(
      "wiki", std::string("INSERT INTO pages (page_id, wiki_id, title, modified) VALUES ('") +
                  kPage1 + "', '" + kWiki1 + "', 'Front page, edited', '2015-01-02 00:00:00')");
  // The client is not restarted: the running process has to pick up the new row in one of its next
  // passes.
  ASSERT_TRUE(eventually([&] { return tablesMatch(); }, 30s));
  Rows versions =
      target_->superuserExec("wiki", std::string("SELECT title FROM pages WHERE page_id = '") +
                                         kPage1 + "' ORDER BY modified");
  // Both rows share the page id and differ in their modified time. Had the client updated the row
  // in place, only the edited title would be left.
  EXPECT_EQ(versions, (Rows{{"Front page"}, {"Front page, edited"}}));

  // Phase 4: an attachment that the target refuses ends every pass at the
  // same place. The wiki before it arrives; a lock added at the source once
  // the failure is in place (so that no pass under way can have passed the
  // attachments already) never does.
  target_->superuserExec("wiki",
                         "ALTER TABLE attachments ADD CONSTRAINT no_refused "
                         "CHECK (filename <> 'refused.bin')");
  // The wiki is there to show that passes still get as far as the attachments. Its kind is synced
  // earlier, so it has to arrive although the attachment is refused.
  source_->superuserExec(
      "wiki", std::string("INSERT INTO wikis (wiki_id, title, modified) VALUES ('") + kWiki2 +
                  "', 'later', '2018-01-01 00:00:00');"
                  "INSERT INTO attachments (attachment_id, wiki_id, filename, modified) VALUES "
                  "('b0000000-0000-4000-8000-000000000001', '" +
                  kWiki2 + "', 'refused.bin', '2018-01-01 00:00:00');");
  // The time is part of the condition because the fixture already holds a row for this wiki, dated
  // 2014, which would satisfy a search by id alone.
  const std::string laterWiki = std::string("SELECT title FROM wikis WHERE wiki_id = '") + kWiki2 +
                                "' AND modified = '2018-01-01 00:00:00'";
  ASSERT_TRUE(
      eventually([&] { return target_->superuserExec("wiki", laterWiki).size() == 1; }, 30s));
  source_->superuserExec("wiki", std::string("INSERT INTO locks (target_id, wiki_id, modified) "
                                             "VALUES ('") +
                                     kPage2 + "', '" + kWiki2 + "', '2018-01-01 00:00:00+00')");
  if (reportsCaptured_) {
    // Two whole passes are needed to show that a failure ends the pass but not the client, and
    // that the next pass fails on the same record.
    std::vector<Report> failing = nextPasses(2);
    std::vector<std::string> errors;
    for (const Report& r : failing) {
      if (r.message.rfind("Error: ", 0) == 0) {
        errors.push_back(r.message);
        EXPECT_EQ(r.priority, 3);
        // "Error: %s\n" carries its own line end and no second one.
        EXPECT_EQ(r.raw, r.message + "\n");
      }
    }
    // One error for each pass: the first refused insert stops it. The texts must be equal, as both
    // passes meet the same attachment.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(errors[0].rfind("Error: execInsert: ", 0), 0u) << errors[0];
    // Attachments are announced in both passes and activities in neither, which places the stop
    // between these two kinds.
    EXPECT_EQ(countStarting(failing, "Syncing activities..."), 0);
    EXPECT_EQ(countStarting(failing, "Syncing attachments..."), 2);
  } else {
    // Without reports the passes can't be counted, so this just leaves the client time to run some
    // before the tables are checked.
    std::this_thread::sleep_for(3s);
  }
  // Both locks of the fixture belong to kWiki1, so a row found for kWiki2 could only be the one
  // added above.
  Rows lock = target_->superuserExec(
      "wiki", std::string("SELECT 1 FROM locks WHERE wiki_id = '") + kWiki2 + "'");
  EXPECT_TRUE(lock.empty()) << "a kind after the failing record was synced";
  EXPECT_TRUE(target_
                  ->superuserExec("wiki",
                                  "SELECT 1 FROM attachments WHERE filename = "
                                  "'refused.bin'")
                  .empty());

  // Phase 5: once the target accepts the record, the next pass completes.
  target_->superuserExec("wiki", "ALTER TABLE attachments DROP CONSTRAINT no_refused");
  // Nothing is restarted here either. The match needs the refused attachment and also the lock,
  // which was held up behind it.
  ASSERT_TRUE(eventually([&] { return tablesMatch(); }, 30s));
  expectTablesMatch();
  EXPECT_TRUE(client_->running());
  EXPECT_TRUE(server_->running());
}

// Start-up failures: the client ends before any pass with the status its
// cause calls for.
TEST_F(ReplicationTest, StartUpFailuresEndTheClient) {
  // An empty stderrHas is found in any text; for those cases the separate check that stderr isn't
  // empty does the work.
  struct Case {
    std::string name;
    std::string config;  // empty: no client.json at all
    int status;
    std::string stderrHas;
  };
  // Complete except for the Interval, so it doubles as the "no Interval" case.
  const std::string good = configuration(clientCert_, "replica", "target pw", "");
  auto with = [&](const std::string& extra) {
    return configuration(clientCert_, "replica", "target pw", extra);
  };
  Issued missingKey = clientCert_;
  missingKey.keyPath = (dir_->path() / "no-such-key.pem").string();
  // Pairs the client's certificate with the server's key. Both files exist and can be read, so
  // only the check that they belong together can fail.
  Issued otherKey = clientCert_;
  otherKey.keyPath = serverCert_.keyPath;
  std::string noCa = with(",\"Interval\":1");
  // Swaps the path inside the finished JSON. The authority's path has to occur there literally: if
  // find() came back with npos, replace() would throw std::out_of_range.
  noCa.replace(noCa.find(root_.certPath), root_.certPath.size(),
               (dir_->path() / "no-such-ca.pem").string());
  // Status 1 goes with a client.json that can't be read or parsed, status 2 with one that parses
  // but can't be used. For the overflow case, 9223372037 times 10^9 is just above
  // 9223372036854775807, the largest signed 64-bit integer, while 9223372036 times 10^9 still
  // fits.
  const std::vector<Case> cases = {
      {"no client.json", "", 1, "ReadFile: "},
      {"invalid client.json", "{\"Interval\": 1", 1, "Bad json: "},
      {"Interval as text", with(",\"Interval\":\"1\""), 1, "Bad json: "},
      {"missing key file", configuration(missingKey, "replica", "target pw", ",\"Interval\":1"), 2,
       "LoadX509KeyPair: "},
      {"key of another certificate",
       configuration(otherKey, "replica", "target pw", ",\"Interval\":1"), 2, "LoadX509KeyPair: "},
      {"missing authority file", noCa, 2, "loadCACert: "},
      {"no Interval", good, 2, ""},
      {"Interval 0", with(",\"Interval\":0"), 2, ""},
      {"negative Interval", with(",\"Interval\":-5"), 2, ""},
      {"Interval overflowing the period", with(",\"Interval\":9223372037"), 2, ""},
      {"negative FullPassEvery", with(",\"Interval\":1,\"FullPassEvery\":-1"), 2,
       "NewTicker: negative period for full passes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no client.json is left over from the one before; the
    // "no client.json" case depends on that.
    TempDir work("client-start");
    if (!c.config.empty()) work.write("client.json", c.config);
    // The capture is shared by all cases. Emptying it first means that whatever is drained at the
    // end came from this case's client.
    if (reportsCaptured_) clientLog_->clear();
    ChildProcess client(
        repl::testing::clientBinary(),
        ChildProcess::Options{.workingDirectory = work.path().string(),
                              .environment = target_->environment(),
                              .syslogSocket = reportsCaptured_ ? clientLog_->path() : ""});
    // A client that accepted the configuration would go on running pass after pass, so a missing
    // status after the wait is a failure too. It must be ruled out before the status is
    // dereferenced.
    std::optional<int> status = client.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << client.stderrText();
    EXPECT_NE(client.stderrText().find(c.stderrHas), std::string::npos) << client.stderrText();
    EXPECT_FALSE(client.stderrText().empty());
    if (reportsCaptured_) {
      // Start-up failures go to stderr alone; not even a "Syncing wikis..." may have reached the
      // system log.
      EXPECT_TRUE(clientLog_->drain().empty());
    }
  }
}

}  // namespace
}  // namespace repl::client
