/*
 * Checks that query rows turn into the exact JSON of a list or an item, and that rows which can't
 * be read or written fail with the right error. The first tests build their results by hand
 * through libpq, always in text form, and hand them to buildListJSON and buildJSON. The later ones
 * run statements on a real database twice, in binary and in text, and hold the two answers against
 * each other. That fixture shares one cluster among its tests, started before the first and
 * deleted after the last.
 */
#include "server/encoding.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/database.h"
#include "common/failure.h"
#include "testsupport/pg_cluster.h"

namespace repl::server {
namespace {

using Row = std::vector<std::optional<std::string>>;

// A result set as libpq would deliver it, built without a server.
QueryResult makeRows(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  // libpq allows a result without a connection, which is what lets these tests run with no server.
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> descriptions(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The attribute struct wants a mutable name, but PQsetResultAttrs copies the names and
    // descriptions into the result, so these locals needn't outlive the call.
    descriptions[i].name = const_cast<char*>(columns[i].c_str());
    descriptions[i].format = 0;
    // Every column claims to be text, even a time or a number. That is enough here: a value in
    // text form is converted by its field's type, and the column's type matters only for bytea.
    descriptions[i].typid = 25;  // text
    descriptions[i].typlen = -1;
    descriptions[i].atttypmod = -1;
  }
  PQsetResultAttrs(result, static_cast<int>(columns.size()), descriptions.data());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t column = 0; column < rows[row].size(); ++column) {
      const std::optional<std::string>& value = rows[row][column];
      // A length of -1 makes the value NULL, while an empty string has length 0 and stays a value.
      // Rows must be set in ascending order, since PQsetvalue adds a row only when its index is
      // the next one.
      PQsetvalue(result, static_cast<int>(row), static_cast<int>(column),
                 value ? const_cast<char*>(value->data()) : nullptr,
                 value ? static_cast<int>(value->size()) : -1);
    }
  }
  return QueryResult(result);
}

// The message of the answer's failure; empty when none.
std::string failureOf(const StatusOr<std::string>& json) { return json ? "" : json.error().text; }

constexpr const char* kWikiA = "6f1c3a52-8f0e-4c1e-9d2a-0b7c5e4f3a21";
constexpr const char* kWikiB = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";

TEST(Encoding, ListsEveryRowInOrder) {
  // The last two rows are equal on purpose: a list keeps duplicates. The times show both zone
  // forms, none written as "Z" and "+01" written as "+01:00".
  QueryResult rows = makeRows({"wiki_id", "modified"}, {{kWikiA, "2014-03-07 09:05:02.5"},
                                                        {kWikiB, "2014-03-07 09:05:02+01"},
                                                        {kWikiB, "2014-03-07 09:05:02+01"}});
  StatusOr<std::string> json = buildListJSON(rows, Kind::kWiki);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(), std::string("[{\"Wiki_id\":\"") + kWikiA +
                              "\",\"Modified\":\"2014-03-07T09:05:02.5Z\"},{\"Wiki_id\":\"" +
                              kWikiB + "\",\"Modified\":\"2014-03-07T09:05:02+01:00\"},{" +
                              "\"Wiki_id\":\"" + kWikiB +
                              "\",\"Modified\":\"2014-03-07T09:05:02+01:00\"}]");
}

TEST(Encoding, EmptyResults) {
  // With no rows nothing is read, so the list is just its brackets and the item is the record as
  // emptyRecord made it.
  QueryResult noRows = makeRows({"activity_id"}, {});
  EXPECT_EQ(buildListJSON(noRows, Kind::kActivity).value(), "[]");
  QueryResult noItem = makeRows({"target_id", "wiki_id", "username", "realname", "modified"}, {});
  // Username and realname are left out when empty, unlike the two ids, and a time never set is
  // written as the first instant of year 1.
  EXPECT_EQ(buildJSON(noItem, Kind::kLock).value(),
            "{\"Target_id\":\"\",\"Wiki_id\":\"\",\"Modified\":\"0001-01-01T00:00:00Z\"}");
}

TEST(Encoding, ItemConvertsEveryTypeAndKeepsTheLastRow) {
  std::vector<std::string> columns = {
      "page_id",  "wiki_id",          "path",  "title", "create_user", "readacl", "writeacl",
      "adminacl", "stopinheritation", "index", "depth", "status",      "modified"};
  // Differs from the last row in path, title, flag, numbers, status and time, so a value surviving
  // from this row would show in the JSON.
  Row first = {
      kWikiB, kWikiA, "/old", "Old", "u", "r", "w", "a", "f", "0", "0", "", "2014-03-07 09:05:02"};
  // The values sit at the edges of their types: quotes, a newline and HTML characters to escape, a
  // negative index, the largest int64 as depth, one microsecond, and an offset with a half hour.
  Row last = {kWikiB,
              kWikiA,
              "/a<b>&c",
              "T\"\n",
              "u",
              "r",
              "w",
              "a",
              "t",
              "-3",
              "9223372036854775807",
              "ok",
              "2014-03-07 09:05:02.000001-05:30"};
  QueryResult rows = makeRows(columns, {first, last});
  StatusOr<std::string> json = buildJSON(rows, Kind::kPage);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(), std::string("{\"Page_id\":\"") + kWikiB + "\",\"Wiki_id\":\"" + kWikiA +
                              "\",\"Path\":\"/a\\u003cb\\u003e\\u0026c\",\"Title\":\"T\\\"\\n\","
                              "\"Create_user\":\"u\",\"Readacl\":\"r\",\"Writeacl\":\"w\","
                              "\"Adminacl\":\"a\",\"Stopinheritation\":true,\"Index\":-3,"
                              "\"Depth\":9223372036854775807,\"Status\":\"ok\","
                              "\"Modified\":\"2014-03-07T09:05:02.000001-05:30\"}");
}

TEST(Encoding, RowsThatCantBeReadFailUnderRowsScan) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    std::string message;
  };
  // The rows are read as pages, which have both wiki_id and modified. Each message is only a part
  // of the failure, so some cases leave out the common prefix. "12x" fails because the number must
  // use up the whole text, and 9223372036854775808 because it is one above the largest int64.
  const std::vector<Case> cases = {
      {{"wiki_id", "modified"},
       {{kWikiA, "2014-03-07 09:05:02"}, {kWikiB, std::nullopt}},
       "rows.Scan: sql: Scan error on column index 1, name \"modified\": converting NULL to time "
       "is unsupported"},
      {{"wiki_id", "modified"},
       {{std::nullopt, "2014-03-07 09:05:02"}},
       "rows.Scan: sql: Scan error on column index 0, name \"wiki_id\": converting NULL to string "
       "is unsupported"},
      {{"stopinheritation"}, {{"yes"}}, "name \"stopinheritation\": converting \"yes\" to bool"},
      {{"index"}, {{"12x"}}, "name \"index\": converting \"12x\" to int64"},
      {{"depth"}, {{"9223372036854775808"}}, "name \"depth\": converting"},
      {{"modified"}, {{"yesterday"}}, "name \"modified\": converting \"yesterday\" to time"},
      {{"nonesuch"}, {{"x"}}, "rows.Scan: missing destination name nonesuch in *common.Page"},
  };
  for (const Case& c : cases) {
    QueryResult rows = makeRows(c.columns, c.rows);
    std::string listFailure = failureOf(buildListJSON(rows, Kind::kPage));
    std::string itemFailure = failureOf(buildJSON(rows, Kind::kPage));
    EXPECT_NE(listFailure.find(c.message), std::string::npos) << listFailure;
    // Lists and items read rows through the same reader, so the same bad row must give the same
    // words on both routes.
    EXPECT_EQ(itemFailure, listFailure);
    EXPECT_TRUE(listFailure.starts_with("rows.Scan: ")) << listFailure;
  }
}

TEST(Encoding, TimeBeyondYear9999IsTheEncodersError) {
  // This text reads well as a time; it is the JSON form that has no room for a fifth digit in the
  // year.
  QueryResult rows = makeRows({"wiki_id", "modified"}, {{kWikiA, "10000-01-01 00:00:00"}});
  EXPECT_FALSE(buildJSON(rows, Kind::kWiki).ok());
  EXPECT_FALSE(buildListJSON(rows, Kind::kWiki).ok());

  // Every row of a list is read before the answer is given up: a later row
  // that can't be read fails the request under "rows.Scan" all the same.
  QueryResult unwritableThenNull =
      makeRows({"wiki_id", "modified"},
               {{kWikiA, "2014-03-07 09:05:02"}, {kWikiA, "10000-01-01 00:00:00"}, {kWikiB, {}}});
  // The second row sets the encoder's error, and append() then reads on without writing. The NULL
  // in the third row therefore still fails the scan, and that error is returned before finish() is
  // asked.
  EXPECT_TRUE(failureOf(buildListJSON(unwritableThenNull, Kind::kWiki)).starts_with("rows.Scan: "));
  QueryResult unwritableLast = makeRows(
      {"wiki_id", "modified"}, {{kWikiA, "2014-03-07 09:05:02"}, {kWikiB, "10000-01-01 00:00:00"}});
  // Here no unreadable row follows, so append() succeeds and the failure comes from finish().
  EXPECT_FALSE(buildListJSON(unwritableLast, Kind::kWiki).ok());
}

}  // namespace
}  // namespace repl::server

namespace repl::server {
namespace {

// A list asked for in binary reads exactly as its text does, from a real
// database: the same records and the same JSON; a value whose binary form
// isn't read here sends the list back to text.
class EncodingOfBinaryValues : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as starting a cluster is costly. The role comes first because
  // the database is created for it.
  static void SetUpTestSuite() {
    // The static pointer owns the cluster from here on, until TearDownTestSuite deletes it.
    cluster_ = repl::testing::PgCluster::start().release();
    cluster_->createRole("reader", "pw");
    cluster_->createDatabase("values", "reader");
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static Database database() { return Database(cluster_->settingsFor("reader", "pw", "values")); }
  static inline repl::testing::PgCluster* cluster_ = nullptr;
};

TEST_F(EncodingOfBinaryValues, ReadLikeTheirText) {
  Database db = database();
  // The times probe the binary arithmetic. 1999-12-31 23:59:59.999999 is -1 microsecond from
  // 2000-01-01, which must become second -1 and fraction 999999, not a negative fraction. The
  // first instant of year 1 and the last microsecond of 9999 are the outermost times still read in
  // binary. The uuid in capitals must come out in lower case, as the database's own text does.
  const std::string pages =
      "select page_id, wiki_id, modified from (values "
      "('6F1C3A52-8F0E-4C1E-9D2A-0B7C5E4F3A21'::uuid, "
      "'0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d'::uuid, "
      "'2014-03-07 09:05:02.5'::timestamp), "
      "(md5('1')::uuid, md5('2')::uuid, '1999-12-31 23:59:59.999999'), "
      "(md5('3')::uuid, md5('4')::uuid, '1969-07-20 20:17:40.000001'), "
      "(md5('5')::uuid, md5('6')::uuid, '0001-01-01 00:00:00'), "
      "(md5('7')::uuid, md5('8')::uuid, '9999-12-31 23:59:59.999999'), "
      "(md5('9')::uuid, md5('10')::uuid, '2000-01-01 00:00:00'), "
      "('00000000-0000-0000-0000-000000000000', 'ffffffff-ffff-ffff-ffff-ffffffffffff', "
      "'1600-02-29 12:00:00.1')) as v(page_id, wiki_id, modified)";
  // An empty text, a letter beyond ASCII, quotes, a backslash and control characters: the binary
  // bytes must reach the JSON escaping just as the text form's do.
  const std::string texts =
      "select page_id, path, title from (values (md5('11')::uuid, '', E'\\u00e9 \"q\" \\\\'), "
      "(md5('12')::uuid, '/a/b', E'tab\\tnew\\nline')) as v(page_id, path, title)";
  for (const std::string& statement : {pages, texts}) {
    SCOPED_TRACE(statement);
    StatusOr<QueryResult> binary = db.queryPrepared(statement, {}, Database::Values::kBinary);
    StatusOr<QueryResult> text = db.queryPrepared(statement, {});
    ASSERT_TRUE(binary.ok() && text.ok());
    // Without this, a result that came as text after all would make the comparison below pass
    // while testing nothing.
    ASSERT_TRUE(binary.value().isBinary(0));
    EXPECT_TRUE(readableInBinary(binary.value(), Kind::kPage));
    StatusOr<std::string> fromBinary = buildListJSON(binary.value(), Kind::kPage);
    StatusOr<std::string> fromText = buildListJSON(text.value(), Kind::kPage);
    ASSERT_TRUE(fromBinary.ok() && fromText.ok());
    EXPECT_EQ(fromBinary.value(), fromText.value());
  }
  // The list as text admits nothing in binary; and neither do values whose
  // reading (or failure) the text form decides.
  EXPECT_FALSE(readableInBinary(db.queryPrepared(pages, {}).value(), Kind::kPage));
  // The first four are timestamps outside the range: the infinities are the extreme int64 values,
  // year 10000 begins exactly at the excluded end, and 44 BC lies before the start. The last two
  // are ordinary dates refused for their column type alone.
  for (const char* modified :
       {"'infinity'::timestamp", "'-infinity'::timestamp", "'10000-01-01 00:00:00'::timestamp",
        "'0044-03-15 12:00 BC'::timestamp", "'2014-03-07 09:05:02+01'::timestamptz",
        "'2014-03-07'::date"}) {
    const std::string statement =
        std::string("select md5('13')::uuid as page_id, ") + modified + " as modified";
    StatusOr<QueryResult> binary = db.queryPrepared(statement, {}, Database::Values::kBinary);
    ASSERT_TRUE(binary.ok()) << modified;
    EXPECT_FALSE(readableInBinary(binary.value(), Kind::kPage)) << modified;
  }
  // Three different refusals: an integer column for a text field, a column that no field takes,
  // and a boolean, which has no binary form read here.
  for (const char* other : {"select 1 as page_id", "select 'x'::text as nosuchcolumn",
                            "select true as stopinheritation"}) {
    EXPECT_FALSE(readableInBinary(db.queryPrepared(other, {}, Database::Values::kBinary).value(),
                                  Kind::kPage))
        << other;
  }
  // A NULL fails the same way in either form.
  const std::string withNull = "select null::uuid as page_id";
  // The reader looks for NULL before it looks at the value's form, so both forms meet the same
  // error.
  std::string binaryFailure = failureOf(buildListJSON(
      db.queryPrepared(withNull, {}, Database::Values::kBinary).value(), Kind::kPage));
  // Two successes would also compare equal, as two empty messages, so the failure itself is
  // checked first.
  EXPECT_NE(binaryFailure, "");
  EXPECT_EQ(binaryFailure,
            failureOf(buildListJSON(db.queryPrepared(withNull, {}).value(), Kind::kPage)));
}

}  // namespace
}  // namespace repl::server
