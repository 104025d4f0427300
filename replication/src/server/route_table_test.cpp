/*
 * Checks the routing rules and the path functions below them without a server. The table tests run
 * lists of input and expected result through one loop, and name the failing input in the message.
 * Routing results are flattened to short texts such as "301 /repl/wiki/", so that a row can state
 * action, route and location together. RouteTable::decide gets paths already decoded; splitting
 * and decoding have tests of their own at the end.
 */
#include "server/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/records.h"
#include "server/request_path.h"

namespace repl::server {
namespace {

// What a request with this decoded path and query gets.
std::string decisionText(const RouteTable& table, std::string_view path,
                         std::string_view query = "") {
  RouteDecision decision = table.decide(path, query);
  if (decision.action == RouteDecision::Action::kRedirect) return "301 " + decision.location;
  // Asked before the list flag: "/" has that flag unset and would otherwise read as an item route.
  if (decision.route->liveness) return "ALIVE";
  return std::string(decision.route->list ? "list " : "item ") + decision.route->pattern;
}

TEST(RouteTable, RegistersLivenessThenTheReplicationRoutesInTheirOrder) {
  RouteTable table;
  std::vector<std::string> patterns;
  for (const Route& route : table.routes()) patterns.push_back(route.pattern);
  // The whole sequence is compared, so a missing, extra or moved route fails. Extension routes
  // must not show up here, as they are kept apart from routes().
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "/", "/repl/wikis", "/repl/wiki/", "/repl/pages", "/repl/page/",
                          "/repl/contentfields", "/repl/contentfield/", "/repl/favoritewikis",
                          "/repl/favoritewiki/", "/repl/attachment/", "/repl/attachments",
                          "/repl/activity/", "/repl/activities", "/repl/lock/", "/repl/locks"}));
}

TEST(RouteTable, EveryKindHasItsListAndItemRoute) {
  RouteTable table;
  // Counts along with forEachKind, so the test also requires kKinds to list the kinds in that same
  // order.
  std::size_t kind = 0;
  forEachKind([&]<class R>(std::type_identity<R>) {
    RouteDecision list = table.decide(RecordTraits<R>::kListPath, "");
    // A redirect carries a null route, so this has to stop before the route is read. ASSERT leaves
    // only this call of the lambda, not the whole test.
    ASSERT_EQ(list.action, RouteDecision::Action::kAnswer);
    EXPECT_EQ(list.route->kind, kKinds[kind]) << RecordTraits<R>::kName;
    EXPECT_TRUE(list.route->list) << RecordTraits<R>::kName;
    // Two segments after the prefix show that the item pattern takes a whole subtree, not just one
    // name.
    std::string itemPath = std::string(RecordTraits<R>::kItemPathPrefix) + "x/y";
    RouteDecision item = table.decide(itemPath, "");
    ASSERT_EQ(item.action, RouteDecision::Action::kAnswer);
    EXPECT_EQ(item.route->kind, kKinds[kind]) << RecordTraits<R>::kName;
    EXPECT_FALSE(item.route->list) << RecordTraits<R>::kName;
    ++kind;
  });
}

TEST(RouteTable, PathRule) {
  struct Case {
    std::string path, query, expected;
  };
  // The paths are already decoded, so the "?" in "/a?b/./" is an ordinary character and must come
  // back as "%3F", or the redirect would lead to another path. In "/repl/x/../wikis" the ".."
  // removes "x", which leaves "/repl/wikis". A query has to reach the Location unchanged, and must
  // not influence which route is chosen.
  const std::vector<Case> cases = {
      {"/", "", "ALIVE"},
      {"/anything/else", "", "ALIVE"},
      {"/repl/", "", "ALIVE"},
      {"/REPL/WIKIS", "", "ALIVE"},
      {"/repl/wikis", "", "list /repl/wikis"},
      {"/repl/wikis", "since=1", "list /repl/wikis"},
      // List patterns are exact.
      {"/repl/wikis/", "", "ALIVE"},
      {"/repl/wikis/more", "", "ALIVE"},
      {"/repl/attachments/", "", "ALIVE"},
      // Item patterns are subtrees, the pattern itself included.
      {"/repl/wiki/", "", "item /repl/wiki/"},
      {"/repl/wiki/a/b/c", "", "item /repl/wiki/"},
      {"/repl/wiki/a/", "", "item /repl/wiki/"},
      {"/repl/lock/w/t", "", "item /repl/lock/"},
      // A subtree pattern without its slash.
      {"/repl/wiki", "", "301 /repl/wiki/"},
      {"/repl/attachment", "", "301 /repl/attachment/"},
      {"/repl/lock", "a=1&b", "301 /repl/lock/?a=1&b"},
      {"/repl//wiki", "", "301 /repl/wiki/"},
      // Canonical form: repeated slashes, "." and ".." segments.
      {"/repl//wikis", "", "301 /repl/wikis"},
      {"/repl/./wikis", "", "301 /repl/wikis"},
      {"/repl/x/../wikis", "q=1", "301 /repl/wikis?q=1"},
      {"/repl/wikis/.", "", "301 /repl/wikis"},
      {"/repl/wiki/a//", "", "301 /repl/wiki/a/"},
      {"/..", "", "301 /"},
      {"", "", "301 /"},
      {"repl/wikis", "", "301 /repl/wikis"},
      // Locations are escaped; "+" and ":" stay.
      {"/a b//c+d:e", "", "301 /a%20b/c+d:e"},
      {"/a?b/./", "", "301 /a%3Fb/"},
  };
  RouteTable table;
  for (const Case& c : cases) {
    EXPECT_EQ(decisionText(table, c.path, c.query), c.expected)
        << "path \"" << c.path << "\" query \"" << c.query << "\"";
  }
}

TEST(RequestPath, SplitsOriginAndAbsoluteForms) {
  struct Case {
    std::string target, path, query;
  };
  // The second row has two "?" and splits at the first. The last has an authority alone, which is
  // valid and leaves path and query empty.
  const std::vector<Case> cases = {
      {"/repl/wikis", "/repl/wikis", ""},
      {"/repl/wikis?a=1?b", "/repl/wikis", "a=1?b"},
      {"https://127.0.0.1:8443/repl/wikis?x", "/repl/wikis", "x"},
      {"http://host", "", ""},
  };
  for (const Case& c : cases) {
    StatusOr<RequestTarget> target = splitRequestTarget(c.target);
    ASSERT_TRUE(target.ok()) << c.target;
    EXPECT_EQ(target.value().rawPath, c.path) << c.target;
    EXPECT_EQ(target.value().rawQuery, c.query) << c.target;
  }
  // The first two have neither a leading "/" nor a "://". The third has a "://", but a scheme must
  // begin with a letter and this one begins with a digit.
  EXPECT_FALSE(splitRequestTarget("*").ok());
  EXPECT_FALSE(splitRequestTarget("repl/wikis").ok());
  EXPECT_FALSE(splitRequestTarget("1http://x/").ok());
}

TEST(RequestPath, PercentDecoding) {
  struct Case {
    std::string raw, decoded;
  };
  // "%2F" and "%2f" both give 2 * 16 + 15 = 47, a "/". The three escapes of "/%E2%82%AC" become
  // one byte each, and "+" is no blank in a path. The "%00" row passes the length 2, because a
  // string built from the bare literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"/repl/wikis", "/repl/wikis"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/t%2B01:00", "/t+01:00"},
      {"/t+01:00", "/t+01:00"},
      {"/a%20b", "/a b"},
      {"/%E2%82%AC", "/\xE2\x82\xAC"},
      {"/%00", std::string("/\0", 2)},
  };
  for (const Case& c : cases) {
    StatusOr<std::string> decoded = percentDecodePath(c.raw);
    ASSERT_TRUE(decoded.ok()) << c.raw;
    EXPECT_EQ(decoded.value(), c.decoded) << c.raw;
  }
  // These cover both digits missing, the second missing, neither one hexadecimal, and a bad first
  // digit before a good second.
  for (std::string bad : {"/%", "/%4", "/%zz", "/a%g1"}) {
    EXPECT_FALSE(percentDecodePath(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace repl::server
