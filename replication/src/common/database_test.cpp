// The database wrapper against a real PostgreSQL cluster: logins with awkward
// passwords, failures that show up at the first statement, parameters sent
// apart from the statement, the session settings, the default host and port,
// statements sent together as one transaction, and a connection that breaks
// under it.

#include "common/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testsupport/pg_cluster.h"

namespace repl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PgCluster;

// Sets (or, with nothing, removes) environment variables for one test and
// puts the old values back afterwards.
class ScopedEnvironment {
 public:
  // The old value is copied out before the variable changes, because the pointer from getenv may
  // not outlive a setenv. A variable that was not set is saved as nothing, so the destructor
  // removes it again.
  ScopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  // Objects that overlap must end in reverse order of their making. A test's own object goes first
  // and puts back the fixture's PGHOST, then the fixture's member puts back what was there before
  // the test.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A password that would end a quoted value or start an escape in a
// keyword/value connection string.
constexpr const char* kAwkwardPassword = "it's a \\ pass word=x";

// One cluster serves the whole suite, while the environment and the settings are made afresh for
// each test. The notes table is shared too, so rows that one test inserts are still there for the
// next.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = PgCluster::start().release();
    cluster_->createRole("wiki", kAwkwardPassword);
    cluster_->createDatabase("wikidb", "wiki");
    cluster_->superuserExec("wikidb", "CREATE TABLE notes (body text)");
    cluster_->superuserExec("wikidb", "ALTER TABLE notes OWNER TO wiki");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // Members are built per test, after SetUpTestSuite, so cluster_ is set by now. PGHOSTADDR is
  // removed because libpq would connect to that address in place of PGHOST.
  ScopedEnvironment environment_{{{"PGHOST", cluster_->host()},
                                  {"PGHOSTADDR", std::nullopt},
                                  {"PGPORT", std::to_string(cluster_->port())}}};
  ServiceConfiguration settings_ = cluster_->settingsFor("wiki", kAwkwardPassword, "wikidb");

  static PgCluster* cluster_;
};

PgCluster* DatabaseTest::cluster_ = nullptr;

TEST_F(DatabaseTest, LogsInWithAPasswordHoldingQuotesBackslashesAndBlanks) {
  Database db(settings_);
  auto result = db.query("select current_user, current_database()");
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().value(0, 0), "wiki");
  EXPECT_EQ(result.value().value(0, 1), "wikidb");
}

// Building a Database with a bad login raises nothing: connected() is false and the first query
// returns the cause. The wrong password is the real one up to its second blank, so a password cut
// short there has to be refused too.
TEST_F(DatabaseTest, LoginFailuresShowUpAtTheFirstStatement) {
  struct Case {
    const char* name;
    ServiceConfiguration settings;
    const char* expected;
  };
  const Case cases[] = {
      {"wrong password", cluster_->settingsFor("wiki", "it's a", "wikidb"),
       "password authentication failed"},
      {"unknown user", cluster_->settingsFor("nobody", "x", "wikidb"),
       "password authentication failed"},
      {"missing database", cluster_->settingsFor("wiki", kAwkwardPassword, "nodb"),
       "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db(c.settings);
    EXPECT_FALSE(db.connected());
    auto result = db.query("select 1");
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr(c.expected));
    EXPECT_THAT(result.error().text, Not(::testing::EndsWith("\n")));
    EXPECT_EQ(result.error().code, ErrorCode::kUnavailable);
  }
}

TEST_F(DatabaseTest, ParametersTravelApartFromTheStatement) {
  Database db(settings_);
  // Pasted between quotes, this text would close the value, drop the table and comment out the
  // rest. It also holds what looks like a placeholder, $2, and a two-byte UTF-8 character; the
  // read below must give back the same bytes.
  const std::string hostile = "x'); drop table notes; --\\ $2 \xc3\xa4";
  auto inserted = db.query("insert into notes (body) values ($1)", {hostile});
  ASSERT_TRUE(inserted.ok()) << inserted.error().text;
  EXPECT_EQ(inserted.value().commandTuples(), "1");

  // The cast gives the server a type for $2, which nothing else in the statement tells it. The
  // absent value has to arrive as NULL, not as an empty text.
  auto read = db.query("select body, $2::text from notes where body = $1", {hostile, std::nullopt});
  ASSERT_TRUE(read.ok()) << read.error().text;
  ASSERT_EQ(read.value().rowCount(), 1);
  EXPECT_EQ(read.value().value(0, 0), hostile);
  EXPECT_TRUE(read.value().isNull(0, 1));
  EXPECT_EQ(read.value().columnName(0), "body");
}

TEST_F(DatabaseTest, StatementErrorsCarryTheServersMessage) {
  Database db(settings_);
  auto result = db.query("select * from no_such_table");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text, HasSubstr("relation \"no_such_table\" does not exist"));
  EXPECT_THAT(result.error().text, Not(::testing::EndsWith("\n")));
  EXPECT_EQ(result.error().code, ErrorCode::kInternal);
  // The connection survives a failed statement.
  EXPECT_TRUE(db.query("select 1").ok());
}

TEST_F(DatabaseTest, SessionUsesIsoDatesAndUtf8WhateverTheDatabaseDefaults) {
  // PostgreSQL copies template1 by default and refuses an encoding that differs from that
  // template's; template0 allows another one.
  cluster_->superuserExec("postgres",
                          "CREATE DATABASE latin OWNER wiki ENCODING 'LATIN1' "
                          "LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  cluster_->superuserExec("postgres", "ALTER DATABASE latin SET DateStyle = 'German, DMY'");
  cluster_->superuserExec("postgres", "ALTER DATABASE latin SET client_encoding = 'LATIN1'");
  Database db(cluster_->settingsFor("wiki", kAwkwardPassword, "latin"));
  // The columns show the session settings at work. In the German style the time would read
  // 07.03.2014 09:05:02.5. As LATIN1 the bytes c3 a4 would count as two characters, so a length of
  // 1 shows they were read as UTF-8.
  auto result = db.query(
      "select timestamp '2014-03-07 09:05:02.5', $1::text, length($1), "
      "current_setting('DateStyle')",
      {"\xc3\xa4"});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().value(0, 0), "2014-03-07 09:05:02.5");
  EXPECT_EQ(result.value().value(0, 1), "\xc3\xa4");
  EXPECT_EQ(result.value().value(0, 2), "1");
  EXPECT_THAT(std::string(result.value().value(0, 3)), HasSubstr("ISO"));
}

TEST_F(DatabaseTest, WithoutPghostItTalksTcpToLocalhost) {
  // libpq's own default would be its Unix socket, where no server listens.
  ScopedEnvironment noHost({{"PGHOST", std::nullopt}});
  Database db(settings_);
  // inet_client_addr() is null over a Unix socket, so true here means TCP.
  auto result = db.query("select inet_client_addr() is not null");
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().value(0, 0), "t");
}

TEST_F(DatabaseTest, WithoutPgportItUsesPort5432) {
  ScopedEnvironment noPort({{"PGPORT", std::nullopt}});
  // On 5432 the default port would reach the test cluster and the query would succeed, which would
  // prove nothing about the default.
  if (cluster_->port() == 5432) GTEST_SKIP() << "the test cluster happens to sit on 5432";
  Database db(settings_);
  auto result = db.query("select 1");
  // Either nothing listens on 5432 or another server refuses our role there;
  // the cluster's port is never used.
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text, ::testing::AnyOf(HasSubstr("5432"), HasSubstr("wiki")));
}

TEST_F(DatabaseTest, ABrokenConnectionIsAnErrorAndTheNextStatementReconnects) {
  Database db(settings_);
  auto pid = db.query("select pg_backend_pid()");
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  cluster_->superuserExec(
      "postgres", "select pg_terminate_backend(" + std::string(pid.value().value(0, 0)) + ")");
  // The loss is reported to the caller, not hidden by a silent retry; the statement after it
  // connects afresh.
  auto broken = db.query("select 1");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().text.empty());
  EXPECT_EQ(broken.error().code, ErrorCode::kUnavailable);
  auto again = db.query("select 1");
  EXPECT_TRUE(again.ok()) << again.error().text;
}

// Statements sent together commit together or not at all, a failure among
// them reads as that statement alone would fail, and the session is ready for
// the next statement afterwards; a connection that broke under them is
// dropped, as a broken single statement drops it.
TEST_F(DatabaseTest, StatementsRunAsOneTransactionCommitAllOrNone) {
  // The row counts below start from an empty table, whatever the tests before this one left in it.
  cluster_->superuserExec("wikidb", "TRUNCATE notes");
  Database db(settings_);
  // The cast makes the server itself refuse a value that is no integer, so a batch can be made to
  // fail at a chosen statement.
  const std::string_view insert = "insert into notes (body) values (($1::integer + 0)::text)";
  auto batch = [&](std::vector<std::string> values) {
    std::vector<BoundStatement> statements;
    for (std::string& value : values) statements.push_back({insert, {std::move(value)}});
    return statements;
  };
  // This reads outside db's session, so rows of a transaction still open there would not show.
  auto notes = [&] {
    return cluster_->superuserExec("wikidb", "SELECT body FROM notes ORDER BY body::integer");
  };
  EXPECT_TRUE(db.runAsOneTransaction({}).ok());

  Status done = db.runAsOneTransaction(batch({"1", "2", "3"}));
  EXPECT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(notes(), (testing::Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_TRUE(db.healthy());  // the same connection serves on

  // "4" is valid and comes before the failure, so its row must be rolled back. Both "x" and "y"
  // would fail; the error has to be the one for "x".
  Status failed = db.runAsOneTransaction(batch({"4", "x", "6", "y"}));
  ASSERT_FALSE(failed.ok());
  auto alone = db.queryPrepared(insert, {"x"});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(failed.error().text, alone.error().text);
  EXPECT_THAT(failed.error().text, HasSubstr("invalid input syntax for type integer: \"x\""));
  EXPECT_EQ(failed.error().code, ErrorCode::kInternal);
  EXPECT_EQ(notes(), (testing::Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_TRUE(db.healthy());
  auto status = db.query("select 1");
  EXPECT_TRUE(status.ok()) << status.error().text;
  // Three rows plus this one make 4, which also shows that the failed batch left no aborted
  // transaction behind.
  EXPECT_TRUE(db.runAsOneTransaction(batch({"7"})).ok());
  EXPECT_EQ(notes().size(), 4u);

  auto pid = db.query("select pg_backend_pid()");
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  cluster_->superuserExec(
      "postgres", "select pg_terminate_backend(" + std::string(pid.value().value(0, 0)) + ")");
  Status broken = db.runAsOneTransaction(batch({"8", "9"}));
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().text.empty());
  EXPECT_EQ(broken.error().code, ErrorCode::kUnavailable);
  EXPECT_FALSE(db.healthy());
  // The same values go again over a new connection. 4 rows plus 2 make 6; had the broken batch
  // left a row behind, there would be more.
  EXPECT_TRUE(db.runAsOneTransaction(batch({"8", "9"})).ok());
  EXPECT_EQ(notes().size(), 6u);
}

}  // namespace
}  // namespace repl
