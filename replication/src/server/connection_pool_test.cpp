// The pool of source connections against a real cluster: connections end
// when idle too long or too old (so that a database's changed session
// settings reach the answers), and none made with parameters that a request
// no longer asks for stays open, as the cluster's own list of sessions shows.
#include "server/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "testsupport/pg_cluster.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::PgCluster;

constexpr std::string_view kBackend = "SELECT pg_backend_pid()::text";
// A fixed instant in the session's time zone.
constexpr std::string_view kInstant = "SELECT '2020-01-01 00:00:00+00'::timestamptz::text";

class ConnectionPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = PgCluster::start().release();
    cluster_->createRole("pooled", "first");
    cluster_->createDatabase("pooldb", "pooled");
    cluster_->createDatabase("otherdb", "pooled");
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() { delete cluster_; }

  void SetUp() override { reset(); }

  // The role's first password, the database's own time zone, no session.
  static void reset() {
    cluster_->superuserExec("postgres",
                            "ALTER ROLE pooled PASSWORD 'first'; "
                            "ALTER DATABASE pooldb RESET timezone; "
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE usename = 'pooled'");
    waitFor([] { return sessions().empty(); });
  }

  static ServiceConfiguration settings(const std::string& password = "first",
                                       const std::string& db = "pooldb") {
    return cluster_->settingsFor("pooled", password, db);
  }

  static std::string ask(ConnectionPool::Lease& lease, std::string_view statement) {
    StatusOr<QueryResult> rows = lease.query(statement, {});
    if (!rows) return "failed: " + rows.error().text;
    return std::string(rows.value().value(0, 0));
  }

  // The backends the role has open, as the cluster lists them.
  static std::set<std::string> sessions() {
    std::set<std::string> pids;
    for (const auto& row : cluster_->superuserExec(
             "postgres", "SELECT pid::text FROM pg_stat_activity WHERE usename = 'pooled'")) {
      pids.insert(*row[0]);
    }
    return pids;
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds most = 5s) {
    auto deadline = std::chrono::steady_clock::now() + most;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static inline PgCluster* cluster_ = nullptr;
};

TEST_F(ConnectionPoolTest, AnIdleConnectionIsClosedOnceItsIdleTimeIsUp) {
  ConnectionPool pool(4, {.idle = 400ms, .lifetime = 10min});
  std::string first;
  {
    ConnectionPool::Lease lease = pool.acquire(settings()).value();
    first = ask(lease, kBackend);
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 0u);
  }
  EXPECT_EQ(pool.stats().idle, 1u);
  {
    // Used again before its time is up: the same connection.
    ConnectionPool::Lease lease = pool.acquire(settings()).value();
    EXPECT_EQ(ask(lease, kBackend), first);
  }
  EXPECT_EQ(sessions(), std::set<std::string>{first});

  // Closed without any request coming.
  EXPECT_TRUE(waitFor([&] { return pool.stats().open == 0; })) << pool.stats().idle;
  EXPECT_TRUE(waitFor([] { return sessions().empty(); }));
  EXPECT_EQ(pool.stats().made, 1u);
}

TEST_F(ConnectionPoolTest, ADatabasesNewTimeZoneReachesAnswersWithinTheLifetime) {
  constexpr auto kLifetime = 1500ms;
  ConnectionPool pool(4, {.idle = 60s, .lifetime = kLifetime});
  {
    ConnectionPool::Lease lease = pool.acquire(settings()).value();
    ASSERT_EQ(ask(lease, kInstant), "2020-01-01 00:00:00+00");
  }
  cluster_->superuserExec("postgres", "ALTER DATABASE pooldb SET timezone TO 'Asia/Kolkata'");
  const auto changed = std::chrono::steady_clock::now();

  // Asked again and again, the pooled connection never idles; it still ends
  // with its life, and the next one has the database's new setting.
  std::string answer;
  while (std::chrono::steady_clock::now() - changed < kLifetime + 2s) {
    ConnectionPool::Lease lease = pool.acquire(settings()).value();
    answer = ask(lease, kInstant);
    if (answer != "2020-01-01 00:00:00+00") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "2020-01-01 05:30:00+05:30");
  EXPECT_EQ(pool.stats().made, 2u);
  EXPECT_TRUE(waitFor([] { return sessions().size() == 1; }));
}

TEST_F(ConnectionPoolTest, NoConnectionMadeWithOldParametersStaysOpenOnceARequestAsksForNewOnes) {
  struct Case {
    const char* name;
    std::function<void()> change;  // what the operator changes at the database
    ServiceConfiguration after;
  };
  const Case cases[] = {
      {"a rotated password",
       [] { cluster_->superuserExec("postgres", "ALTER ROLE pooled PASSWORD 'second'"); },
       settings("second")},
      {"another database", [] {}, settings("first", "otherdb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ConnectionPool pool(8, {});
    // Two idle connections, and one still in a request's hands.
    std::set<std::string> old;
    std::optional<ConnectionPool::Lease> inFlight(pool.acquire(settings()).value());
    {
      ConnectionPool::Lease a = pool.acquire(settings()).value();
      ConnectionPool::Lease b = pool.acquire(settings()).value();
      old = {ask(*inFlight, kBackend), ask(a, kBackend), ask(b, kBackend)};
    }
    ASSERT_EQ(sessions(), old);
    ASSERT_EQ(pool.stats().idle, 2u);
    c.change();

    std::string fresh;
    {
      ConnectionPool::Lease lease = pool.acquire(c.after).value();
      fresh = ask(lease, kBackend);
      ASSERT_EQ(old.count(fresh), 0u) << fresh;
    }
    // The request in flight ends after the change: its connection is closed,
    // not kept.
    inFlight.reset();
    EXPECT_TRUE(waitFor([&] { return sessions() == std::set<std::string>{fresh}; }))
        << ::testing::PrintToString(sessions());
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(pool.stats().made, 4u);
  }
}

}  // namespace
}  // namespace repl::server
