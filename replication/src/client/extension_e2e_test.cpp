// The negotiated extension end to end: the real `server` and `client` over a
// source and a target cluster, each program with its extensions on or off.
// Whichever of them speaks the extension, the target converges to the source
// row for row, and the client's reports of its first pass, and where a record
// fails the rows it leaves, are those of two programs that speak only the
// fourteen routes; and the records the item route can't serve come by batch.
// So do those of a pass whose lists bring the new records' items with them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::countStarting;
using repl::testing::eventually;
using repl::testing::Report;
using repl::testing::Rows;
using repl::testing::TwoSites;

// Offsets +01:00 in winter and +05:30 in summer.
const char* kTimezone = "<+01>-1<+0530>-5:30,M3.5.0,M10.5.0/3";

// Every kind, several batches of the larger ones, and values that break
// encoders: fractions, offsets, texts that mean something to JSON and SQL,
// attachments with NUL bytes.
const char* kSourceSql = R"sql(
INSERT INTO wikis (wiki_id, title, create_user, modified)
  SELECT md5('w' || i)::uuid, 'Wiki <' || i || '> & "q"', 'O''Brien',
         timestamp '2014-01-01' + i * interval '7 hours 0.25 seconds'
  FROM generate_series(1, 10) i;
INSERT INTO pages (page_id, wiki_id, path, title, create_user, stopinheritation, index, depth, modified)
  SELECT md5('p' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, '/p/' || i, 'Page "' || i || '"',
         'user; ' || i, i % 2 = 0, i, i % 7, timestamp '2015-01-01' + i * interval '3 hours 7.125 seconds'
  FROM generate_series(1, 700) i;
INSERT INTO contentfields (contentfield_id, wiki_id, content, modified, status)
  SELECT md5('c' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, repeat(E'text \\ \n''' || i, 20),
         timestamp '2016-01-01' + i * interval '5 hours', 's'
  FROM generate_series(1, 300) i;
INSERT INTO attachments (attachment_id, wiki_id, attachment, mime, filename, modified)
  SELECT md5('a' || i)::uuid, md5('w' || (i % 10 + 1))::uuid,
         decode('00' || repeat(md5('b' || i), 8) || '00', 'hex'),
         'application/octet-stream', 'f' || i || '.bin', timestamp '2017-01-01' + i * interval '11 hours'
  FROM generate_series(1, 20) i;
INSERT INTO activities (activity_id, timestamp, user_id, user_name, activity_type, target_id)
  SELECT md5('ac' || i)::uuid, timestamptz '2014-01-01 00:00:00+00' + i * interval '13 hours',
         'u' || i, '$1 ' || i, 'edit', md5('p' || i)
  FROM generate_series(1, 300) i;
INSERT INTO favoritewikis (username, wiki_id, modified, status)
  SELECT name || ' ' || i, md5('w' || (i % 10 + 1))::uuid,
         timestamptz '2014-01-01 00:00:00+00' + i * interval '17 hours 0.5 seconds', 'fav'
  FROM generate_series(1, 2) i,
       unnest(ARRAY['O''Brien', 'a"b', 'back\slash', '50% off?#x', 'a b+c', 'J' || chr(252) || 'rgen']) AS name;
INSERT INTO locks (target_id, wiki_id, username, realname, modified)
  SELECT md5('p' || i)::uuid, md5('w' || (i % 10 + 1))::uuid, '\\' || i, 'Real ''name''',
         timestamptz '2014-06-01 00:00:00+00' + i * interval '1 day'
  FROM generate_series(1, 20) i;
)sql";

// What one configuration of the two programs did: the client's reports of its
// first pass, and the target's rows once that pass is over.
struct FirstPass {
  bool reportsCaptured = false;
  std::vector<Report> reports;
  std::vector<Rows> tables;  // per table, every row's text in order
};

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // The client's reports up to its second pass (when the reports are
  // captured here).
  static FirstPass firstPassReports(TwoSites& sites) {
    FirstPass outcome;
    outcome.reportsCaptured = sites.reportsCaptured();
    if (outcome.reportsCaptured) {
      EXPECT_TRUE(sites.waitForClientReports(
          [](const std::vector<Report>& reports) {
            return countStarting(reports, "Syncing wikis...") >= 2;
          },
          120s));
      for (const Report& r : sites.clientReports()) {
        if (r.message == "Syncing wikis..." && !outcome.reports.empty()) break;
        outcome.reports.push_back(r);
      }
    }
    return outcome;
  }

  static void readTables(TwoSites& sites, FirstPass& outcome) {
    for (const std::string& table : repl::testing::kReplicatedTables) {
      outcome.tables.push_back(
          sites.target().superuserExec("wiki", "SELECT t::text FROM " + table + " t ORDER BY 1"));
    }
  }

  // Starts both programs on a fresh pair of sites holding kSourceSql and
  // then `sourceSql` (at the source) and `targetSql` (at the target), and
  // returns once the first pass is over (the second has begun) or, when
  // `converges`, once the target holds the source's rows.
  FirstPass run(bool serverExtensions, bool clientExtensions, const std::string& sourceSql,
                const std::string& targetSql, bool converges) {
    TwoSites sites(TwoSites::Options{.interval = 1,
                                     .timezone = kTimezone,
                                     .serverExtensions = serverExtensions,
                                     .clientExtensions = clientExtensions});
    sites.source().superuserExec("wiki", kSourceSql);
    if (!sourceSql.empty()) sites.source().superuserExec("wiki", sourceSql);
    if (!targetSql.empty()) sites.target().superuserExec("wiki", targetSql);
    std::string why;
    EXPECT_TRUE(sites.startServer(&why)) << why;
    sites.startClient();
    FirstPass outcome = firstPassReports(sites);
    if (converges) {
      EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 120s))
          << sites.tableDifferences() << "client stderr: " << sites.client()->stderrText();
    } else {
      std::this_thread::sleep_for(1s);  // a later pass inserts nothing more
    }
    readTables(sites, outcome);
    EXPECT_TRUE(sites.client()->running());
    EXPECT_TRUE(sites.server()->running()) << "server stderr: " << sites.server()->stderrText();
    return outcome;
  }
};

bool sameReports(const FirstPass& a, const FirstPass& b) {
  if (!a.reportsCaptured || !b.reportsCaptured) return true;
  if (a.reports.size() != b.reports.size()) return false;
  for (std::size_t i = 0; i < a.reports.size(); ++i) {
    if (a.reports[i].priority != b.reports[i].priority ||
        a.reports[i].message != b.reports[i].message) {
      return false;
    }
  }
  return true;
}

// Programs that speak only the fourteen routes (both switched off) set the
// reports; a client with the extension against a server with it switched off
// (which answers the discovery route "ALIVE", as a server that knows no
// extension does), a client without it against the extension server, and
// both with it give the same reports and the same rows.
TEST_F(ExtensionTest, EveryPairingConvergesWithTheReportsOfTheFourteenRoutes) {
  const FirstPass fourteenRoutes = run(false, false, "", "", true);
  if (fourteenRoutes.reportsCaptured) {
    EXPECT_EQ(countStarting(fourteenRoutes.reports, "Item "), 10 + 700 + 300 + 20 + 300 + 12 + 20);
    EXPECT_EQ(countStarting(fourteenRoutes.reports, "Error: "), 0);
  }
  struct Case {
    std::string name;
    bool server, client;
  };
  for (const Case& c : std::vector<Case>{{"extension client, server with it off", false, true},
                                         {"client with it off, extension server", true, false},
                                         {"both with the extension", true, true}}) {
    SCOPED_TRACE(c.name);
    const FirstPass pass = run(c.server, c.client, "", "", true);
    EXPECT_TRUE(sameReports(pass, fourteenRoutes));
    EXPECT_EQ(pass.tables, fourteenRoutes.tables);
  }
}

// Rows of every kind added while the client was stopped, values that break
// encoders among them: the first pass after its start is incremental (its
// positions kept across the restart), and with the extensions the server
// pushes the new records' items with the lists. Its reports and the rows
// it leaves are those of the programs that speak only the fourteen routes,
// whose first pass after the start is a full one.
TEST_F(ExtensionTest, APassOverPushedItemsEndsAsThePassOfTheFourteenRoutes) {
  const char* added = R"sql(
INSERT INTO wikis (wiki_id, title, create_user, modified)
  SELECT md5('new w' || i)::uuid, E'W <' || i || E'> & "q" \u2028 \\', 'O''Brien',
         timestamp '2019-01-01' + i * interval '7 hours 0.25 seconds'
  FROM generate_series(1, 3) i;
INSERT INTO pages (page_id, wiki_id, path, title, stopinheritation, index, depth, modified)
  SELECT md5('new p' || i)::uuid, md5('w' || i)::uuid, '/q/' || i, E'P\n' || i, i % 2 = 0, i, -i,
         timestamp '2019-01-01' + i * interval '3 hours 7.125 seconds'
  FROM generate_series(1, 5) i;
INSERT INTO contentfields (contentfield_id, wiki_id, content, modified, status)
  SELECT md5('new c' || i)::uuid, md5('w' || i)::uuid, repeat(E'text \\ \t''' || i, 5),
         timestamp '2019-01-01' + i * interval '5 hours', 's'
  FROM generate_series(1, 4) i;
INSERT INTO attachments (attachment_id, wiki_id, attachment, mime, filename, modified)
  SELECT md5('new a' || i)::uuid, md5('w' || i)::uuid, decode('00' || md5('b2' || i) || '00', 'hex'),
         'application/octet-stream', 'g' || i || '.bin', timestamp '2019-01-01' + i * interval '11 hours'
  FROM generate_series(1, 2) i;
INSERT INTO activities (activity_id, timestamp, user_id, user_name, activity_type, target_id)
  SELECT md5('new ac' || i)::uuid, timestamptz '2019-07-01 00:00:00.5+00' + i * interval '13 hours',
         'u' || i, '$2 ' || i, 'edit', md5('new p' || i)
  FROM generate_series(1, 3) i;
INSERT INTO favoritewikis (username, wiki_id, modified, status)
  SELECT name, md5('w1')::uuid, timestamptz '2019-07-01 00:00:00+00', 'fav'
  FROM unnest(ARRAY['q<&>', 'x"y', '50% off?#x', 'J' || chr(252)]) AS name;
INSERT INTO locks (target_id, wiki_id, username, realname, modified)
  SELECT md5('new l' || i)::uuid, md5('w' || i)::uuid, '\\' || i, 'Real ''name''',
         timestamptz '2019-06-01 00:00:00+00' + i * interval '1 day'
  FROM generate_series(1, 2) i;
)sql";
  auto passAfterRestart = [&](bool extensions) {
    TwoSites sites(TwoSites::Options{.interval = 1,
                                     .timezone = kTimezone,
                                     .serverExtensions = extensions,
                                     .clientExtensions = extensions});
    sites.source().superuserExec("wiki", kSourceSql);
    std::string why;
    EXPECT_TRUE(sites.startServer(&why)) << why;
    sites.startClient();
    EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 120s)) << sites.tableDifferences();
    sites.killClient();
    sites.source().superuserExec("wiki", added);
    sites.clearReports();
    sites.startClient();
    FirstPass outcome = firstPassReports(sites);
    EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 120s)) << sites.tableDifferences();
    readTables(sites, outcome);
    return outcome;
  };
  const FirstPass fourteenRoutes = passAfterRestart(false);
  const FirstPass pushed = passAfterRestart(true);
  if (fourteenRoutes.reportsCaptured) {
    EXPECT_EQ(countStarting(fourteenRoutes.reports, "Item "), 3 + 5 + 4 + 2 + 3 + 4 + 2);
    EXPECT_EQ(countStarting(fourteenRoutes.reports, "Error: "), 0);
  }
  EXPECT_TRUE(sameReports(pushed, fourteenRoutes));
  EXPECT_EQ(pushed.tables, fourteenRoutes.tables);
}

// A record that fails in the middle of a batch (the target refuses one page;
// the source holds NULL in a content field's column) ends the pass at that
// record, with the reports and the rows of the pass without the extension.
TEST_F(ExtensionTest, ARecordFailingInTheMiddleOfABatchEndsThePassThere) {
  struct Case {
    std::string name;
    std::string sourceSql, targetSql;
    std::string error;  // the start of the first pass's last report
  };
  const std::vector<Case> cases = {
      {"a CHECK constraint at the target", "",
       "ALTER TABLE pages ADD CONSTRAINT not_page_300 CHECK (title <> 'Page \"300\"')",
       "Error: execInsert: "},
      {"a NULL column at the source",
       "ALTER TABLE contentfields ALTER COLUMN status DROP NOT NULL;"
       "UPDATE contentfields SET status = NULL WHERE contentfield_id = md5('c150')::uuid",
       "", "Error: fullItem Unmarshal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FirstPass alone = run(true, false, c.sourceSql, c.targetSql, false);
    const FirstPass batched = run(true, true, c.sourceSql, c.targetSql, false);
    if (alone.reportsCaptured) {
      ASSERT_FALSE(alone.reports.empty());
      EXPECT_EQ(alone.reports.back().message.rfind(c.error, 0), 0u) << alone.reports.back().message;
      EXPECT_EQ(countStarting(alone.reports, "Error: "), 1);
    }
    EXPECT_TRUE(sameReports(batched, alone));
    EXPECT_EQ(batched.tables, alone.tables);
  }
}

// A favourite wiki of the user "." or "..": its item path is cleaned (and
// redirected) away from it, so only a batch, which takes the keys as they
// are, can fetch it. With batches it replicates; over the item route alone
// the pass fails at it, as it always has.
TEST_F(ExtensionTest, UserNamesDotAndDotDotReplicateThroughBatches) {
  const std::string dots =
      "INSERT INTO favoritewikis (username, wiki_id, modified, status) "
      "SELECT name, md5('w1')::uuid, timestamptz '2020-02-02 02:02:02.5+00', 'fav' "
      "FROM unnest(ARRAY['.', '..']) AS name";
  const FirstPass batched = run(true, true, dots, "", true);
  if (batched.reportsCaptured) {
    EXPECT_EQ(countStarting(batched.reports, "Error: "), 0);
  }
  EXPECT_EQ(batched.tables[5].size(), 14u);

  const FirstPass alone = run(false, true, dots, "", false);
  if (alone.reportsCaptured) {
    ASSERT_FALSE(alone.reports.empty());
    EXPECT_EQ(countStarting(alone.reports, "Error: "), 1);
    // The item route's 500 (its path cleaned to one that matches nothing).
    EXPECT_EQ(alone.reports.back().message,
              "Error: fullItem Unmarshal: unexpected end of JSON input");
  }
  EXPECT_LT(alone.tables[5].size(), 14u);
}

}  // namespace
}  // namespace repl::client
