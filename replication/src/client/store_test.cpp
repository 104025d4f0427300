// The local store against a real PostgreSQL cluster started by the test.
#include "client/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/record_text.h"
#include "client/target_keys.h"
#include "common/failure.h"
#include "testsupport/client_store.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using repl::testing::PgCluster;
using repl::testing::Rows;
using testing::timeAt;

// Three different ids in the plain hyphenated form, so that a test can swap or replace one and be
// sure of naming another record.
constexpr const char* kWiki = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
constexpr const char* kPage = "11111111-2222-3333-4444-555555555555";
constexpr const char* kOther = "99999999-8888-7777-6666-555555555555";

// One cluster serves the whole suite, since starting it is the slow part. SetUp empties only
// "target" and "nokeys"; a test that writes to "zoned" or "textids" has to clear the tables it
// uses there itself. The tests check rows through superuserExec, past the store under test.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the cluster through a raw static pointer, because gtest makes a new fixture
    // object for every test. TearDownTestSuite deletes it.
    cluster_ = PgCluster::start().release();
    // The space in the password would show if the connection settings were ever split at blanks.
    cluster_->createRole("replica", "secret pw");
    // One database with the schema as deployed; one whose pages table has no
    // key, so that a record can be held twice.
    for (const char* db : {"target", "nokeys"}) {
      cluster_->createDatabase(db, "replica");
      cluster_->applySchema(db);
    }
    cluster_->superuserExec("nokeys", "ALTER TABLE pages DROP CONSTRAINT pages_pkey");
    // Targets of other column types: pages kept with time zone, activity ids
    // kept as text.
    for (const char* db : {"zoned", "textids"}) {
      cluster_->createDatabase(db, "replica");
      cluster_->applySchema(db);
    }
    // With this type a page's time is compared as an instant, while "target" compares the date and
    // time of day and drops the offset. The same listed record can therefore be held in one
    // database and not in the other.
    cluster_->superuserExec("zoned",
                            "ALTER TABLE pages ALTER modified TYPE timestamptz "
                            "USING modified AT TIME ZONE 'UTC'");
    cluster_->superuserExec("textids", "ALTER TABLE activities ALTER activity_id TYPE text");
    // The store reaches the cluster the way the program does.
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    for (const char* db : {"target", "nokeys"}) {
      cluster_->superuserExec(db,
                              "TRUNCATE wikis, pages, contentfields, attachments, activities, "
                              "favoritewikis, locks");
    }
  }

  static ServiceConfiguration settings(const std::string& db = "target") {
    return cluster_->settingsFor("replica", "secret pw", db);
  }

  static Page listedPage(const std::string& modified) {
    Page page;
    page.Page_id = kPage;
    page.Wiki_id = kWiki;
    page.Modified = timeAt(modified);
    return page;
  }

  static AnyRecord listedLock(const std::string& target, const std::string& wiki) {
    Lock record;
    record.Target_id = target;
    record.Wiki_id = wiki;
    return record;
  }

  // Gives the failure's text, or an empty string when the step raised nothing, so that a
  // comparison with a label then fails instead of passing unnoticed. An exception of another type
  // escapes and fails the test.
  static std::string failureOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "";
  }

  static PgCluster* cluster_;
};

PgCluster* StoreTest::cluster_ = nullptr;

TEST_F(StoreTest, PageHeldOnceOrTwiceExistsAnotherVersionDoesNot) {
  const std::string insert =
      std::string("INSERT INTO pages (page_id, wiki_id, modified) VALUES ('") + kPage + "', '" +
      kWiki + "', '2014-03-07 08:05:02.5')";
  const Page listed = listedPage("2014-03-07T08:05:02.5Z");
  EXPECT_FALSE(itemExists(listed, settings("nokeys")));
  cluster_->superuserExec("nokeys", insert);
  EXPECT_TRUE(itemExists(listed, settings("nokeys")));
  // The second insert goes through only because "nokeys" has no primary key on pages. The lookup
  // then finds two rows, and the record must still count as held.
  cluster_->superuserExec("nokeys", insert);
  EXPECT_TRUE(itemExists(listed, settings("nokeys")));
  // Another modification time is another record.
  EXPECT_FALSE(itemExists(listedPage("2014-03-07T08:05:03.5Z"), settings("nokeys")));
  // Another page of the same wiki is another record.
  Page other = listed;
  other.Page_id = kOther;
  EXPECT_FALSE(itemExists(other, settings("nokeys")));
}

// The stored rows carry a holder, a user name and times that the records asked for don't have.
// Both must be found all the same, because these two lookups compare nothing but ids.
TEST_F(StoreTest, LockAndActivityAreFoundByTheirIdsAlone) {
  cluster_->superuserExec("target",
                          std::string("INSERT INTO locks VALUES ('") + kPage + "', '" + kWiki +
                              "', 'someone else', 'Someone Else', '2001-01-01 00:00:00+00')");
  Lock lock;
  lock.Target_id = kPage;
  lock.Wiki_id = kWiki;  // as listed: no holder, the zero time
  EXPECT_TRUE(itemExists(lock, settings()));
  // Both ids still occur in the row but in each other's columns, so a lookup that mixed the two up
  // would wrongly find it.
  std::swap(lock.Target_id, lock.Wiki_id);
  EXPECT_FALSE(itemExists(lock, settings()));

  cluster_->superuserExec("target", std::string("INSERT INTO activities (activity_id, timestamp, "
                                                "user_name) VALUES ('") +
                                        kOther + "', '2010-05-05 05:05:05+02', 'x')");
  Activity activity;
  activity.Activity_id = kOther;
  EXPECT_TRUE(itemExists(activity, settings()));
}

// 14:35:02.25+05:30 and 09:05:02.25Z are one instant, so the second finds the row saved with the
// first. 09:05:02.25+01:00 shows the same time of day but is 08:05:02.25Z, an hour earlier, and
// must not be found. The user name holds non-ASCII letters and the characters %, ? and #, and has
// to come back byte for byte.
TEST_F(StoreTest, TimeWithOffsetIsComparedAsAnInstant) {
  FavoriteWiki favorite;
  favorite.Username = "J\xC3\xBCrgen 50% ?#";
  favorite.Wiki_id = kWiki;
  favorite.Modified = timeAt("2014-03-07T14:35:02.25+05:30");
  favorite.Status = "active";
  saveItem(favorite, settings());
  favorite.Modified = timeAt("2014-03-07T09:05:02.25Z");
  EXPECT_TRUE(itemExists(favorite, settings()));
  favorite.Modified = timeAt("2014-03-07T09:05:02.25+01:00");
  EXPECT_FALSE(itemExists(favorite, settings()));
  Rows rows = cluster_->superuserExec(
      "target", "SELECT username, extract(epoch from modified)::text FROM favoritewikis");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "J\xC3\xBCrgen 50% ?#");
  EXPECT_EQ(rows[0][1], "1394183102.250000");
}

TEST_F(StoreTest, PageWithEmptyValuesIsInsertedAsSuch) {
  Page page = listedPage("2014-03-07T08:05:02Z");
  page.Title = "";
  page.Stopinheritation = false;
  page.Index = 0;
  page.Depth = 0;
  saveItem(page, settings());
  Rows rows = cluster_->superuserExec(
      "target",
      "SELECT path, title, stopinheritation::text, index::text, depth::text, modified::text "
      "FROM pages");
  ASSERT_EQ(rows.size(), 1u);
  // The rows hold optional strings, so "" here means an empty text and not a null. That goes for
  // the path too, which the test never sets.
  const std::vector<std::optional<std::string>> expected = {"",  "",  "false",
                                                            "0", "0", "2014-03-07 08:05:02"};
  EXPECT_EQ(rows[0], expected);
  EXPECT_TRUE(itemExists(page, settings()));

  // The ids stay the same and the time moves on by one microsecond, which is enough to make this
  // another version that the table accepts. The query below picks it out by that microsecond. The
  // depth is the greatest 32-bit integer and the index is negative, to cover both ends of the
  // range.
  page.Stopinheritation = true;
  page.Index = -4;
  page.Depth = 2147483647;
  page.Modified = timeAt("2014-03-07T08:05:02.000001Z");
  saveItem(page, settings());
  rows =
      cluster_->superuserExec("target",
                              "SELECT stopinheritation::text, index::text, depth::text FROM pages "
                              "WHERE modified > '2014-03-07 08:05:02'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"true", "-4", "2147483647"}));
}

TEST_F(StoreTest, EveryKindSavedIsThenFound) {
  Wiki wiki;
  wiki.Wiki_id = kWiki;
  wiki.Title = "Title";
  wiki.Modified = timeAt("2014-03-07T08:05:02Z");
  ContentField content;
  content.Contentfield_id = kPage;
  content.Wiki_id = kWiki;
  content.Content = "<p>text</p>";
  content.Contentwithmacros = "never written";
  content.Modified = timeAt("2014-03-07T08:05:02.123456Z");
  Attachment attachment;
  attachment.Attachment_id = kOther;
  attachment.Wiki_id = kWiki;
  attachment.Attachment = "AAEC/w==";
  attachment.Modified = timeAt("2014-03-07T08:05:02Z");
  Activity activity;
  activity.Activity_id = kOther;
  activity.Timestamp = timeAt("2014-03-07T08:05:02+01:00");
  FavoriteWiki favorite;
  favorite.Username = "user";
  favorite.Wiki_id = kWiki;
  favorite.Modified = timeAt("2014-03-07T08:05:02-05:30");
  Lock lock;
  lock.Target_id = kPage;
  lock.Wiki_id = kWiki;
  lock.Modified = timeAt("2014-03-07T08:05:02Z");
  // Each kind is asked before and after its insert, so a lookup that always or never finds
  // something fails here. The attachment and the activity share an id without harm, since each
  // kind has its own table.
  for (const AnyRecord& record :
       std::vector<AnyRecord>{wiki, listedPage("2014-03-07T08:05:02Z"), content, attachment,
                              activity, favorite, lock}) {
    SCOPED_TRACE(record.index());
    EXPECT_FALSE(itemExists(record, settings()));
    saveItem(record, settings());
    EXPECT_TRUE(itemExists(record, settings()));
  }
  // The attachment was given as base64 text and must be stored as the bytes that text encodes,
  // including a zero byte and one above 127.
  Rows bytes =
      cluster_->superuserExec("target", "SELECT encode(attachment, 'hex') FROM attachments");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0][0], "000102ff");
}

// 12 and 8 are the lengths of "execInsert: " and "Queryx: ". Only the label is compared, so the
// wording of the database's own message is free to differ.
TEST_F(StoreTest, FailuresCarryTheirLabels) {
  Attachment attachment;
  attachment.Attachment_id = kOther;
  attachment.Wiki_id = kWiki;
  attachment.Attachment = "not base64 !";
  attachment.Modified = timeAt("2014-03-07T08:05:02Z");
  EXPECT_EQ(failureOf([&] { saveItem(attachment, settings()); }).substr(0, 12), "execInsert: ");
  // The refused insert must leave no row behind.
  EXPECT_TRUE(cluster_->superuserExec("target", "SELECT 1 FROM attachments").empty());

  // A duplicate key is refused by the target's table.
  Wiki wiki;
  wiki.Wiki_id = kWiki;
  wiki.Modified = timeAt("2014-03-07T08:05:02Z");
  saveItem(wiki, settings());
  EXPECT_EQ(failureOf([&] { saveItem(wiki, settings()); }).substr(0, 12), "execInsert: ");

  // A key that isn't UUID text, and a login the database refuses.
  Wiki bad = wiki;
  bad.Wiki_id = "abc";
  EXPECT_EQ(failureOf([&] { itemExists(bad, settings()); }).substr(0, 8), "Queryx: ");
  // The connection is made at the first statement, so a refused login comes up under the label of
  // whichever step ran first: the lookup in one case and the insert in the other.
  ServiceConfiguration wrong = settings();
  wrong.DBPassword = "wrong";
  EXPECT_EQ(failureOf([&] { itemExists(wiki, wrong); }).substr(0, 8), "Queryx: ");
  EXPECT_EQ(failureOf([&] { saveItem(wiki, wrong); }).substr(0, 12), "execInsert: ");
}

// The set-based lookup of a pass must answer for every listed record exactly
// what the lookup of that record alone answers: keys converted by uuid_in,
// times compared as the column's own type (date and time of day for pages,
// the instant for favourite wikis), fractions rounded to microseconds, user
// names byte for byte.
TEST_F(StoreTest, SetBasedLookupAnswersWhatEachLookupAnswers) {
  // The user name is full of characters that mean something inside an array literal: quotes, a
  // backslash, braces and a comma. A slip in the escaping would change the name or break the
  // statement.
  cluster_->superuserExec(
      "target", std::string("INSERT INTO pages (page_id, wiki_id, modified) VALUES ('") + kPage +
                    "', '" + kWiki + "', '2014-03-07 09:05:02.5');" +
                    "INSERT INTO favoritewikis VALUES (E'odd \"user\"\\\\ {a,b} \xC3\xA9', '" +
                    kWiki + "', '2018-05-05 05:05:05.5+00', '');" + "INSERT INTO locks VALUES ('" +
                    kPage + "', '" + kWiki + "', 'u', 'r', '2001-01-01 00:00:00+00')");
  auto page = [](const std::string& id, const std::string& modified) {
    Page record = listedPage(modified);
    record.Page_id = id;
    return AnyRecord(record);
  };
  auto favorite = [](const std::string& user, const std::string& modified) {
    FavoriteWiki record;
    record.Username = user;
    record.Wiki_id = kWiki;
    record.Modified = timeAt(modified);
    return AnyRecord(record);
  };
  const std::string odd = "odd \"user\"\\ {a,b} \xC3\xA9";
  std::string upper = kPage;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored page time is 09:05:02.5 without a zone. So 09:05:02.5+01:00 is found and
  // 08:05:02.5Z isn't; .5000004 rounds to .5 and is found, while .4999994 rounds to .499999 and
  // isn't. The favourite's time is an instant: 07:05:05.5+02:00 is the stored 05:05:05.5 UTC, and
  // 05:05:05.5+02:00 is two hours before it. The user names "" and "NULL" must stay plain text
  // inside the array. The last lock has its id in braces, which uuid_in accepts.
  const std::vector<std::vector<AnyRecord>> runs = {
      {page(kPage, "2014-03-07T09:05:02.5+01:00"), page(kPage, "2014-03-07T08:05:02.5Z"),
       page(kPage, "2014-03-07T09:05:02.5000004-07:00"),
       page(kPage, "2014-03-07T09:05:02.4999994Z"), page(upper, "2014-03-07T09:05:02.5Z"),
       page(kOther, "2014-03-07T09:05:02.5Z"), page(kPage, "2014-03-07T09:05:02.5Z")},
      {favorite(odd, "2018-05-05T07:05:05.5+02:00"), favorite(odd, "2018-05-05T05:05:05.5+02:00"),
       favorite(odd, "2018-05-05T05:05:05.5000003Z"),
       favorite("ODD \"user\"\\ {a,b} \xC3\xA9", "2018-05-05T05:05:05.5Z"),
       favorite("", "2018-05-05T05:05:05.5Z"), favorite("NULL", "2018-05-05T05:05:05.5Z")},
      {listedLock(kPage, kWiki), listedLock(kWiki, kPage), listedLock("{" + upper + "}", kWiki)},
  };
  PassStore store(settings());
  for (const std::vector<AnyRecord>& run : runs) {
    // The reference answers come from single lookups. The two counts after them make sure that
    // each run mixes held and absent records, since otherwise a set lookup with one fixed answer
    // could pass.
    std::vector<bool> alone;
    for (const AnyRecord& record : run) alone.push_back(itemExists(record, settings()));
    EXPECT_NE(std::count(alone.begin(), alone.end(), true), 0);
    EXPECT_NE(std::count(alone.begin(), alone.end(), false), 0);
    StatusOr<std::vector<bool>> together = itemsExist(run, store);
    ASSERT_TRUE(together.ok());
    EXPECT_EQ(*together, alone);
    // Single lookups through the same store must also still work after the set lookup has used its
    // connection.
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(itemExists(run[i], store), alone[i]) << i;
    }
  }

  // A key the database refuses fails the whole statement; one by one, the
  // failure comes at that key.
  std::vector<AnyRecord> refused = {page(kPage, "2014-03-07T09:05:02.5Z"),
                                    page("abc", "2014-03-07T09:05:02.5Z")};
  EXPECT_FALSE(itemsExist(refused, store).ok());
  EXPECT_TRUE(itemExists(refused[0], store));
  EXPECT_EQ(failureOf([&] { itemExists(refused[1], store); }).substr(0, 8), "Queryx: ");
}

// The pass's store keeps one connection, whose session commits without
// waiting for the disk; a broken connection fails the statement at hand and
// the store connects afresh at the next one.
TEST_F(StoreTest, PassStoreKeepsOneConnectionWithoutSynchronousCommit) {
  PassStore store(settings());
  Page page = listedPage("2014-03-07T08:05:02Z");
  EXPECT_FALSE(itemExists(page, store));
  saveItem(page, store);
  EXPECT_TRUE(itemExists(page, store));
  // The store is still open here, and three statements have gone through it. The count is asked
  // for by the superuser, whose own session isn't one of replica's.
  Rows backends = cluster_->superuserExec(
      "target", "SELECT count(*)::text FROM pg_stat_activity WHERE usename = 'replica'");
  EXPECT_EQ(backends, (Rows{{"1"}}));
  // Asked through the store itself, because the setting belongs to its session alone.
  StatusOr<QueryResult> shown = store.database().query("SHOW synchronous_commit");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.value().value(0, 0), "off");

  cluster_->superuserExec("target",
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = "
                          "'replica'");
  // The store learns of the ended session only when it sends the next statement. That one fails
  // and isn't repeated, and the one after it gets a new connection.
  EXPECT_EQ(failureOf([&] { itemExists(page, store); }).substr(0, 8), "Queryx: ");
  EXPECT_TRUE(itemExists(page, store));
}

}  // namespace
}  // namespace repl::client

namespace repl::client {
namespace {

// The keys copied out of the target answer each listed record exactly as its
// lookup does, for every key in the forms read in memory; a run with a key
// in any other form gets no answer, so the database is asked instead. The
// set lookup sends a run of such keys as binary arrays, with the same
// answers, and a run with any other key as text.
TEST_F(StoreTest, KeysInMemoryOrAsBinaryArraysAnswerWhatEachLookupAnswers) {
  // The single times are edges: the first moment of year 1, the last microsecond of 9999, the
  // database's epoch of 2000-01-01 and the microsecond before it, a leap day, and a time before
  // 1970. The series adds 61 versions 11 seconds apart. Those with i from 0 to 10 fall before the
  // epoch, and i = 11 gives 2000-01-01 00:00:02.25.
  const std::string pages =
      std::string("INSERT INTO pages (page_id, wiki_id, modified) SELECT '") + kPage + "', '" +
      kWiki +
      "', m::timestamp FROM unnest(ARRAY['2014-03-07 09:05:02.5', '0001-01-01 00:00:00', "
      "'9999-12-31 23:59:59.999999', '2000-01-01 00:00:00', '1999-12-31 23:59:59.999999', "
      "'2016-02-29 12:00:00', '1969-07-20 20:17:40.000001']) AS m;"
      // Versions on both sides of the database's epoch, many to a key's
      // block held in memory.
      "INSERT INTO pages (page_id, wiki_id, modified) SELECT '" +
      kPage + "', '" + kWiki +
      "', timestamp '1999-12-31 23:58:01.25' + i * interval '11 seconds' FROM "
      "generate_series(0, 60) AS i";
  for (const char* db : {"target", "nokeys", "zoned"}) {
    // SetUp doesn't empty "zoned", so the tables filled here are cleared first in each database.
    cluster_->superuserExec(db, "TRUNCATE pages, activities, locks");
    cluster_->superuserExec(db, pages);
    cluster_->superuserExec(
        db,
        std::string("INSERT INTO activities (activity_id, timestamp) SELECT md5(i::text)::uuid, "
                    "now() FROM generate_series(1, 3000) AS i;") +
            "INSERT INTO locks VALUES ('" + kPage + "', '" + kWiki +
            "', 'u', 'r', '2001-01-01 00:00:00+00')");
  }
  cluster_->superuserExec("nokeys", pages);  // every page held twice

  auto page = [](const std::string& modified, const std::string& id = kPage) {
    Page record = listedPage(modified);
    record.Page_id = id;
    return AnyRecord(record);
  };
  std::string upper = kPage;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Several entries tell the two time types apart: 09:05:02.5+01:00 has the stored time of day but
  // another instant in UTC, and 08:05:02.5-01:00 is the reverse. 0001-01-01T05:30:00+05:30 and
  // 9999-12-31T09:59:59.999999-14:00 are the first and last instants of the range written with an
  // offset. 00:00:02.25 belongs to the series, and 00:00:02.26 misses it by a hundredth of a
  // second.
  std::vector<AnyRecord> plainPages = {
      page("2014-03-07T09:05:02.5Z"),        page("2014-03-07T09:05:02.5+01:00"),
      page("2014-03-07T08:05:02.5-01:00"),   page("2014-03-07T10:05:02.5+01:00"),
      page("2014-03-07T09:05:02.500000Z"),   page("2014-03-07T09:05:02.4Z"),
      page("0001-01-01T00:00:00Z"),          page("0001-01-01T05:30:00+05:30"),
      page("9999-12-31T23:59:59.999999Z"),   page("9999-12-31T09:59:59.999999-14:00"),
      page("2000-01-01T00:00:00Z"),          page("1999-12-31T23:59:59.999999Z"),
      page("2016-02-29T12:00:00Z"),          page("2016-02-29T11:00:00-01:00"),
      page("1969-07-20T20:17:40.000001Z"),   page("1969-07-20T20:17:40Z"),
      page("2014-03-07T09:05:02.5Z", upper), page("2014-03-07T09:05:02.5Z", kOther),
      page("1999-12-31T23:58:12.25Z"),       page("2000-01-01T00:00:02.25Z"),
      page("2000-01-01T00:00:02.26Z"),       page("2000-01-01T01:00:02.25+01:00")};
  // Not read in memory: the database rounds, reads or refuses these itself.
  const std::vector<AnyRecord> otherPages = {
      page("2014-03-07T09:05:02.5000004Z"), page("2014-03-07T09:05:02.4999996Z"),
      page("2014-03-07T09:05:02.5Z", "{" + std::string(kPage) + "}"),
      page("2014-03-07T09:05:02.5Z", "abc")};
  std::vector<AnyRecord> activities;  // the last ten not held
  for (int i = 2990; i <= 3010; ++i) {
    // The database computes each id with the expression that filled the table, so 2990 to 3000
    // name stored activities and 3001 to 3010 don't.
    std::string id =
        *cluster_->superuserExec("target", "SELECT md5('" + std::to_string(i) + "')::uuid")[0][0];
    activities.push_back(Activity{});
    std::get<Activity>(activities.back()).Activity_id = id;
  }
  std::vector<AnyRecord> locks = {listedLock(kPage, kWiki), listedLock(kWiki, kPage),
                                  listedLock(upper, kWiki)};

  for (const char* db : {"target", "nokeys", "zoned"}) {
    SCOPED_TRACE(db);
    for (std::vector<AnyRecord>* run : {&plainPages, &activities, &locks}) {
      PassStore store(settings(db));
      // Each run gets its own store and its own copy of the keys, because the keys are read for
      // one kind at a time. The type of the time column differs between the databases, so the same
      // pages may get different answers, and each is held against the single lookup in that same
      // database.
      std::unique_ptr<TargetKeys> keys = TargetKeys::start(store, kindOf(run->front()));
      ASSERT_NE(keys, nullptr);
      std::optional<std::vector<bool>> held = keys->held(*run);
      ASSERT_TRUE(held.has_value());
      for (std::size_t i = 0; i < run->size(); ++i) {
        EXPECT_EQ((*held)[i], itemExists((*run)[i], settings(db))) << i;
      }
      // Both answers have to occur, or the agreement checked above would prove little.
      EXPECT_NE(std::count(held->begin(), held->end(), true), 0);
      EXPECT_NE(std::count(held->begin(), held->end(), false), 0);
      StatusOr<std::vector<bool>> together = itemsExist(*run, store);
      ASSERT_TRUE(together.ok()) << together.error().text;
      EXPECT_EQ(*together, *held);
    }
    {
      // pg_stat_activity shows a session's latest statement, so it has to be read while this store
      // is open, and it tells of the lock run, the last of the loop. The stores used before are
      // closed by now, which leaves one session that can match.
      PassStore binary(settings(db));
      for (std::vector<AnyRecord>* run : {&plainPages, &activities, &locks}) {
        ASSERT_TRUE(itemsExist(*run, binary).ok());
      }
      Rows prepared = cluster_->superuserExec(
          db,
          "SELECT count(*)::text FROM pg_stat_activity WHERE usename = 'replica' AND query "
          "LIKE '%unnest($1::uuid[]%' AND query NOT LIKE '%text[]%'");
      EXPECT_EQ(prepared, (Rows{{"1"}}));
    }
    // Keys that outgrow the bound they are given are given up: no answer.
    {
      PassStore bounded(settings(db));
      // start still returns an object when the bound is too small for the keys. That they were
      // given up shows only when held() is asked.
      std::unique_ptr<TargetKeys> tooMany =
          TargetKeys::start(bounded, kindOf(plainPages.front()), 8);
      ASSERT_NE(tooMany, nullptr);
      EXPECT_FALSE(tooMany->held(plainPages).has_value());
    }
    PassStore store(settings(db));
    std::unique_ptr<TargetKeys> keys = TargetKeys::start(store, kindOf(plainPages.front()));
    ASSERT_NE(keys, nullptr);
    // One key outside the plain forms is enough to leave the whole run without an answer from
    // memory, although all the others could be read. The set lookup then sends the run as text,
    // and the database rounds or reads the odd key itself.
    for (const AnyRecord& other : otherPages) {
      std::vector<AnyRecord> run = plainPages;
      run.push_back(other);
      EXPECT_FALSE(keys->held(run).has_value()) << recordText(other);
      StatusOr<std::vector<bool>> together = itemsExist(run, store);
      // The database refuses "abc" as a uuid, so the whole statement fails and there are no
      // answers to compare.
      if (recordText(other).find("abc") != std::string::npos) {
        EXPECT_FALSE(together.ok());
        continue;
      }
      ASSERT_TRUE(together.ok()) << recordText(other);
      for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_EQ((*together)[i], itemExists(run[i], settings(db))) << recordText(run[i]);
      }
    }
  }
}

// A kind with a text key, a key column of another type, or a target the
// store can't reach is left to the database.
TEST_F(StoreTest, KeysAreNotCopiedOutWhereMemoryCantCompareThem) {
  PassStore store(settings());
  EXPECT_EQ(TargetKeys::start(store, Kind::kFavoriteWiki), nullptr);
  PassStore textIds(settings("textids"));
  EXPECT_EQ(TargetKeys::start(textIds, Kind::kActivity), nullptr);
  // The same target still gives its locks, whose ids kept their type: what decides is the type of
  // the kind's own key columns, not the database as a whole.
  EXPECT_NE(TargetKeys::start(textIds, Kind::kLock), nullptr);
  ServiceConfiguration unreachable = settings();
  unreachable.DBName = "no such database";
  PassStore nowhere(unreachable);
  EXPECT_EQ(TargetKeys::start(nowhere, Kind::kActivity), nullptr);
}

// The plain forms, and the edges where the database would read a key
// otherwise or refuse it.
TEST(PlainKeyBytesTest, OnlyPlainFormsAreRead) {
  using Form = TargetKeys::Form;
  struct Case {
    Form form;
    std::string text;
    std::string bytes;  // hexadecimal; empty when not read
  };
  // A uuid becomes its 16 bytes. A time becomes the microseconds since 2000-01-01 in 8 bytes, high
  // byte first and in two's complement: .1 seconds is 100000, or 186a0, and one microsecond before
  // the epoch is all ones. kTime ignores the offset and kTimeWithZone subtracts it, so
  // 05:30:00.000001+05:30 gives 1 there. Offsets are read up to 14:59 but not 15:00. Nine digits
  // of fraction are read when those after the sixth are zero; ten are not.
  const std::vector<Case> cases = {
      {Form::kUuid, "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f", "0b6f8c2e1d3a4c5b9e7f0a1b2c3d4e5f"},
      {Form::kUuid, "0B6F8C2E-1D3A-4C5B-9E7F-0A1B2C3D4E5F", "0b6f8c2e1d3a4c5b9e7f0a1b2c3d4e5f"},
      {Form::kUuid, "0b6f8c2e1d3a4c5b9e7f0a1b2c3d4e5f", ""},
      {Form::kUuid, "{0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f}", ""},
      {Form::kUuid, "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5g", ""},
      {Form::kUuid, "0b6f8c2e1-d3a-4c5b-9e7f-0a1b2c3d4e5f", ""},
      {Form::kUuid, "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e\xc3\xa9", ""},
      {Form::kUuid, "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5", ""},
      {Form::kTime, "2000-01-01T00:00:00Z", "0000000000000000"},
      {Form::kTime, "2000-01-01T00:00:00.000001+05:30", "0000000000000001"},
      {Form::kTimeWithZone, "2000-01-01T05:30:00.000001+05:30", "0000000000000001"},
      {Form::kTimeWithZone, "1999-12-31T23:59:59.999999Z", "ffffffffffffffff"},
      {Form::kTime, "2000-01-01T00:00:00.100000000Z", "00000000000186a0"},
      {Form::kTime, "2000-01-01T00:00:00.1000001Z", ""},
      {Form::kTime, "2000-01-01T00:00:00.1000000000Z", ""},
      {Form::kTime, "2000-01-01T00:00:00.Z", ""},
      {Form::kTime, "0000-12-31T00:00:00Z", ""},
      {Form::kTime, "2015-02-29T00:00:00Z", ""},
      {Form::kTime, "2000-01-01T24:00:00Z", ""},
      {Form::kTime, "2000-01-01T23:59:60Z", ""},
      {Form::kTime, "2000-01-01 00:00:00Z", ""},
      {Form::kTime, "2000-01-01T00:00:00", ""},
      {Form::kTime, "2000-01-01T00:00:00+15:00", ""},
      {Form::kTime, "2000-01-01T00:00:00+14:59", "0000000000000000"},
      {Form::kTime, "2000-01-01T00:00:00+0100", ""},
      {Form::kTime, "2000-01-01T00:00:00Z ", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool read = plainKeyBytes(c.form, c.text, out);
    std::string hex;
    for (unsigned char byte : out) hex += fmt::format("{:02x}", byte);
    // What a refused text leaves in `out` doesn't count. The second check tells a refusal apart
    // from a read that produced no bytes, which the first would let pass.
    EXPECT_EQ(read ? hex : "", c.bytes) << c.text;
    EXPECT_EQ(read, !c.bytes.empty()) << c.text;
  }
}

// A key read from the record's values is the key read from the text its
// lookup sends, for every kind and every form a key column may be compared
// in, over random uuids and times around every edge of the plain forms.
TEST(RecordKeyBytesTest, SameAsTheKeyOfTheLookupsText) {
  using Form = TargetKeys::Form;
  // The fixed seed gives the same sequence in every run, and the messages below name the kind and
  // the round, so a mismatch can be reproduced.
  std::mt19937_64 random(20261221);
  auto pick = [&](auto const& choices) { return choices[random() % choices.size()]; };
  auto uuid = [&] {
    // 22 digits, as the letters occur in both cases; the array's closing zero byte is one more and
    // must not be drawn.
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    std::string text(36, '-');
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) text[i] = kHex[random() % 22];
    }
    // One text in eight gets a wrong character somewhere, or a hyphen that may land where one
    // belongs and change nothing. Another one in eight loses a character. The rest stay plain, so
    // both outcomes keep coming up.
    switch (random() % 8) {
      case 0:
        text[random() % 36] = "g-{x"[random() % 4];
        break;
      case 1:
        text.erase(random() % 36, 1);
        break;
    }
    return text;
  };
  const int64_t kYear10000 = 253402300800;
  // The times cluster around these: the zero time, the start of year 10000, the database's epoch
  // (946684800 is 2000-01-01 in Unix seconds) and the Unix epoch.
  const std::vector<int64_t> instants = {Time::kZeroUnixSeconds, kYear10000, 946684800, 0};
  // 53940 and 54000 seconds are 14:59 and 15:00, either side of the limit of the plain form.
  // Others, such as 30 or -19815 (5 hours, 30 minutes and 15 seconds), aren't whole minutes.
  const std::vector<int32_t> offsets = {0,      30,    -30,    59,    -60,    3600,  -3600, 19800,
                                        -19815, 53940, -53999, 54000, -54000, 86340, -86399};
  auto time = [&] {
    Time t;
    // Up to 100000 seconds either way is a little more than a day, so an offset, which stays below
    // a day, can carry the time across the edge in both directions.
    t.unixSeconds = pick(instants) + static_cast<int64_t>(random() % 200001) - 100000;
    if (random() % 4 == 0) {
      t.unixSeconds = static_cast<int64_t>(random() % (kYear10000 - Time::kZeroUnixSeconds)) +
                      Time::kZeroUnixSeconds;
    }
    // A third of the offsets are any second from -86399 to 86399; the others come from the list.
    t.offsetSeconds =
        random() % 3 == 0 ? static_cast<int32_t>(random() % 172799) - 86399 : pick(offsets);
    const std::vector<int32_t> fractions = {0, 999999999, 999999000, 1000, 500000000};
    // A third are any nanosecond, a third whole microseconds and a third from the list. Of the
    // first sort only about one in a thousand is a whole microsecond, so without the others hardly
    // any time would have a plain form.
    t.nanos = random() % 3 == 0   ? static_cast<int32_t>(random() % 1000000000)
              : random() % 2 == 0 ? static_cast<int32_t>(random() % 1000000) * 1000
                                  : pick(fractions);
    return t;
  };
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    // The body runs once per kind in each round. A failed ASSERT returns from this lambda only, so
    // the remaining kinds and rounds still run.
    forEachKind([&]<class R>(std::type_identity<R>) {
      R record{};
      std::vector<Form> forms;
      for (std::string_view name : RecordTraits<R>::kExistsParams) {
        const Field<R>* field = findField<R>(name);
        ASSERT_NE(field, nullptr);
        // The field holds a pointer to a member whose type differs from field to field, so the
        // visit picks the matching generator. A key field of any other type would keep its initial
        // value.
        std::visit(
            [&](auto member) {
              using T = std::remove_reference_t<decltype(record.*member)>;
              if constexpr (std::is_same_v<T, std::string>) {
                record.*member = random() % 16 == 0 ? fmt::format("{}", random()) : uuid();
              } else if constexpr (std::is_same_v<T, Time>) {
                record.*member = time();
              }
            },
            field->member);
        // Now and then a form that the column's value can't be read in.
        forms.push_back(random() % 16 == 0
                            ? Form(random() % 3)
                            : (field->type() == FieldType::kTime
                                   ? (random() % 2 == 0 ? Form::kTime : Form::kTimeWithZone)
                                   : Form::kUuid));
      }
      std::string fromText;
      bool textRead = true;
      StatusOr<std::vector<TextParam>> params = lookupParameters(AnyRecord(record));
      if (!params) {
        textRead = false;
      } else {
        // The parameters and the forms stand in the same order, and each key part is appended to
        // the one before it. The first part that can't be read ends the loop, as one such part
        // makes the whole key unreadable.
        for (std::size_t i = 0; i < forms.size() && textRead; ++i) {
          textRead = plainKeyBytes(forms[i], *params.value()[i], fromText);
        }
      }
      std::string fromValues;
      const bool valuesRead = recordKeyBytes(forms, AnyRecord(record), fromValues);
      // Whether a key can be read has to agree in every case. The bytes are compared only when it
      // can, since a refusal may leave part of a key behind.
      ASSERT_EQ(valuesRead, textRead) << RecordTraits<R>::kReportName << " " << round;
      if (textRead) {
        ASSERT_EQ(fromValues, fromText) << RecordTraits<R>::kReportName << " " << round;
        ++read;
      } else {
        ++refused;
      }
    });
  }
  // Both outcomes came up often.
  EXPECT_GT(read, 20000);
  EXPECT_GT(refused, 20000);
}

}  // namespace
}  // namespace repl::client
