// A list whose column types have a binary form is asked for in binary once,
// whatever its times: a time outside the years 0001-9999 is read through the
// text the database would have sent, so the answer (or the failure) is the
// text form's, byte for byte. Against a real database.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/database.h"
#include "common/failure.h"
#include "server/encoding.h"
#include "testsupport/pg_cluster.h"

namespace repl::server {
namespace {

// The answer's text, or its failure's message.
std::string answerOf(const QueryResult& rows) {
  StatusOr<std::string> json = buildListJSON(rows, Kind::kPage);
  return json ? json.value() : json.error().text;
}

TEST(BinaryTimes, ReadAsTheirTextWouldWhateverTheYear) {
  std::unique_ptr<repl::testing::PgCluster> cluster = repl::testing::PgCluster::start();
  cluster->createRole("reader", "pw");
  cluster->createDatabase("values", "reader");
  cluster->becomeThisProcessDatabase();
  Database db(cluster->settingsFor("reader", "pw", "values"));
  for (const char* modified :
       {"infinity", "-infinity", "10000-01-01 00:00:00", "294276-12-31 23:59:59.999999",
        "12345-06-07 08:09:10.5", "0044-03-15 12:00:00 BC", "4713-11-24 00:00:00.25 BC",
        "0001-12-31 23:59:59.000001 BC", "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999",
        "2000-02-29 12:00:00.1"}) {
    SCOPED_TRACE(modified);
    const std::string statement =
        std::string("select md5('1')::uuid as page_id, '") + modified + "'::timestamp as modified";
    StatusOr<QueryResult> description = db.describe(statement);
    ASSERT_TRUE(description.ok());
    EXPECT_EQ(listValues(description.value(), Kind::kPage), Database::Values::kBinary);
    StatusOr<QueryResult> binary = db.queryPrepared(statement, {}, Database::Values::kBinary);
    StatusOr<QueryResult> text = db.queryPrepared(statement, {});
    ASSERT_TRUE(binary.ok() && text.ok());
    ASSERT_TRUE(binary.value().isBinary(1));
    EXPECT_EQ(answerOf(binary.value()), answerOf(text.value()));
  }
  // A time with zone has no binary form read here: the description says so.
  EXPECT_EQ(listValues(db.describe("select now() as modified, md5('1')::uuid as page_id").value(),
                       Kind::kPage),
            Database::Values::kText);
}

}  // namespace
}  // namespace repl::server
