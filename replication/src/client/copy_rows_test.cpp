// A kind's rows copied in binary against a real target: each row the target
// holds afterwards is the row its insert leaves, for values at the edges of
// every column type; a value outside the plain forms gets no row.
#include "client/copy_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/record_text.h"
#include "testsupport/client_store.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using repl::testing::PgCluster;
using repl::testing::Rows;
using testing::timeAt;

constexpr const char* kWiki = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
constexpr const char* kTables[] = {"wikis",      "pages",         "contentfields", "attachments",
                                   "activities", "favoritewikis", "locks"};

// Pads the number to the 12 digits of a uuid's last group: 7 gives "000000000007". The number must
// not be negative.
std::string uuidNumbered(int n) {
  const std::string digits = std::to_string(n);
  return "cccccccc-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// Records of every kind whose values lie at the edges of what is read plainly.
std::vector<AnyRecord> plainRecords() {
  // Tabs, backslashes, "\\N" and "NULL" have a meaning or need escapes in COPY's text form; in the
  // binary form they must arrive as they are, as must the empty text and UTF-8 of several bytes.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "tab\there\nnew line\r\\ back \"q\" 'a'",
                                          "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                                          "\\N",
                                          "NULL"};
  // PostgreSQL counts binary timestamps in microseconds from the start of 2000, so these give
  // negative, zero and positive counts, with offsets on both sides of UTC and the years 1 and 9999
  // at the ends.
  const std::vector<std::string> times = {
      "2014-03-07T09:05:02.5+01:00", "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999Z", "1969-07-20T20:17:40.000001-14:00",
      "2016-02-29T12:00:00+05:30",   "2000-01-01T00:00:00Z"};
  // Covers each padding length, an empty value and the digits '+' and '/'.
  const std::vector<std::string> base64 = {
      "", "AA==", "AAE=", "AAEC", "/+7dzA==", "SGVsbG8sIHdvcmxkIQ=="};
  std::vector<AnyRecord> records;
  // One index walks all three lists, so they must stay equally long; each has six entries now.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const Time time = timeAt(times[i]);
    std::string id = uuidNumbered(static_cast<int>(i));
    // Hex digits in capitals name the same uuid, so this id must leave the same row by either way.
    if (i == 1) {
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    records.push_back(Wiki{id, text, text, text, text, text, text, text, time});
    Page page;
    page.Page_id = id;
    page.Wiki_id = kWiki;
    page.Path = page.Title = page.Create_user = page.Readacl = page.Writeacl = page.Adminacl = text;
    page.Stopinheritation = i % 2 == 1;
    // Gives -1, 0, the smallest and largest 32-bit integers, 3 and 4, so both ends of an integer
    // column are met.
    page.Index = i == 2 ? INT32_MIN : i == 3 ? INT32_MAX : static_cast<int64_t>(i) - 1;
    page.Depth = static_cast<int64_t>(i);
    page.Status = text;
    page.Modified = time;
    records.push_back(page);
    records.push_back(ContentField{id, kWiki, text, "not inserted", time, text, text});
    records.push_back(Attachment{id, kWiki, base64[i], text, text, text, time, text});
    records.push_back(Activity{id, time, text, text, text, text, text, text, text, text, text});
    records.push_back(FavoriteWiki{text + std::to_string(i), kWiki, time, text});
    records.push_back(Lock{id, kWiki, text, text, time});
  }
  return records;
}

// Starts one database cluster for the whole suite, as that is slow to do, and shares it through
// cluster_. Tables and column types therefore carry over from test to test, and a test that
// changes them has to put them back.
class CopyRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() leaves the cluster to the raw pointer, which TearDownTestSuite deletes.
    cluster_ = PgCluster::start().release();
    cluster_->createRole("replica", "pw");
    for (const char* db : {"inserted", "copied", "zoned"}) {
      cluster_->createDatabase(db, "replica");
      cluster_->applySchema(db);
    }
    // A target that keeps the page's time with its zone, and the lock's without.
    cluster_->superuserExec("zoned",
                            "ALTER TABLE pages ALTER modified TYPE timestamptz USING modified AT "
                            "TIME ZONE 'UTC'; ALTER TABLE locks ALTER modified TYPE timestamp");
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  static ServiceConfiguration settings(const std::string& db) {
    return cluster_->settingsFor("replica", "pw", db);
  }

  static Rows tableRows(const std::string& db, const std::string& table) {
    // Each row comes back as a single text and in sorted order, so two tables compare equal
    // whatever order their rows were written in.
    return cluster_->superuserExec(db, "SELECT t::text FROM " + table + " t ORDER BY 1");
  }

  static PgCluster* cluster_;
};

PgCluster* CopyRowsTest::cluster_ = nullptr;

// For each kind, copies the rows in, reads the table back and empties it, then runs the same bound
// inserts and compares what they leave.
TEST_F(CopyRowsTest, CopiedRowsAreThoseTheInsertsLeave) {
  const std::vector<AnyRecord> records = plainRecords();
  for (const char* copiedInto : {"copied", "zoned"}) {
    SCOPED_TRACE(copiedInto);
    // "zoned" is compared with itself: two of its columns have other types than in "inserted", so
    // the same times would print differently there.
    const std::string insertedInto = copiedInto == std::string("zoned") ? "zoned" : "inserted";
    PassStore inserted(settings(insertedInto));
    PassStore copied(settings(copiedInto));
    for (Kind kind : kKinds) {
      SCOPED_TRACE(kindInfo(kind).table);
      StatusOr<std::optional<CopyRows>> asked = CopyRows::forKind(kind, copied.database());
      ASSERT_TRUE(asked.ok() && asked->has_value());
      const CopyRows& rows = **asked;
      // Each record bound to its insert; an attachment also with its bytes
      // given as they are, to the insert that takes them so.
      std::vector<BoundStatement> ofKind;
      for (const AnyRecord& record : records) {
        if (kindOf(record) != kind) continue;
        ofKind.push_back(boundInsert(record).value());
        if (const auto* attachment = std::get_if<Attachment>(&record)) {
          Attachment emptied = *attachment;
          emptied.Attachment.clear();
          // Both forms of the attachment go into one table, so the second needs an id of its own;
          // the first character is otherwise a 'c' or 'C'.
          emptied.Attachment_id[0] = 'd';
          ofKind.push_back(
              boundInsert(emptied, std::string("\0\x01\xff bytes ", 10) + attachment->Filename)
                  .value());
        }
      }
      std::string data;
      CopyRows::begin(data);
      for (const BoundStatement& insert : ofKind) {
        ASSERT_TRUE(rows.append(insert, data)) << *insert.params.front();
      }
      CopyRows::end(data);
      ASSERT_TRUE(copied.database().sendCopyIn(rows.statement(), data).ok());
      // The send alone doesn't show that the rows were taken: the server can still refuse the data
      // when the COPY ends.
      Status outcome = copied.database().finishCopyIn();
      ASSERT_TRUE(outcome.ok()) << outcome.error().text;
      const std::string table(kindInfo(kind).table);
      const Rows copiedRows = tableRows(copiedInto, table);
      // Must come after the rows were read and before the inserts, which for "zoned" go into this
      // same table.
      cluster_->superuserExec(copiedInto, "TRUNCATE " + table);
      for (const BoundStatement& insert : ofKind) saveBoundInsert(insert, inserted);
      EXPECT_EQ(copiedRows, tableRows(insertedInto, table));
      // Equal tables could both lack a row, so the count is checked against the inserts too.
      EXPECT_EQ(copiedRows.size(), ofKind.size());
      cluster_->superuserExec(insertedInto, "TRUNCATE " + table);
    }
  }
}

// Values the database would read otherwise than their bytes say (or refuse)
// get no row, and leave the data as it was.
TEST_F(CopyRowsTest, ValuesOutsideThePlainFormsGetNoRow) {
  Wiki wiki{uuidNumbered(1), "t", "", "", "", "", "", "", timeAt("2014-03-07T09:05:02Z")};
  Page page;
  page.Page_id = uuidNumbered(1);
  page.Wiki_id = kWiki;
  page.Modified = wiki.Modified;
  Attachment attachment{uuidNumbered(1), kWiki, "AA==", "", "", "", wiki.Modified, ""};
  // Takes the record by value, so each case changes a fresh copy and differs from a plain record
  // in one member only.
  auto with = [](auto record, auto change) {
    change(record);
    return AnyRecord(record);
  };
  // The cases are uuids of 38 and 3 characters, a NUL byte, a time finer than a microsecond, an
  // offset of 15 hours, integers one past either end of 32 bits, and base64 with unused bits set,
  // a line break, a missing or surplus '=' or digits of the URL alphabet.
  const std::vector<AnyRecord> others = {
      with(wiki, [](Wiki& w) { w.Wiki_id = "{" + w.Wiki_id + "}"; }),
      with(wiki, [](Wiki& w) { w.Wiki_id = "abc"; }),
      with(wiki, [](Wiki& w) { w.Title = std::string("nul\0byte", 8); }),
      with(wiki, [](Wiki& w) { w.Modified = timeAt("2014-03-07T09:05:02.5000004Z"); }),
      with(wiki, [](Wiki& w) { w.Modified.offsetSeconds = 15 * 3600; }),
      with(page, [](Page& p) { p.Index = int64_t{INT32_MAX} + 1; }),
      with(page, [](Page& p) { p.Depth = int64_t{INT32_MIN} - 1; }),
      with(attachment, [](Attachment& a) { a.Attachment = "AB=="; }),
      with(attachment, [](Attachment& a) { a.Attachment = "AA\n=="; }),
      with(attachment, [](Attachment& a) { a.Attachment = "AAA"; }),
      with(attachment, [](Attachment& a) { a.Attachment = "A==="; }),
      with(attachment, [](Attachment& a) { a.Attachment = "A-_="; }),
  };
  PassStore store(settings("copied"));
  for (const AnyRecord& record : others) {
    SCOPED_TRACE(recordText(record));
    StatusOr<std::optional<CopyRows>> rows = CopyRows::forKind(kindOf(record), store.database());
    ASSERT_TRUE(rows.ok() && rows->has_value());
    // Starting with some data shows that a refused row is removed without cutting into what stood
    // before it.
    std::string data = "before";
    StatusOr<BoundStatement> insert = boundInsert(record);
    // The binding has to succeed, so that the refusal below can only come from append.
    ASSERT_TRUE(insert.ok());
    EXPECT_FALSE((*rows)->append(insert.value(), data));
    EXPECT_EQ(data, "before");
  }
}

// A column of a type whose binary form isn't written here leaves the kind to
// its inserts.
TEST_F(CopyRowsTest, AColumnOfAnotherTypeLeavesTheKindToItsInserts) {
  // encodingOf has no match for a time field in a text column, nor for a text field in a varchar
  // one, so a single such column is enough to rule out the kind.
  cluster_->superuserExec("copied",
                          "ALTER TABLE activities ALTER timestamp TYPE text; ALTER TABLE locks "
                          "ALTER username TYPE varchar(40)");
  PassStore store(settings("copied"));
  auto planned = [&](Kind kind) {
    StatusOr<std::optional<CopyRows>> rows = CopyRows::forKind(kind, store.database());
    EXPECT_TRUE(rows.ok());
    return rows.ok() && rows->has_value();
  };
  EXPECT_FALSE(planned(Kind::kActivity));
  EXPECT_FALSE(planned(Kind::kLock));
  // The page's table wasn't altered, so the refusals above belong to the changed columns and not
  // to the database as a whole.
  EXPECT_TRUE(planned(Kind::kPage));
  // The cluster is shared by the suite, so the column types are put back for tests that run after
  // this one.
  cluster_->superuserExec("copied",
                          "ALTER TABLE activities ALTER timestamp TYPE timestamptz USING "
                          "timestamp::timestamptz; ALTER TABLE locks ALTER username TYPE text");
}

}  // namespace
}  // namespace repl::client
