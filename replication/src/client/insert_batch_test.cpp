// Batched inserts against a real target database: every scenario is run once
// through a batch (sent as a COPY of its rows, and as its inserts) and once
// one insert at a time (each report sent, each record saved alone, as the
// pass without batches does), and they must leave the same rows, send the
// same reports in the same order and end with the same failure.
#include "client/insert_batch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "testsupport/client_store.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::parseSyslogDatagram;
using repl::testing::PgCluster;
using repl::testing::Rows;
using repl::testing::SyslogCapture;
using testing::timeAt;

std::string wikiId(int n) {
  std::string digits = std::to_string(n);
  return "bbbbbbbb-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

Wiki wiki(int n, std::string title = "t") {
  Wiki record;
  record.Wiki_id = wikiId(n);
  record.Title = std::move(title);
  record.Modified = timeAt("2014-03-07T08:05:02Z");
  return record;
}

// What a pass hands over: a report, or a record to insert.
using Step = std::variant<std::string, AnyRecord>;

// The steps of handling listed wikis as the pass does: the missing report,
// then the saving report and the insert.
std::vector<Step> stepsFor(const std::vector<Wiki>& wikis) {
  std::vector<Step> steps;
  for (const Wiki& w : wikis) {
    steps.emplace_back("Item " + w.Wiki_id + " did not exist");
    steps.emplace_back("Saving item " + w.Wiki_id + " " + w.Title);
    steps.emplace_back(AnyRecord(w));
  }
  return steps;
}

struct Outcome {
  Rows rows;
  std::vector<std::string> reports;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << "failure \"" << outcome.failure << "\", rows";
  for (const auto& row : outcome.rows) out << " " << row[0].value_or("NULL");
  out << ", reports";
  for (const std::string& report : outcome.reports) out << " [" << report << "]";
  return out;
}

class InsertBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = PgCluster::start().release();
    cluster_->createRole("replica", "pw");
    cluster_->createDatabase("target", "replica");
    cluster_->applySchema("target");
    // A target that refuses one record of its own accord.
    cluster_->superuserExec("target", R"sql(
      CREATE FUNCTION refuse_title() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        IF NEW.title = 'refuse' THEN RAISE EXCEPTION 'wiki % refused', NEW.wiki_id; END IF;
        RETURN NEW;
      END $$;
      CREATE TRIGGER refuse_title BEFORE INSERT ON wikis
        FOR EACH ROW EXECUTE FUNCTION refuse_title();
      ALTER TABLE wikis ADD CONSTRAINT not_checked CHECK (title <> 'checked');
      CREATE FUNCTION lose_connection() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        IF NEW.title = 'lose' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
        RETURN NEW;
      END $$;
      CREATE TRIGGER lose_connection BEFORE INSERT ON wikis
        FOR EACH ROW EXECUTE FUNCTION lose_connection())sql");
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override { cluster_->superuserExec("target", "TRUNCATE wikis"); }

  static ServiceConfiguration settings() {
    return cluster_->settingsFor("replica", "pw", "target");
  }

  // The reports received at `capture`, up to the marker sent after them.
  static std::vector<std::string> reportsUpToMarker(const SyslogCapture& capture) {
    auto messages = [](const std::vector<std::string>& datagrams) {
      std::vector<std::string> all;
      for (const std::string& d : datagrams) {
        auto parsed = parseSyslogDatagram(d);
        if (parsed) all.push_back(parsed->message.substr(0, parsed->message.size() - 1));
      }
      return all;
    };
    std::vector<std::string> all = messages(capture.waitFor(
        [&](const std::vector<std::string>& datagrams) {
          std::vector<std::string> received = messages(datagrams);
          return !received.empty() && received.back() == "marker";
        },
        5s));
    EXPECT_TRUE(!all.empty() && all.back() == "marker");
    if (!all.empty()) all.pop_back();
    return all;
  }

  // Runs the steps on a target holding `before` (given as SQL), through
  // `handOver`, and returns what they left.
  Outcome run(
      const std::string& before, const std::vector<Step>& steps,
      const std::function<void(PassStore&, SyslogWriter&)>& prepareStore,
      const std::function<void(PassStore&, SyslogWriter&, const std::vector<Step>&)>& handOver) {
    SetUp();
    if (!before.empty()) cluster_->superuserExec("target", before);
    SyslogCapture capture;
    Outcome outcome;
    {
      PassStore store(settings());
      SyslogWriter log("SyncClient", {capture.path()});
      prepareStore(store, log);
      try {
        handOver(store, log, steps);
      } catch (const Failure& failure) {
        outcome.failure = failure.what();
      }
      log.send(Severity::kInformational, "marker");
    }
    outcome.reports = reportsUpToMarker(capture);
    outcome.rows = cluster_->superuserExec(
        "target", "SELECT wiki_id::text || ' ' || title FROM wikis ORDER BY wiki_id");
    return outcome;
  }

  static void oneAtATime(PassStore& store, SyslogWriter& log, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (const std::string* report = std::get_if<std::string>(&step)) {
        log.send(Severity::kInformational, *report);
      } else {
        saveItem(std::get<AnyRecord>(step), store);
      }
    }
  }

  static std::function<void(PassStore&, SyslogWriter&, const std::vector<Step>&)> batched(
      InsertBatch::Bounds bounds) {
    return [bounds](PassStore& store, SyslogWriter& log, const std::vector<Step>& steps) {
      InsertBatch batch(store, log, bounds);
      for (const Step& step : steps) {
        if (const std::string* report = std::get_if<std::string>(&step)) {
          batch.report(Severity::kInformational, *report);
        } else {
          batch.insert(std::get<AnyRecord>(step));
        }
      }
      batch.flush();
    };
  }

  static PgCluster* cluster_;
};

PgCluster* InsertBatchTest::cluster_ = nullptr;

void nothingToPrepare(PassStore&, SyslogWriter&) {}

TEST_F(InsertBatchTest, LeavesWhatInsertingOneAtATimeLeaves) {
  struct Case {
    std::string name;
    std::string before;  // SQL run on the empty target first
    std::vector<Step> steps;
    InsertBatch::Bounds bounds;
    std::size_t rows;  // what inserting one at a time leaves, for the check
    bool fails;        // whether it ends with a failure
  };
  const std::vector<Wiki> six = {wiki(1), wiki(2), wiki(3), wiki(4), wiki(5), wiki(6)};
  std::vector<Step> thenAReport = stepsFor(six);
  thenAReport.emplace_back("Item after the last did not exist");
  std::vector<Wiki> refused = six;
  refused[3].Title = "refuse";
  std::vector<Wiki> thirdRefused = six;
  thirdRefused[2].Title = "refuse";
  std::vector<Wiki> twice = six;
  twice[4] = wiki(2);
  std::vector<Wiki> checked = six;
  checked[3].Title = "checked";
  const std::string third = "INSERT INTO wikis (wiki_id, title, modified) VALUES ('" + wikiId(3) +
                            "', 'held', '2014-03-07 08:05:02')";
  const std::vector<Case> cases = {
      {"every insert commits", "", thenAReport, {}, 6, false},
      {"the third is already held", third, stepsFor(six), {}, 3, true},
      {"a trigger refuses the fourth", "", stepsFor(refused), {}, 3, true},
      {"a CHECK constraint refuses the fourth", "", stepsFor(checked), {}, 3, true},
      {"the fifth repeats the second", "", stepsFor(twice), {}, 4, true},
      {"batches of two, the third batch fails", "", stepsFor(twice), {.inserts = 2}, 4, true},
      {"batches of two, the second fails with the third held behind it",
       "",
       stepsFor(thirdRefused),
       {.inserts = 2},
       2,
       true},
      {"batches by size, the fourth fails",
       "",
       stepsFor(refused),
       {.parameterBytes = 100},
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome alone = run(c.before, c.steps, nothingToPrepare, oneAtATime);
    EXPECT_EQ(alone.rows.size(), c.rows);
    EXPECT_EQ(alone.failure.rfind("execInsert: ", 0), c.fails ? 0u : std::string::npos)
        << alone.failure;
    for (bool copy : {true, false}) {
      SCOPED_TRACE(copy ? "copied" : "as inserts");
      InsertBatch::Bounds bounds = c.bounds;
      bounds.copy = copy;
      Outcome together = run(c.before, c.steps, nothingToPrepare, batched(bounds));
      EXPECT_EQ(together, alone);
    }
  }
}

// The target's connection lost in the middle of a batch (the target ends it
// at the batch's second row) fails the batch at its first insert whether it
// went as a COPY or as its inserts: nothing of it committed, the reports
// before it sent, the same failure.
TEST_F(InsertBatchTest, AConnectionLostMidBatchFailsItsFirstInsertEitherWay) {
  std::vector<Wiki> wikis = {wiki(0), wiki(1), wiki(2), wiki(3), wiki(4), wiki(5)};
  wikis[3].Title = "lose";
  const std::vector<Step> steps = stepsFor(wikis);
  const Outcome copied = run("", steps, nothingToPrepare, batched({.inserts = 2, .copy = true}));
  EXPECT_EQ(copied, run("", steps, nothingToPrepare, batched({.inserts = 2, .copy = false})));
  EXPECT_EQ(copied.rows, (Rows{{wikiId(0) + " t"}, {wikiId(1) + " t"}}));
  EXPECT_EQ(copied.failure.rfind("execInsert: ", 0), 0u) << copied.failure;
  std::vector<std::string> reports;
  for (int n : {0, 1, 2}) {
    reports.push_back("Item " + wikiId(n) + " did not exist");
    reports.push_back("Saving item " + wikiId(n) + " t");
  }
  EXPECT_EQ(copied.reports, reports);
}

// A connection that the target ended before the batch fails the batch's
// first insert, as it would fail that insert alone (whether the insert was
// prepared on it already or not), and the next statement connects afresh.
TEST_F(InsertBatchTest, AConnectionLostBeforeTheBatchFailsItsFirstInsert) {
  const std::vector<Step> steps = stepsFor({wiki(1), wiki(2), wiki(3)});
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "insert prepared" : "insert not prepared");
    auto endTheConnection = [prepared](PassStore& store, SyslogWriter&) {
      ASSERT_TRUE(store.database().query("select 1").ok());
      if (prepared) {
        ASSERT_TRUE(store.database().parameterTypes(boundInsert(wiki(0)).value().text).ok());
      }
      cluster_->superuserExec("target",
                              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                              "usename = 'replica'");
    };
    Outcome alone = run("", steps, endTheConnection, oneAtATime);
    EXPECT_EQ(alone.rows.size(), 0u);
    EXPECT_EQ(alone.failure.rfind("execInsert: ", 0), 0u) << alone.failure;
    EXPECT_EQ(run("", steps, endTheConnection, batched({})), alone);

    Outcome again = run("", steps, endTheConnection,
                        [](PassStore& store, SyslogWriter& log, const std::vector<Step>& handed) {
                          try {
                            batched({})(store, log, handed);
                          } catch (const Failure&) {
                          }
                          batched({})(store, log, handed);
                        });
    EXPECT_EQ(again.failure, "");
    EXPECT_EQ(again.rows.size(), 3u);
  }
}

// Reports that follow a held insert wait for its commit; reports while
// nothing is held go out at once. Nothing is committed before the flush,
// which copies the batch's rows in.
TEST_F(InsertBatchTest, ReportsBehindHeldInsertsWaitForTheirCommit) {
  SyslogCapture capture;
  PassStore store(settings());
  SyslogWriter log("SyncClient", {capture.path()});
  InsertBatch batch(store, log);
  auto received = [&] {
    std::this_thread::sleep_for(50ms);
    return capture.drain().size();
  };
  batch.report(Severity::kInformational, "first");
  EXPECT_EQ(received(), 1u);
  batch.insert(wiki(1));
  EXPECT_FALSE(batch.empty());
  batch.report(Severity::kDebug, "second");
  EXPECT_EQ(received(), 1u);
  EXPECT_TRUE(cluster_->superuserExec("target", "SELECT 1 FROM wikis").empty());
  batch.flush();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(received(), 2u);
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT count(*)::text FROM wikis"), (Rows{{"1"}}));
  EXPECT_EQ(cluster_->superuserExec(
                "target", "SELECT left(query, 11) FROM pg_stat_activity WHERE usename = 'replica'"),
            (Rows{{"COPY wikis "}}));
  auto last = parseSyslogDatagram(capture.drain().back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->priority, 7);
  EXPECT_EQ(last->message, "second\n");
}

}  // namespace
}  // namespace repl::client
