/*
 * Checks the rewriting of statements on fixed cases, then every kind's own insert statement
 * against its fields, and last the exact text each type of value is bound as.
 */
#include "client/named_params.h"

#include <gtest/gtest.h>

#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using testing::timeAt;

TEST(NamedParameters, RewrittenInOrderOfAppearance) {
  struct Case {
    std::string statement;
    std::string text;
    std::vector<std::string> names;
  };
  // Each case gives a statement, the text expected from it and the names in the order of their
  // numbers.
  const std::vector<Case> cases = {
      {"select 1", "select 1", {}},
      {"values (:a, :b_2, :C)", "values ($1, $2, $3)", {"a", "b_2", "C"}},
      {"decode(:attachment, 'base64')", "decode($1, 'base64')", {"attachment"}},
      // The same name twice takes two positions.
      {":x=:x", "$1=$2", {"x", "x"}},
      // A cast and a lone colon stay.
      {"select :a::text, ': '", "select $1::text, ': '", {"a"}},
      {"trailing :", "trailing :", {}},
  };
  for (const Case& c : cases) {
    PositionalStatement got = rewriteNamedParameters(c.statement);
    EXPECT_EQ(got.text, c.text) << c.statement;
    EXPECT_EQ(got.names, c.names) << c.statement;
  }
}

TEST(NamedParameters, EveryInsertNamesEveryWrittenField) {
  // A failed ASSERT leaves only this call of the lambda, so the remaining kinds are still checked.
  forEachKind([]<class R>(std::type_identity<R>) {
    PositionalStatement statement = rewriteNamedParameters(RecordTraits<R>::kInsertStatement);
    // An empty record is enough: binding fails only on a name that no field answers to, which is
    // what a misspelt parameter would cause.
    StatusOr<std::vector<TextParam>> params = bindNamedParameters(statement.names, R{});
    ASSERT_TRUE(params.ok()) << RecordTraits<R>::kName << ": " << params.error().text;
    std::size_t written = 0;
    // Fields without a column aren't written and don't count. A new field with a column thus fails
    // the test until the insert names it.
    for (const Field<R>& field : RecordTraits<R>::kFields) written += field.column.empty() ? 0 : 1;
    EXPECT_EQ(statement.names.size(), written) << RecordTraits<R>::kName;
  });
}

// Values follow the order of the names asked for, not that of the fields, and fields not asked
// for, such as Wiki_id here, are left out.
TEST(NamedParameters, BoundFromTheRecordAsText) {
  Page page;
  page.Page_id = "p";
  page.Wiki_id = "w";
  page.Title = "";
  page.Stopinheritation = false;
  page.Index = -12;
  page.Depth = 0;
  // The half second and the +01:00 offset must both come back as given, not turned into UTC.
  page.Modified = timeAt("2014-03-07T09:05:02.5+01:00");
  StatusOr<std::vector<TextParam>> params = bindNamedParameters(
      {"page_id", "title", "stopinheritation", "index", "depth", "modified"}, page);
  ASSERT_TRUE(params.ok());
  const std::vector<TextParam> expected = {"p",   "",  "false",
                                           "-12", "0", "2014-03-07T09:05:02.5+01:00"};
  EXPECT_EQ(params.value(), expected);

  page.Stopinheritation = true;
  // A whole second is written without a fraction, and a zero offset as Z.
  page.Modified = timeAt("2014-03-07T08:05:02Z");
  params = bindNamedParameters({"stopinheritation", "modified"}, page);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params.value(), (std::vector<TextParam>{"true", "2014-03-07T08:05:02Z"}));

  // An unknown name must give an error, not an empty value that would be stored unnoticed.
  EXPECT_FALSE(bindNamedParameters({"no_such_field"}, page).ok());
  // Matching is by the lower-cased field name only.
  EXPECT_FALSE(bindNamedParameters({"Page_id"}, page).ok());
}

}  // namespace
}  // namespace repl::client
