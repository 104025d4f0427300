// Incremental lists on the real `server` program over real mutual TLS, read
// from real PostgreSQL clusters: a list since a position holds every row that
// the list at that position lacked. The rows that could slip through a filter
// on transaction ids are made on purpose: rows of transactions and savepoints
// running while the list is read (beyond the snapshot's subtransaction cache
// too), a row older by its time than all others, rows committed while a long
// list is read slowly, rows on both sides of the 32-bit id wraparound, frozen
// rows. Positions of another database, cluster or history are refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/records.h"
#include "common/thread_annotations.h"
#include "testsupport/https_client.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/sql_session.h"
#include "testsupport/test_server.h"
#include "testsupport/two_sites.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::PgCluster;
using repl::testing::SqlSession;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::RequestLimits;
using testing::TestServer;

constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;

// What a test needs of a kind, from its traits entry: its list route and
// table, the list member and column of its first field (which holds the id a
// test gives each row), and the columns an insert must fill besides it: the
// other keys (a wiki's id) and the times.
struct Kind {
  std::string name;
  std::string listsPath;
  std::string table;
  std::string idMember;
  std::string idColumn;
  std::vector<std::string> otherKeyColumns;
  std::vector<std::string> timeColumns;
};

template <class R>
const Kind& kindOf() {
  static const Kind kind = [] {
    const auto& fields = RecordTraits<R>::kFields;
    Kind made{std::string(RecordTraits<R>::kName),
              std::string(RecordTraits<R>::kListsPath),
              std::string(RecordTraits<R>::kTable),
              std::string(fields.front().name),
              std::string(fields.front().column),
              {},
              {}};
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].type() == FieldType::kTime) {
        made.timeColumns.emplace_back(fields[i].column);
      } else if (fields[i].key) {
        made.otherKeyColumns.emplace_back(fields[i].column);
      }
    }
    return made;
  }();
  return kind;
}

std::vector<std::reference_wrapper<const Kind>> allKinds() {
  std::vector<std::reference_wrapper<const Kind>> kinds;
  forEachKind([&]<class R>(std::type_identity<R>) { kinds.push_back(kindOf<R>()); });
  return kinds;
}

const std::string kWiki = "11111111-1111-1111-1111-111111111111";

// The insert of a row of `kind` keyed by `id` (its other keys the same wiki),
// made at `modified` ("2021-05-01 10:00:00", UTC).
std::string insertStatement(const Kind& kind, const std::string& id, const std::string& modified) {
  std::string columns = kind.idColumn;
  std::string values = "'" + id + "'";
  for (const std::string& column : kind.otherKeyColumns) {
    columns += ", " + column;
    values += ", '" + kWiki + "'";
  }
  for (const std::string& column : kind.timeColumns) {
    columns += ", " + column;
    values += ", '" + modified + "'";
  }
  return "insert into " + kind.table + " (" + columns + ") values (" + values + ")";
}

// A key no other row of the test program has.
std::string newId() {
  static std::atomic<uint64_t> next{1};
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(next++));
  return id;
}

constexpr const char* kRecent = "2021-05-01 10:00:00";

// Inserts a row with a new id over `session`; returns the id.
std::string insertRow(SqlSession& session, const Kind& kind,
                      const std::string& modified = kRecent) {
  std::string id = newId();
  session.exec(insertStatement(kind, id, modified));
  return id;
}

using Ids = std::set<std::string>;

Ids tableIds(SqlSession& session, const Kind& kind) {
  Ids ids;
  for (const auto& row : session.exec("select " + kind.idColumn + "::text from " + kind.table)) {
    ids.insert(row.at(0).value());
  }
  return ids;
}

// The position's dot-separated fields: v1, system, timeline, database,
// created, xmin, xmax, running, lsn.
std::vector<std::string> fieldsOf(const std::string& position) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t dot = position.find('.', start);
    fields.push_back(position.substr(start, dot - start));
    if (dot == std::string::npos) return fields;
    start = dot + 1;
  }
}

enum PositionField { kSystem = 1, kTimeline, kDatabase, kCreated, kXmin, kXmax, kRunning, kLsn };

uint64_t fieldOf(const std::string& position, PositionField field) {
  return std::stoull(fieldsOf(position).at(field));
}

std::string withField(const std::string& position, PositionField field, const std::string& value) {
  std::vector<std::string> fields = fieldsOf(position);
  fields.at(field) = value;
  std::string joined;
  for (const std::string& part : fields) joined += (joined.empty() ? "" : ".") + part;
  return joined;
}

// One answer of the list route, its body decoded.
struct ListAnswer {
  long status = 0;
  std::string position;
  std::string body;
  Ids ids;  // the kind's id member of every record
  size_t records = 0;
};

ListAnswer decodeList(const HttpAnswer& answer, const Kind& kind) {
  ListAnswer list;
  list.status = answer.status;
  list.body = answer.body;
  if (answer.code != CURLE_OK) {
    ADD_FAILURE() << "no whole answer: " << curl_easy_strerror(answer.code);
    return list;
  }
  if (answer.status != 200) return list;
  list.position = answer.header("Repl-Position");
  if (answer.header("Content-Type") != "application/json" || list.position.empty()) {
    ADD_FAILURE() << "not a list answer: Content-Type " << answer.header("Content-Type")
                  << ", Repl-Position " << list.position << ", " << answer.body.substr(0, 100);
    list.status = -1;
    return list;
  }
  EXPECT_LE(list.position.size(), 256u);
  EXPECT_EQ(list.position.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.-"),
            std::string::npos)
      << list.position;
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(answer.body, error);
  if (error || !parsed.is_array()) {
    ADD_FAILURE() << "not a JSON array: " << answer.body.substr(0, 200);
    list.status = -1;
    return list;
  }
  for (const boost::json::value& record : parsed.as_array()) {
    list.ids.insert(std::string(record.at(kind.idMember).as_string()));
    ++list.records;
  }
  return list;
}

std::string listPath(const Kind& kind, const std::string& since) {
  std::string path = kind.listsPath;
  if (!since.empty()) path += "?since=" + since;
  return path;
}

ListAnswer fullList(HttpsClient& http, const Kind& kind) {
  return decodeList(http.get(listPath(kind, "")), kind);
}

ListAnswer listSince(HttpsClient& http, const Kind& kind, const std::string& position) {
  return decodeList(http.get(listPath(kind, position)), kind);
}

// The ids of `wanted` that `list` lacks, for failure messages.
std::string missing(const Ids& wanted, const Ids& list) {
  std::string text;
  size_t count = 0;
  for (const std::string& id : wanted) {
    if (list.count(id)) continue;
    if (count++ < 10) text += " " + id;
  }
  if (count == 0) return "";
  return std::to_string(count) + " missing:" + text + (count > 10 ? " ..." : "");
}

#define EXPECT_HOLDS_ALL(wanted, list) EXPECT_EQ(missing(wanted, list), "") << #list

// A refusal of a position: 409, plain text saying why.
::testing::AssertionResult refused(const HttpAnswer& answer) {
  if (answer.code != CURLE_OK) {
    return ::testing::AssertionFailure() << "no answer: " << curl_easy_strerror(answer.code);
  }
  if (answer.status != 409) {
    return ::testing::AssertionFailure()
           << "status " << answer.status << ", body " << answer.body.substr(0, 200);
  }
  if (answer.header("Content-Type") != "text/plain; charset=utf-8") {
    return ::testing::AssertionFailure() << "Content-Type " << answer.header("Content-Type");
  }
  if (answer.body.empty()) return ::testing::AssertionFailure() << "no reason given";
  return ::testing::AssertionSuccess();
}

// Asks `http` for the base wiki list until the server answers it (bounded):
// after the cluster restarted, the server's pooled connections are broken and
// are found so by the requests that take them.
bool answersAgain(HttpsClient& http) {
  return repl::testing::eventually([&] { return http.get("/repl/wikis").status == 200; }, 20s);
}

// Ends `count` transactions, each taking an id, in one statement.
void consumeIds(SqlSession& session, uint64_t count) {
  session.exec("do $$ begin for i in 1.." + std::to_string(count) +
               " loop perform txid_current(); commit; end loop; end $$");
}

// The current snapshot's xmax, 64 bits: the next id once nothing runs.
uint64_t nextId(SqlSession& session) {
  return std::stoull(session.value("select pg_snapshot_xmax(pg_current_snapshot())::text"));
}

// Ends transactions until the next id is at least `id` (at most 100,000).
void consumeIdsUntil(SqlSession& session, uint64_t id) {
  const uint64_t next = nextId(session);
  if (next >= id) return;
  if (id - next > 100000) throw std::runtime_error("too many ids to consume");
  consumeIds(session, id - next);
}

// Freezes `table` and returns how many of its rows are still not frozen (their
// header's xmin-committed and xmin-invalid bits both set means frozen), read
// with pageinspect, which the database must have.
int64_t freezeAndCountUnfrozen(SqlSession& session, const std::string& table) {
  session.exec("vacuum (freeze) " + table);
  return std::stoll(session.value(
      "select count(*) from generate_series(0, pg_relation_size('" + table +
      "') / current_setting('block_size')::int - 1) p, heap_page_items(get_raw_page('" + table +
      "', p::int)) h where h.lp_flags = 1 and h.t_infomask & 768 <> 768"));
}

Ids unionOf(Ids a, const Ids& b) {
  a.insert(b.begin(), b.end());
  return a;
}

class IncrementalListsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    // No transaction of the cluster's own (an analyze) may end between a
    // position and the list after it where a test needs nothing to have ended.
    cluster_ =
        repl::testing::startWikiCluster({.autovacuum = false}, "replica", "secret").release();
    SqlSession seed(*cluster_, "wiki");
    seed.exec("create extension pageinspect");
    for (const Kind& kind : allKinds()) {
      for (const char* modified :
           {"2021-01-01 00:00:00", "2022-06-15 12:30:00.5", "2023-12-31 23:59:59.999999"}) {
        insertRow(seed, kind, modified);
      }
    }
    server_ = new TestServer({.environment = cluster_->environment()});
  }

  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
  }

  static inline PgCluster* cluster_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// A transaction run by a second session around a list: its steps before the
// list is read, then after it; "INSERT" inserts a row with a new id, any
// other step is run as it stands. The transaction commits at the end.
struct AroundTheList {
  std::string name;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

std::vector<std::string> savepointsEachInserting(int count, const std::string& prefix) {
  std::vector<std::string> steps;
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    steps.insert(steps.end(), {"savepoint " + name, "INSERT", "release " + name});
  }
  return steps;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(IncrementalListsEndToEnd, RowsOfTransactionsRunningAcrossTheListArrive) {
  // More than the 64 subtransactions a snapshot names per transaction: beyond
  // them the snapshot only says the cache overflowed.
  const std::vector<AroundTheList> cases = {
      {"inserted before the list, committed after", {"begin", "INSERT"}, {}},
      {"id taken only after the list", {"begin", "select 1"}, {"INSERT"}},
      {"id taken before the list, row inserted after",
       {"begin", "select txid_current()"},
       {"INSERT"}},
      {"savepoint released before the list", {"begin", "savepoint a", "INSERT", "release a"}, {}},
      {"savepoint beside a row of the top level",
       {"begin", "INSERT", "savepoint a", "INSERT", "release a"},
       {}},
      {"nested savepoints",
       {"begin", "savepoint a", "savepoint b", "INSERT", "release b"},
       {"release a"}},
      {"savepoint after the list, nothing inserted at the top level",
       {"begin", "select txid_current()"},
       {"savepoint a", "INSERT", "release a"}},
      {"savepoint still open while the list is read",
       {"begin", "savepoint a", "INSERT"},
       {"release a"}},
      {"70 savepoints each inserting", joined({"begin"}, savepointsEachInserting(70, "s")), {}},
      {"70 savepoints before the list and 70 after",
       joined({"begin"}, savepointsEachInserting(70, "s")), savepointsEachInserting(70, "t")},
  };
  HttpsClient http = server_->client();
  SqlSession writer(*cluster_, "wiki");
  SqlSession bystander(*cluster_, "wiki");
  for (const Kind& kind : allKinds()) {
    for (const AroundTheList& shape : cases) {
      SCOPED_TRACE(kind.name + ": " + shape.name);
      Ids inserted;
      auto run = [&](const std::vector<std::string>& steps) {
        for (const std::string& step : steps) {
          if (step == "INSERT") {
            inserted.insert(insertRow(writer, kind));
          } else {
            writer.exec(step);
          }
        }
      };
      run(shape.before);
      // A newer transaction ends before the list, so that the one above
      // (once it has an id) lies below the list's xmax, in its in-progress
      // list, rather than at its xmax.
      bystander.exec("select txid_current()");
      ListAnswer at = fullList(http, kind);
      run(shape.after);
      writer.exec("commit");
      ASSERT_EQ(at.status, 200) << at.body;
      for (const std::string& id : inserted) EXPECT_EQ(at.ids.count(id), 0u) << id;

      // Once alone, then beside a newer transaction in progress, whose id
      // puts the next id beyond the new snapshot's xmax.
      for (bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside a newer transaction" : "alone");
        if (beside) {
          bystander.exec("begin");
          bystander.exec("select txid_current()");
        }
        ListAnswer since = listSince(http, kind, at.position);
        if (beside) bystander.exec("commit");
        ASSERT_EQ(since.status, 200) << since.body;
        EXPECT_HOLDS_ALL(inserted, since.ids) << " since " << at.position;
        EXPECT_HOLDS_ALL(tableIds(writer, kind), unionOf(at.ids, since.ids));
      }
    }
  }
}

TEST_F(IncrementalListsEndToEnd, ARowOlderThanEveryCopiedRowArrives) {
  HttpsClient http = server_->client();
  SqlSession writer(*cluster_, "wiki");
  for (const Kind& kind : allKinds()) {
    SCOPED_TRACE(kind.name);
    ListAnswer at = fullList(http, kind);
    ASSERT_EQ(at.status, 200) << at.body;
    ASSERT_GE(at.records, 3u);
    const std::string old = insertRow(writer, kind, "1990-02-03 04:05:06");

    ListAnswer since = listSince(http, kind, at.position);
    ASSERT_EQ(since.status, 200) << since.body;
    EXPECT_EQ(since.ids.count(old), 1u) << old << " since " << at.position;
  }
}

TEST_F(IncrementalListsEndToEnd, RowsFrozenAfterThePositionArrive) {
  HttpsClient http = server_->client();
  SqlSession writer(*cluster_, "wiki");
  SqlSession other(*cluster_, "wiki");
  for (const Kind& kind : allKinds()) {
    SCOPED_TRACE(kind.name);
    writer.exec("begin");
    Ids inserted = {insertRow(writer, kind)};
    other.exec("select txid_current()");  // so that its id is below the list's xmax
    ListAnswer at = fullList(http, kind);
    ASSERT_EQ(at.status, 200) << at.body;
    writer.exec("commit");
    inserted.insert(insertRow(writer, kind));
    inserted.insert(insertRow(writer, kind, "1990-01-01 00:00:00"));
    ASSERT_EQ(freezeAndCountUnfrozen(writer, kind.table), 0);

    ListAnswer since = listSince(http, kind, at.position);
    ASSERT_EQ(since.status, 200) << since.body;
    EXPECT_HOLDS_ALL(inserted, since.ids) << " since " << at.position;
  }
}

TEST_F(IncrementalListsEndToEnd, NothingEndedSinceThePositionAnswersEmptyWithoutReadingTheTable) {
  HttpsClient http = server_->client(RequestLimits{.totalSeconds = 20});
  const Kind& wiki = kindOf<Wiki>();
  SqlSession other(*cluster_, "wiki");
  SqlSession newer(*cluster_, "wiki");
  // A transaction in progress at the position and still after it, with a
  // row: the same transactions run, so nothing can be new.
  other.exec("begin");
  const std::string pending = insertRow(other, wiki);
  newer.exec("select txid_current()");
  ListAnswer at = fullList(http, wiki);
  ASSERT_EQ(at.status, 200) << at.body;
  ASSERT_GT(at.records, 0u);

  HttpAnswer quiet = http.get(listPath(wiki, at.position));
  EXPECT_EQ(quiet.code, CURLE_OK);
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "[]");
  const std::string quietPosition = quiet.header("Repl-Position");
  EXPECT_FALSE(quietPosition.empty());

  // A reader of the table would now wait for the lock until the request's time
  // ran out; the transaction has its id already, so the lock changes no
  // snapshot.
  other.exec("lock table " + wiki.table + " in access exclusive mode");
  HttpAnswer locked = http.get(listPath(wiki, at.position));
  EXPECT_EQ(locked.code, CURLE_OK)
      << curl_easy_strerror(locked.code) << ": the table was read despite nothing having ended";
  EXPECT_EQ(locked.status, 200);
  EXPECT_EQ(locked.body, "[]");
  other.exec("commit");

  // Once that transaction has ended, the list is read again, and the position
  // of an empty answer serves as well as the one it was asked with.
  for (const std::string& position : {at.position, quietPosition}) {
    SCOPED_TRACE("since " + position);
    ListAnswer after = listSince(http, wiki, position);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.ids, Ids{pending});
  }
}

TEST_F(IncrementalListsEndToEnd, RowsCommittedWhileAListIsReadSlowlyArrive) {
  // A database of its own, so that the other tests' lists stay short.
  cluster_->createDatabase("bulk", "replica");
  cluster_->applySchema("bulk");
  const Kind& wiki = kindOf<Wiki>();
  SqlSession setup(*cluster_, "bulk");
  setup.exec(
      "insert into wikis (wiki_id, title, modified) select ('00000000-0000-4000-9000-' || "
      "lpad(to_hex(g), 12, '0'))::uuid, 'a title of some length', timestamp '2021-01-01' + g * "
      "interval '1 second' from generate_series(1, 50000) g");
  server_->pointAtDatabase("bulk");
  struct PointBack {
    ~PointBack() { server_->pointAtDatabase("wiki"); }
  } pointBack;

  // Commits one row at a time until told to stop (at most 20,000 rows or 60 s),
  // through the slow read and the incremental list after it.
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  Mutex mutex;
  std::vector<std::string> committedIds;  // guarded by `mutex`
  std::atomic<bool> writerFailed{false};
  std::string writerFailure;  // read once the writer has ended
  std::thread writer([&] {
    try {
      SqlSession session(*cluster_, "bulk");
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!stop && committed < 20000 && std::chrono::steady_clock::now() < deadline) {
        std::string id = insertRow(session, wiki);
        {
          MutexLock lock(mutex);
          committedIds.push_back(std::move(id));
        }
        ++committed;
        // Unchecked, the writer would reach its bound before the read ends.
        std::this_thread::sleep_for(500us);
      }
    } catch (const std::exception& e) {
      writerFailure = e.what();
      writerFailed = true;
    }
  });
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~StopWriter() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
  } stopWriter{stop, writer};
  // Polls finely: the reader waits here often.
  auto waitForCommits = [&](int atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (committed < atLeast && !writerFailed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return committed >= atLeast && !writerFailed;
  };

  // The first bytes come once the snapshot is taken; rows committed from then
  // on are not in it. Every 64 pieces the reader waits for more commits, and
  // it pauses briefly every 16, so the server's writes wait on it.
  HttpsClient http = server_->client(RequestLimits{.totalSeconds = 120});
  int pieces = 0;
  int commitsAtFirstByte = -1;
  bool overlapped = true;
  HttpAnswer slow = http.getInPieces(listPath(wiki, ""), 1024, [&](const std::string&) {
    if (pieces++ == 0) commitsAtFirstByte = committed;
    if (pieces % 64 == 1) overlapped = overlapped && waitForCommits(committed + 3);
    if (pieces % 16 == 0) std::this_thread::sleep_for(1ms);
  });
  const int commitsAtLastByte = committed;
  ASSERT_TRUE(overlapped) << "the writer committed nothing while the list was read: "
                          << writerFailure;
  ListAnswer at = decodeList(slow, wiki);
  ASSERT_EQ(at.status, 200) << at.body.substr(0, 200);
  EXPECT_GT(pieces, 100);
  EXPECT_GT(commitsAtLastByte, commitsAtFirstByte);
  EXPECT_GE(at.records, 50000u);

  // Every row committed before the incremental list was asked for is in one
  // of the two lists, though the writer goes on committing during it.
  ASSERT_TRUE(waitForCommits(committed + 3));
  Ids committedBefore;
  {
    MutexLock lock(mutex);
    committedBefore.insert(committedIds.begin(), committedIds.end());
  }
  ListAnswer since = listSince(http, wiki, at.position);
  ASSERT_TRUE(waitForCommits(committed + 3));
  stop = true;
  writer.join();
  ASSERT_TRUE(writerFailure.empty()) << writerFailure;
  ASSERT_EQ(since.status, 200) << since.body.substr(0, 200);
  const Ids both = unionOf(at.ids, since.ids);
  EXPECT_HOLDS_ALL(committedBefore, both) << " the full list and the one since " << at.position;
  EXPECT_GE(both.size(), 50000u + committedBefore.size());
  // Only rows committed around the read came again, not the table.
  EXPECT_LT(since.records, 50000u);

  // The next list since that one, with nothing running, holds the rest.
  ListAnswer rest = listSince(http, wiki, since.position);
  ASSERT_EQ(rest.status, 200) << rest.body.substr(0, 200);
  EXPECT_HOLDS_ALL(tableIds(setup, wiki), unionOf(both, rest.ids));
}

TEST_F(IncrementalListsEndToEnd, PositionsOfAnotherDatabaseOrClusterAreRefused) {
  HttpsClient http = server_->client();
  const Kind& wiki = kindOf<Wiki>();
  ListAnswer at = fullList(http, wiki);
  ASSERT_EQ(at.status, 200) << at.body;

  // Another database of the same cluster.
  cluster_->createDatabase("wiki_other", "replica");
  cluster_->applySchema("wiki_other");
  {
    server_->pointAtDatabase("wiki_other");
    struct PointBack {
      ~PointBack() { server_->pointAtDatabase("wiki"); }
    } pointBack;
    EXPECT_TRUE(refused(http.get(listPath(wiki, at.position))));
    ListAnswer there = fullList(http, wiki);
    ASSERT_EQ(there.status, 200) << there.body;
    EXPECT_NE(fieldOf(there.position, kDatabase), fieldOf(at.position, kDatabase));
    server_->pointAtDatabase("wiki");
    EXPECT_TRUE(refused(http.get(listPath(wiki, there.position))));
  }
  EXPECT_EQ(listSince(http, wiki, at.position).status, 200);

  // Another cluster, its database made the same way (so as like as not under
  // the same oid and by the same transaction id): only the system identifier
  // tells them apart.
  std::unique_ptr<PgCluster> otherCluster =
      repl::testing::startWikiCluster({}, "replica", "secret");
  TestServer otherServer({.environment = otherCluster->environment()});
  HttpsClient otherHttp = otherServer.client();
  ListAnswer otherAt = fullList(otherHttp, wiki);
  ASSERT_EQ(otherAt.status, 200) << otherAt.body;
  EXPECT_NE(fieldOf(otherAt.position, kSystem), fieldOf(at.position, kSystem));
  EXPECT_TRUE(refused(otherHttp.get(listPath(wiki, at.position))));
  EXPECT_TRUE(refused(http.get(listPath(wiki, otherAt.position))));
}

TEST_F(IncrementalListsEndToEnd, MalformedAndForeignPositionsAreRefused) {
  HttpsClient http = server_->client();
  const Kind& wiki = kindOf<Wiki>();
  ListAnswer at = fullList(http, wiki);
  ASSERT_EQ(at.status, 200) << at.body;
  const std::string p = at.position;
  auto plus = [&](PositionField field, uint64_t delta) {
    return withField(p, field, std::to_string(fieldOf(p, field) + delta));
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a position", "yesterday"},
      {"the version alone", "v1"},
      {"too few fields", p.substr(0, p.rfind('.'))},
      {"too many fields", p + ".7"},
      {"an unknown version", "v2" + p.substr(2)},
      {"a field that isn't a number", withField(p, kXmin, "x1")},
      {"an empty field", withField(p, kTimeline, "")},
      {"a negative field", withField(p, kXmax, "-1")},
      {"beyond 64 bits", withField(p, kXmax, "18446744073709551616")},
      {"longer than 256 bytes", p + std::string(300, '0')},
      {"another system", plus(kSystem, 1)},
      {"another timeline", plus(kTimeline, 1)},
      {"another database", plus(kDatabase, 1)},
      {"another database row", plus(kCreated, 1)},
      {"xmax ahead", plus(kXmax, 1000000)},
      {"WAL ahead", plus(kLsn, uint64_t{1} << 40)},
  };
  for (const auto& [name, position] : cases) {
    SCOPED_TRACE(name + ": " + position);
    // An empty "since" is given as such, not left out.
    EXPECT_TRUE(refused(http.get(listPath(wiki, "") + "?since=" + position)));
  }
  EXPECT_TRUE(refused(http.get(listPath(wiki, "") + "?since=" + p + "&since=" + p)));
  // Members the route doesn't know are ignored.
  EXPECT_EQ(decodeList(http.get(listPath(wiki, "") + "?x=1&since=" + p), wiki).status, 200);
}

TEST(IncrementalListsRestoredSource, APositionAheadOfTheRestoredHistoryIsRefused) {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<PgCluster> cluster = repl::testing::startWikiCluster({}, "replica", "secret");
  TestServer server({.environment = cluster->environment()});
  HttpsClient http = server.client();
  const Kind& wiki = kindOf<Wiki>();
  {
    SqlSession writer(*cluster, "wiki");
    insertRow(writer, wiki);
  }
  ListAnswer beforeBackup = fullList(http, wiki);
  ASSERT_EQ(beforeBackup.status, 200) << beforeBackup.body;

  cluster->stop();
  cluster->takeFileBackup();
  cluster->restart();
  ASSERT_TRUE(answersAgain(http));
  {
    // Much WAL (texts that don't compress) in few transactions, so that the
    // restored cluster can catch up on ids but not on WAL.
    SqlSession writer(*cluster, "wiki");
    writer.exec(
        "insert into wikis (wiki_id, description, modified) select gen_random_uuid(), "
        "(select string_agg(md5(g || '.' || i), '') from generate_series(1, 60) i), "
        "timestamp '2021-01-01' + g * interval '1 second' from generate_series(1, 2000) g");
    consumeIds(writer, 20);
  }
  ListAnswer ahead = fullList(http, wiki);
  ASSERT_EQ(ahead.status, 200) << ahead.body;
  ASSERT_GT(fieldOf(ahead.position, kXmax), fieldOf(beforeBackup.position, kXmax));

  cluster->stop();
  cluster->restoreFileBackup();
  cluster->restart();
  ASSERT_TRUE(answersAgain(http));
  EXPECT_EQ(fieldOf(fullList(http, wiki).position, kSystem), fieldOf(ahead.position, kSystem));
  EXPECT_TRUE(refused(http.get(listPath(wiki, ahead.position)))) << "ids and WAL ahead";
  EXPECT_EQ(listSince(http, wiki, beforeBackup.position).status, 200);

  {
    SqlSession writer(*cluster, "wiki");
    consumeIdsUntil(writer, fieldOf(ahead.position, kXmax) + 1);
  }
  ListAnswer caughtUp = fullList(http, wiki);
  ASSERT_EQ(caughtUp.status, 200);
  ASSERT_GE(fieldOf(caughtUp.position, kXmax), fieldOf(ahead.position, kXmax));
  ASSERT_LT(fieldOf(caughtUp.position, kLsn), fieldOf(ahead.position, kLsn));
  EXPECT_TRUE(refused(http.get(listPath(wiki, ahead.position)))) << "WAL ahead";
}

// A cluster whose transaction ids start a few thousand short of 2^32, so that
// its counter wraps while the suite runs. Its pages hold rows made and frozen
// before the wrap, with the position of a list taken after them, also before.
class IncrementalListsAcrossWraparound : public ::testing::Test {
 protected:
  static constexpr uint32_t kFirstId = 4294960000u;

  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    cluster_ = repl::testing::startWikiCluster({.nextTransactionId = kFirstId}, "replica", "secret")
                   .release();
    server_ = new TestServer({.environment = cluster_->environment()});
    SqlSession seed(*cluster_, "wiki");
    const uint64_t next = nextId(seed);
    ASSERT_TRUE(next > kFirstId && next < kFirstId + 1000) << "the counter is at " << next;
    for (int i = 0; i < 20; ++i) frozenBeforeWrap_.insert(insertRow(seed, kindOf<Page>()));
    seed.exec("create extension pageinspect");
    ASSERT_EQ(freezeAndCountUnfrozen(seed, kindOf<Page>().table), 0);
    HttpsClient http = server_->client();
    ListAnswer at = fullList(http, kindOf<Page>());
    if (at.status == 200) positionBeforeWrap_ = at.position;
  }

  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
    ASSERT_FALSE(positionBeforeWrap_.empty());
  }

  static inline PgCluster* cluster_ = nullptr;
  static inline TestServer* server_ = nullptr;
  static inline Ids frozenBeforeWrap_;
  static inline std::string positionBeforeWrap_;
};

TEST_F(IncrementalListsAcrossWraparound, RowsOnBothSidesOfTheWrapArrive) {
  HttpsClient http = server_->client();
  const Kind& wiki = kindOf<Wiki>();
  SqlSession writer(*cluster_, "wiki");
  SqlSession spanning(*cluster_, "wiki");
  if (nextId(writer) > kTwoTo32 - 1000) {
    GTEST_SKIP() << "the counter has wrapped already: this test runs first in its suite";
  }
  const Ids beforePosition = {insertRow(writer, wiki), insertRow(writer, wiki)};
  // A transaction with its id from before the wrap, committed after it, with a
  // savepoint whose id comes after the wrap.
  spanning.exec("begin");
  Ids inserted = {insertRow(spanning, wiki)};
  writer.exec("select txid_current()");  // so that its id is below the list's xmax

  ListAnswer at = fullList(http, wiki);
  ASSERT_EQ(at.status, 200) << at.body;
  EXPECT_LT(fieldOf(at.position, kXmax), kTwoTo32);
  EXPECT_HOLDS_ALL(beforePosition, at.ids);

  inserted.insert(insertRow(writer, wiki));
  inserted.insert(insertRow(writer, wiki, "1990-01-01 00:00:00"));
  consumeIdsUntil(writer, kTwoTo32 + 2000);
  inserted.insert(insertRow(spanning, wiki));
  spanning.exec("savepoint a");
  inserted.insert(insertRow(spanning, wiki));
  spanning.exec("release a");
  spanning.exec("commit");
  inserted.insert(insertRow(writer, wiki));
  inserted.insert(insertRow(writer, wiki, "1990-01-01 00:00:00"));
  EXPECT_EQ(freezeAndCountUnfrozen(writer, wiki.table), 0);

  ListAnswer since = listSince(http, wiki, at.position);
  ASSERT_EQ(since.status, 200) << since.body;
  EXPECT_HOLDS_ALL(inserted, since.ids) << " since " << at.position;
  EXPECT_GT(fieldOf(since.position, kXmin), kTwoTo32) << since.position;
  EXPECT_GT(fieldOf(since.position, kXmax), kTwoTo32) << since.position;
  EXPECT_HOLDS_ALL(tableIds(writer, wiki), unionOf(at.ids, since.ids));

  // From a position after the wrap, only what came after it: no id since has
  // been used twice, so no older row may come again.
  const Ids later = {insertRow(writer, wiki)};
  ListAnswer next = listSince(http, wiki, since.position);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.ids, later) << " since " << since.position;
}

TEST_F(IncrementalListsAcrossWraparound, RowsFrozenBeforeTheWrapAreNotListedAgain) {
  HttpsClient http = server_->client();
  const Kind& page = kindOf<Page>();
  SqlSession writer(*cluster_, "wiki");
  consumeIdsUntil(writer, kTwoTo32 + 3000);
  ListAnswer afterWrap = fullList(http, page);
  ASSERT_EQ(afterWrap.status, 200) << afterWrap.body;
  EXPECT_HOLDS_ALL(frozenBeforeWrap_, afterWrap.ids);
  EXPECT_GT(fieldOf(afterWrap.position, kXmin), kTwoTo32);

  const Ids inserted = {insertRow(writer, page), insertRow(writer, page)};
  EXPECT_EQ(freezeAndCountUnfrozen(writer, page.table), 0);
  consumeIds(writer, 100);

  for (const std::string& position : {positionBeforeWrap_, afterWrap.position}) {
    SCOPED_TRACE("since " + position);
    ListAnswer since = listSince(http, page, position);
    ASSERT_EQ(since.status, 200) << since.body;
    EXPECT_HOLDS_ALL(inserted, since.ids);
    for (const std::string& id : frozenBeforeWrap_) EXPECT_EQ(since.ids.count(id), 0u) << id;
  }
}

TEST_F(IncrementalListsAcrossWraparound, APositionTooOldToCompareIdsIsRefused) {
  HttpsClient http = server_->client();
  const Kind& wiki = kindOf<Wiki>();
  ListAnswer at = fullList(http, wiki);
  ASSERT_EQ(at.status, 200) << at.body;
  const uint64_t xmax = fieldOf(at.position, kXmax);
  const uint64_t horizon = (uint64_t{1} << 31) - (uint64_t{1} << 28);
  ASSERT_GT(xmax, horizon + 1000);
  EXPECT_TRUE(refused(
      http.get(listPath(wiki, withField(at.position, kXmin, std::to_string(xmax - horizon))))));
  EXPECT_TRUE(refused(http.get(listPath(wiki, withField(at.position, kXmin, "3")))));
  EXPECT_EQ(
      listSince(http, wiki, withField(at.position, kXmin, std::to_string(xmax - horizon + 1000)))
          .status,
      200);
}

}  // namespace
}  // namespace repl::server
