// Incremental lists end to end: the real `client` runs its passes against the
// real `server` while rows are written at the source, among them a
// transaction that spans several passes and rows of savepoints; once the
// writing stops, the target holds exactly the source's rows. And when the
// server is pointed at another database (a copy of the source under another
// name), the positions the client holds are refused and it reads the lists
// in full again, so that rows only a full list shows come back too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/plain_http.h"
#include "testsupport/ports.h"
#include "testsupport/sql_session.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::eventually;
using repl::testing::SqlSession;
using repl::testing::TwoSites;

// Rows of every kind, each statement making fresh keys.
const char* kSeedSql = R"sql(
INSERT INTO wikis (wiki_id, title, modified)
  SELECT gen_random_uuid(), 'Wiki ' || i, timestamp '2021-01-01' + i * interval '1 hour'
  FROM generate_series(1, 40) i;
INSERT INTO pages (page_id, wiki_id, path, modified)
  SELECT gen_random_uuid(), gen_random_uuid(), '/p/' || i, timestamp '2021-02-01' + i * interval '1 hour'
  FROM generate_series(1, 200) i;
INSERT INTO contentfields (contentfield_id, wiki_id, content, modified)
  SELECT gen_random_uuid(), gen_random_uuid(), 'text ' || i, timestamp '2021-03-01' + i * interval '1 hour'
  FROM generate_series(1, 100) i;
INSERT INTO attachments (attachment_id, wiki_id, attachment, modified)
  SELECT gen_random_uuid(), gen_random_uuid(), decode(md5('a' || i), 'hex'),
         timestamp '2021-04-01' + i * interval '1 hour'
  FROM generate_series(1, 10) i;
INSERT INTO activities (activity_id, timestamp, user_name)
  SELECT gen_random_uuid(), timestamptz '2021-05-01 00:00:00+00' + i * interval '1 hour', 'u' || i
  FROM generate_series(1, 100) i;
INSERT INTO favoritewikis (username, wiki_id, modified)
  SELECT 'user ' || i, gen_random_uuid(), timestamptz '2021-06-01 00:00:00+00' + i * interval '1 hour'
  FROM generate_series(1, 30) i;
INSERT INTO locks (target_id, wiki_id, username, modified)
  SELECT gen_random_uuid(), gen_random_uuid(), 'user ' || i,
         timestamptz '2021-07-01 00:00:00+00' + i * interval '1 hour'
  FROM generate_series(1, 20) i;
)sql";

// One row with fresh keys of the kind `n` picks, some with times older than
// every seeded one.
std::string insertOne(int n) {
  const std::string modified = n % 5 == 0 ? "'1990-01-01'" : "now()";
  switch (n % 7) {
    case 0:
      return "INSERT INTO wikis (wiki_id, modified) VALUES (gen_random_uuid(), " + modified + ")";
    case 1:
      return "INSERT INTO pages (page_id, wiki_id, modified) VALUES (gen_random_uuid(), "
             "gen_random_uuid(), " +
             modified + ")";
    case 2:
      return "INSERT INTO contentfields (contentfield_id, wiki_id, modified) VALUES "
             "(gen_random_uuid(), gen_random_uuid(), " +
             modified + ")";
    case 3:
      return "INSERT INTO attachments (attachment_id, wiki_id, modified) VALUES "
             "(gen_random_uuid(), gen_random_uuid(), " +
             modified + ")";
    case 4:
      return "INSERT INTO activities (activity_id, timestamp) VALUES (gen_random_uuid(), " +
             modified + ")";
    case 5:
      return "INSERT INTO favoritewikis (username, wiki_id, modified) VALUES ('w " +
             std::to_string(n) + "', gen_random_uuid(), " + modified + ")";
    default:
      return "INSERT INTO locks (target_id, wiki_id, modified) VALUES (gen_random_uuid(), "
             "gen_random_uuid(), " +
             modified + ")";
  }
}

// The value of the sample `series` (its name and labels as exposed) of the
// metrics served at `port`; nothing when it can't be read.
std::optional<double> sampleAt(int port, const std::string& series) {
  std::optional<repl::testing::PlainAnswer> answer = repl::testing::plainGet(port, "/metrics");
  if (!answer || answer->status != 200) return std::nullopt;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

std::string metricsAt(int port) {
  return ",\"MetricsAddress\":\"127.0.0.1:" + std::to_string(port) + "\"";
}

// Every replicated table of the target holds exactly the rows of `sourceDb`
// at the source.
bool targetMatches(TwoSites& sites, const std::string& sourceDb) {
  for (const std::string& table : repl::testing::kReplicatedTables) {
    if (sites.source().tableRows(sourceDb, table) != sites.target().tableRows("wiki", table)) {
      return false;
    }
  }
  return true;
}

TEST(IncrementalListsReplicationTest, TheTargetConvergesWhileRowsArriveAndAfterTheSourceMoves) {
  signal(SIGPIPE, SIG_IGN);
  TwoSites sites(TwoSites::Options{.interval = 1});
  const int serverMetrics = repl::testing::freeLoopbackPort();
  const int clientMetrics = repl::testing::freeLoopbackPort();
  sites.setExtraSettings(metricsAt(serverMetrics),
                         metricsAt(clientMetrics) + ",\"FullPassEvery\":3600");
  sites.source().superuserExec("wiki", kSeedSql);
  std::string why;
  ASSERT_TRUE(sites.startServer(&why)) << why;
  sites.startClient();

  const std::string incrementalPasses =
      "replication_client_list_passes_total{lists=\"incremental\"}";
  auto incremental = [&] { return sampleAt(clientMetrics, incrementalPasses).value_or(-1); };
  ASSERT_TRUE(eventually([&] { return incremental() >= 1; }, 60s))
      << "no incremental pass; client stderr: " << sites.client()->stderrText();

  // Writes rows one transaction at a time until `passes` more incremental
  // passes have begun (bounded), a savepoint's row every third time.
  auto writer = std::make_unique<SqlSession>(sites.source(), "wiki");
  int written = 0;
  auto writeDuring = [&](double passes) {
    const double until = incremental() + passes;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (incremental() < until && std::chrono::steady_clock::now() < deadline) {
      if (written % 3 == 0) {
        writer->exec("BEGIN");
        writer->exec("SAVEPOINT s");
        writer->exec(insertOne(written++));
        writer->exec("RELEASE s");
        writer->exec("COMMIT");
      } else {
        writer->exec(insertOne(written++));
      }
      std::this_thread::sleep_for(30ms);
    }
    return incremental() >= until;
  };

  // A transaction open across several passes, with rows at its top level and
  // in savepoints, one of them taken while passes ran.
  auto spanning = std::make_unique<SqlSession>(sites.source(), "wiki");
  spanning->exec("BEGIN");
  spanning->exec(insertOne(0));
  spanning->exec("SAVEPOINT a");
  spanning->exec(insertOne(1));
  spanning->exec("RELEASE a");
  ASSERT_TRUE(writeDuring(2));
  spanning->exec("SAVEPOINT b");
  spanning->exec(insertOne(2));
  spanning->exec("RELEASE b");
  spanning->exec(insertOne(3));
  ASSERT_TRUE(writeDuring(2));
  spanning->exec("COMMIT");
  ASSERT_TRUE(writeDuring(1));
  spanning.reset();
  writer.reset();

  EXPECT_TRUE(eventually([&] { return sites.tablesMatch(); }, 60s))
      << sites.tableDifferences() << "client stderr: " << sites.client()->stderrText();

  // Rows the target loses are not listed again by incremental lists: they
  // stay missing over two more passes.
  sites.target().superuserExec("wiki",
                               "DELETE FROM wikis WHERE modified < '2021-01-01 05:00'; "
                               "DELETE FROM pages WHERE modified < '2021-02-01 05:00'");
  const double passesBefore = incremental();
  ASSERT_TRUE(eventually([&] { return incremental() >= passesBefore + 2; }, 30s));
  EXPECT_FALSE(sites.tablesMatch());

  // The source moves to a copy of itself under another name: the same
  // cluster, so the same transaction ids, but another database. The copy
  // wants every connection to the original gone, the server's too.
  sites.killServer();
  sites.source().superuserExec("postgres", "CREATE DATABASE wiki_copy TEMPLATE wiki OWNER wikisrc");
  sites.source().superuserExec("wiki_copy", insertOne(4) + "; " + insertOne(6));
  ASSERT_TRUE(sites.startServer(&why)) << why;
  sites.pointServerAt("wiki_copy");

  EXPECT_TRUE(eventually([&] { return targetMatches(sites, "wiki_copy"); }, 60s))
      << "client stderr: " << sites.client()->stderrText();
  EXPECT_GE(sampleAt(clientMetrics, "replication_client_lists_refused_total").value_or(0), 1);
  EXPECT_GE(sampleAt(serverMetrics, "replication_server_list_answers_total{answer=\"refused\"}")
                .value_or(0),
            1);
  EXPECT_TRUE(sites.client()->running());
  EXPECT_TRUE(sites.server()->running());
}

// A restarted client reads since the positions its last successful pass
// kept in its working directory, so its first pass is incremental; once
// the target has been restored from a copy older than those positions, the
// first pass reads every list in full and brings back what the copy lacks.
TEST(IncrementalListsReplicationTest, ARestartResumesUnlessTheTargetWentBack) {
  signal(SIGPIPE, SIG_IGN);
  TwoSites sites(TwoSites::Options{.interval = 1});
  const int clientMetrics = repl::testing::freeLoopbackPort();
  sites.setExtraSettings("", metricsAt(clientMetrics) + ",\"FullPassEvery\":3600");
  sites.source().superuserExec("wiki", kSeedSql);
  std::string why;
  ASSERT_TRUE(sites.startServer(&why)) << why;
  auto sample = [&](const std::string& series) {
    return sampleAt(clientMetrics, series).value_or(-1);
  };
  const std::string written = "replication_client_kept_state_total{event=\"written\"}";
  auto startAndConverge = [&] {
    sites.startClient();
    EXPECT_TRUE(eventually([&] { return sites.tablesMatch() && sample(written) >= 1; }, 60s))
        << sites.tableDifferences() << "client stderr: " << sites.client()->stderrText();
  };
  startAndConverge();
  sites.killClient();

  // The target's copy holds every row so far.
  sites.target().stop();
  sites.target().takeFileBackup();
  sites.target().restart();
  sites.source().superuserExec("wiki", std::string(kSeedSql) + ";" + insertOne(3));
  startAndConverge();
  EXPECT_EQ(sample("replication_client_kept_state_total{event=\"resumed\"}"), 1);
  EXPECT_EQ(sample("replication_client_list_passes_total{lists=\"full\"}"), 0);
  EXPECT_GE(sample("replication_client_list_passes_total{lists=\"incremental\"}"), 1);
  sites.killClient();

  // Back to the copy, which lacks the rows the last positions stand for.
  sites.target().stop();
  sites.target().restoreFileBackup();
  sites.target().restart();
  ASSERT_FALSE(sites.tablesMatch());
  startAndConverge();
  EXPECT_EQ(sample("replication_client_kept_state_total{event=\"discarded\"}"), 1);
  EXPECT_GE(sample("replication_client_list_passes_total{lists=\"full\"}"), 1);
}

}  // namespace
}  // namespace repl::client
