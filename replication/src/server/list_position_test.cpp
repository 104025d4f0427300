// List positions: their text both ways (strictly read), the "since" of a
// request's query, and the rule that refuses a position the current
// snapshot can't answer exactly.

#include "server/list_position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repl::server {
namespace {

// The position the cases start from: xmin 1000, xmax 1005, two transactions in progress. The
// values are given by place, so their order must stay that of the struct's fields, which is also
// their order in the text.
constexpr ListPosition kAt{7'300'000'000'000'000'001, 1, 16384, 731, 1000, 1005, 2, 23'456'789};

TEST(ListPosition, IsWrittenAsVersionAndEightDecimalsAndReadBack) {
  EXPECT_EQ(formatPosition(kAt), "v1.7300000000000000001.1.16384.731.1000.1005.2.23456789");
  EXPECT_EQ(parsePosition(formatPosition(kAt)), kAt);
  // Eight fields of 2^64 - 1 take 20 digits each, so the text is 2 + 8 * 21 = 170 characters,
  // within the limit of 256. It still reads back because an xmin equal to the xmax is allowed.
  const ListPosition largest{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
  const std::string text = formatPosition(largest);
  EXPECT_LE(text.size(), kPositionTextLimit);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.-"), std::string::npos);
  EXPECT_EQ(parsePosition(text), largest);
  EXPECT_EQ(parsePosition("v1.0.0.0.0.0.0.0.0"), ListPosition{});
}

TEST(ListPosition, AnythingButThatFormIsNoPosition) {
  const std::vector<std::string> refused = {
      "",
      "v1",
      "v2.1.1.1.1.1.1.1.1",
      "V1.1.1.1.1.1.1.1.1",
      "v1.1.1.1.1.1.1.1",      // a field less
      "v1.1.1.1.1.1.1.1.1.1",  // a field more
      "v1.1.1.1.1.1.1.1.",     // an empty field
      "v1..1.1.1.1.1.1.1",
      "v1.+1.1.1.1.1.1.1.1",  // a sign
      "v1.-1.1.1.1.1.1.1.1",
      "v1.01.1.1.1.1.1.1.1",  // a leading zero
      "v1. 1.1.1.1.1.1.1.1",
      "v1.1.1.1.1.1.1.1.1 ",
      "v1.1.1.1.1.0x1.1.1.1",
      "v1.18446744073709551616.1.1.1.1.1.1.1",  // beyond 64 bits
      "v1.1.1.1.1.6.5.1.1",                     // xmin above xmax
      "v1.1.1.1.1.1.1.1.1" + std::string(300, '0'),
  };
  for (const std::string& text : refused) EXPECT_EQ(parsePosition(text), std::nullopt) << text;
}

TEST(ListPosition, TheQueryNamesItOnceOrNotAtAll) {
  const std::string valid = formatPosition(kAt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sinceOfQuery("")));
  // A name that merely starts with "since" and the empty members between ampersands must not count
  // as a position.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sinceOfQuery("x=1&sincex=2&&")));
  EXPECT_EQ(std::get<ListPosition>(sinceOfQuery("since=" + valid)), kAt);
  EXPECT_EQ(std::get<ListPosition>(sinceOfQuery("a=b&since=" + valid + "&c")), kAt);
  // Percent-encoded as a cautious client might.
  std::string encoded = valid;
  // Index 2 is the dot after "v1", so the value has to be decoded before it is split into fields.
  encoded.replace(2, 1, "%2E");
  EXPECT_EQ(std::get<ListPosition>(sinceOfQuery("since=" + encoded)), kAt);
  // The same valid position given twice is still malformed, and so is a broken percent escape in
  // front of a valid one.
  for (const std::string& query :
       {std::string("since"), std::string("since="), "since=" + valid + "&since=" + valid,
        "since=" + valid + "x", "since=%zz" + valid}) {
    EXPECT_TRUE(std::holds_alternative<MalformedSince>(sinceOfQuery(query))) << query;
  }
}

TEST(ListPosition, IsRefusedUnlessTheCurrentSnapshotCanAnswerItExactly) {
  const ListPosition now{kAt.system, 1, 16384, 731, 5000, 5010, 3, 99'000'000};
  // From 1000 to 5010 is 4010 ids, and the 4 on top is slack, which gives 4014. The case that
  // takes 5 off has 4009, one short of what is needed.
  const std::int64_t exactAge = static_cast<std::int64_t>(now.xmax - kAt.xmin) + 4;
  struct Case {
    const char* name;
    ListPosition since;
    std::optional<std::int64_t> age;
    bool refused;
  };
  auto with = [](auto change) {
    ListPosition position = kAt;
    change(position);
    return position;
  };
  // The distance now.xmax - oldest is kComparableIds - 1 = 1,879,048,191, the largest that is
  // still compared; one id further back is refused. The subtraction is modulo 2^64, so the
  // distance holds although 5010 is smaller than kComparableIds.
  const std::uint64_t oldest = now.xmax - kComparableIds + 1;
  const std::vector<Case> cases = {
      {"an earlier snapshot", kAt, exactAge, false},
      {"the same snapshot", now, 10, false},
      {"another cluster", with([](ListPosition& p) { p.system += 1; }), exactAge, true},
      {"another timeline", with([](ListPosition& p) { p.timeline = 2; }), exactAge, true},
      {"another database", with([](ListPosition& p) { p.database += 1; }), exactAge, true},
      {"the database made again", with([](ListPosition& p) { p.created += 1; }), exactAge, true},
      {"xmax ahead", with([&](ListPosition& p) { p.xmax = now.xmax + 1; }), exactAge, true},
      {"WAL ahead", with([&](ListPosition& p) { p.lsn = now.lsn + 1; }), exactAge, true},
      {"xmin just comparable", with([&](ListPosition& p) { p.xmin = oldest; }),
       static_cast<std::int64_t>(now.xmax - oldest), false},
      {"xmin too old", with([&](ListPosition& p) { p.xmin = oldest - 1; }),
       static_cast<std::int64_t>(now.xmax - oldest + 1), true},
      {"an age short of the snapshot", kAt, exactAge - 5, true},
      {"an age that wrapped", kAt, -5, true},
      {"no age", kAt, std::nullopt, true},
  };
  // Only whether there is a refusal is checked, so its wording is free to change.
  for (const Case& c : cases) {
    EXPECT_EQ(positionRefusal(c.since, now, c.age).has_value(), c.refused) << c.name;
  }
}

TEST(ListPosition, NothingEndedOnlyWithTheSameXmaxAndTheSameNumberInProgress) {
  ListPosition later = kAt;
  later.lsn += 100;
  later.xmin += 1;  // an xmin moves only as a running transaction ends
  EXPECT_TRUE(nothingEndedSince(kAt, later));
  later.running -= 1;
  EXPECT_FALSE(nothingEndedSince(kAt, later));
  // Starts again from kAt so that the xmax is the only difference.
  later = kAt;
  later.xmax += 1;
  EXPECT_FALSE(nothingEndedSince(kAt, later));
}

}  // namespace
}  // namespace repl::server
