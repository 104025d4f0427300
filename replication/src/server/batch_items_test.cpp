#include "server/batch_items.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace repl::server {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Rows of the lock kind's batch statement, in text form, as libpq delivers
// them: the item columns, then the record's ordinal.
QueryResult lockRows(const std::vector<Row>& rows) {
  static const std::vector<std::string> columns = {"target_id", "wiki_id",  "username",
                                                   "realname",  "modified", "ord"};
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> descriptions(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    descriptions[i].name = const_cast<char*>(columns[i].c_str());
    descriptions[i].typid = 25;
    descriptions[i].typlen = -1;
    descriptions[i].atttypmod = -1;
  }
  PQsetResultAttrs(result, static_cast<int>(columns.size()), descriptions.data());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t column = 0; column < rows[row].size(); ++column) {
      const std::optional<std::string>& value = rows[row][column];
      PQsetvalue(result, static_cast<int>(row), static_cast<int>(column),
                 value ? const_cast<char*>(value->data()) : nullptr,
                 value ? static_cast<int>(value->size()) : -1);
    }
  }
  return QueryResult(result);
}

TEST(BatchItems, ElementsFollowTheOrdinalsAndStopAtTheAnswerBound) {
  QueryResult rows = lockRows({
      {"t1", "w1", "frank", "Frank F", "2019-09-09 14:39:09+05:30", "1"},
      {"t1", "w1", "frank", "Frank G", "2019-09-09 14:39:09+05:30", "1"},  // the last row wins
      {"t3", "w3", "", "", "2019-09-09 09:09:09.5+00", "3"},
  });
  const Kind lock = Kind::kLock;
  const std::string first =
      R"({"Target_id":"t1","Wiki_id":"w1","Username":"frank","Realname":"Frank G",)"
      R"("Modified":"2019-09-09T14:39:09+05:30"})";
  const std::string none = R"({"Target_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})";
  const std::string third =
      R"({"Target_id":"t3","Wiki_id":"w3","Modified":"2019-09-09T09:09:09.5Z"})";

  StatusOr<std::string> whole = buildBatchJSON(rows, lock, 3, 1u << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value(), "[" + first + "," + none + "," + third + "]");
  // A record beyond the rows answers the empty record too.
  EXPECT_EQ(buildBatchJSON(rows, lock, 4, 1u << 20).value(),
            "[" + first + "," + none + "," + third + "," + none + "]");

  // The answer stops once it holds the bound: the first records only, at
  // least one.
  EXPECT_EQ(buildBatchJSON(rows, lock, 3, 1).value(), "[" + first + "]");
  EXPECT_EQ(buildBatchJSON(rows, lock, 3, first.size() + 2).value(),
            "[" + first + "," + none + "]");
}

TEST(BatchItems, ItemPathsAreTheCanonicalPathsOfTheRecordsFields) {
  auto paths = readBatchBody(
      Kind::kFavoriteWiki,
      R"([{"Username":"a b","Wiki_id":"w","Modified":"t","Status":1},)"
      R"({"Username":".","Wiki_id":"w","Modified":"t"},{"Username":"x//","Wiki_id":"w","Modified":"t"}])");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths.value(),
            (std::vector<std::string>{"/repl/favoritewiki/a b/w/t", "/repl/favoritewiki/w/t",
                                      "/repl/favoritewiki/x/w/t"}));
}

TEST(BatchItems, ParametersAreArraysOfEveryRecordsValueEndingAtANul) {
  std::vector<TextParam> arrays = batchParameters({
      {"a\"b", std::string("c\0d", 3)},
      {"e\\f", "{,}"},
  });
  EXPECT_EQ(arrays, (std::vector<TextParam>{R"({"a\"b","e\\f"})", R"({"c","{,}"})"}));
}

}  // namespace
}  // namespace repl::server
