#include "server/batch_items.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "server/answer_body.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace repl::server {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Rows of the lock kind's batch statement, in text form, as libpq delivers
// them: the item columns, then the rows of the record, then its ordinal.
QueryResult lockRows(const std::vector<Row>& rows) {
  static const std::vector<std::string> columns = {
      "target_id", "wiki_id", "username", "realname", "modified", "record_rows", "ord"};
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

// The answer written from `rows`, handed over one at a time as the database
// delivers them; nothing when it failed.
std::optional<std::string> batchAnswer(const std::vector<Row>& rows, std::size_t records,
                                       std::size_t bound, std::size_t* taken = nullptr) {
  AnswerBody body(AnswerSpooling{});
  BatchAnswerWriter writer(Kind::kLock, records, bound, body);
  std::size_t count = 0;
  for (const Row& row : rows) {
    ++count;
    if (!writer.take(lockRows({row}))) break;
  }
  if (taken != nullptr) *taken = count;
  if (!writer.finish().ok()) return std::nullopt;
  return body.text();
}

TEST(BatchItems, ElementsFollowTheOrdinalsAndStopAtTheAnswerBound) {
  const std::vector<Row> rows = {
      {"t1", "w1", "frank", "Frank F", "2019-09-09 14:39:09+05:30", "2", "1"},
      {"t1", "w1", "frank", "Frank G", "2019-09-09 14:39:09+05:30", "2", "1"},  // the last wins
      {"t3", "w3", "", "", "2019-09-09 09:09:09.5+00", "1", "3"},
      {"t4", "w4", "", "", "2019-09-09 09:09:09+00", "1", "4"},
  };
  const std::string first =
      R"({"Target_id":"t1","Wiki_id":"w1","Username":"frank","Realname":"Frank G",)"
      R"("Modified":"2019-09-09T14:39:09+05:30"})";
  const std::string none = R"({"Target_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})";
  const std::string third =
      R"({"Target_id":"t3","Wiki_id":"w3","Modified":"2019-09-09T09:09:09.5Z"})";
  const std::string fourth =
      R"({"Target_id":"t4","Wiki_id":"w4","Modified":"2019-09-09T09:09:09Z"})";

  EXPECT_EQ(batchAnswer(rows, 4, 1u << 20),
            "[" + first + "," + none + "," + third + "," + fourth + "]");
  // A record beyond the rows answers the empty record too.
  EXPECT_EQ(batchAnswer(rows, 5, 1u << 20),
            "[" + first + "," + none + "," + third + "," + fourth + "," + none + "]");

  // The answer stops once it holds the bound: the first records only, at
  // least one, and the rows of the records after it are not taken.
  std::size_t taken = 0;
  EXPECT_EQ(batchAnswer(rows, 4, 1, &taken), "[" + first + "]");
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(batchAnswer(rows, 4, first.size() + 2, &taken), "[" + first + "," + none + "]");
  EXPECT_EQ(taken, 3u);

  // A row that can't be read fails the answer, but not one past its bound.
  std::vector<Row> unreadable = rows;
  unreadable[3][4] = std::nullopt;
  EXPECT_EQ(batchAnswer(unreadable, 4, 1u << 20), std::nullopt);
  EXPECT_EQ(batchAnswer(unreadable, 4, 1), "[" + first + "]");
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
  // Each value is quoted, so "{,}" stays one value instead of being read as array syntax.
  EXPECT_EQ(arrays, (std::vector<TextParam>{R"({"a\"b","e\\f"})", R"({"c","{,}"})"}));
}

}  // namespace
}  // namespace repl::server
