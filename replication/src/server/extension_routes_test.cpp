// The extension routes in the route table: exact paths under "/repl/v2/",
// one per kind named by its item route's segment, under the same canonical
// path rule as every path, and nothing else under the prefix claimed.

#include <gtest/gtest.h>

#include <string>

#include "common/records.h"
#include "server/route_table.h"

namespace repl::server {
namespace {

std::string decisionText(const RouteTable& table, std::string_view path) {
  RouteDecision decision = table.decide(path, "q=1");
  if (decision.action == RouteDecision::Action::kRedirect) return "301 " + decision.location;
  if (decision.route->liveness) return "ALIVE";
  switch (decision.route->extension) {
    case Route::Extension::kDiscovery:
      return "discovery";
    case Route::Extension::kBatchItems:
      return "batch " + std::to_string(static_cast<int>(decision.route->kind));
    case Route::Extension::kLists:
      return "lists " + std::to_string(static_cast<int>(decision.route->kind));
    case Route::Extension::kNone:
      break;
  }
  return std::string(decision.route->list ? "list " : "item ") + decision.route->pattern;
}

TEST(ExtensionRoutes, AreExactPathsBesideTheFourteen) {
  RouteTable table;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/repl/v2/extensions", "discovery"},
      {"/repl/v2/items/wiki", "batch 0"},
      {"/repl/v2/items/page", "batch 1"},
      {"/repl/v2/items/contentfield", "batch 2"},
      {"/repl/v2/items/attachment", "batch 3"},
      {"/repl/v2/items/activity", "batch 4"},
      {"/repl/v2/items/favoritewiki", "batch 5"},
      {"/repl/v2/items/lock", "batch 6"},
      {"/repl/v2/lists/wiki", "lists 0"},
      {"/repl/v2/lists/page", "lists 1"},
      {"/repl/v2/lists/contentfield", "lists 2"},
      {"/repl/v2/lists/attachment", "lists 3"},
      {"/repl/v2/lists/activity", "lists 4"},
      {"/repl/v2/lists/favoritewiki", "lists 5"},
      {"/repl/v2/lists/lock", "lists 6"},
      {"/repl/v2/lists/wikis", "ALIVE"},
      {"/repl/v2/lists/wiki/", "ALIVE"},
      {"/repl/v2/lists", "ALIVE"},
      {"/repl/v2//lists/page", "301 /repl/v2/lists/page?q=1"},
      // Nothing else under the prefix, and no trailing-slash redirect.
      {"/repl/v2/items/wiki/", "ALIVE"},
      {"/repl/v2/items/wikis", "ALIVE"},
      {"/repl/v2/items/Wiki", "ALIVE"},
      {"/repl/v2/items", "ALIVE"},
      {"/repl/v2/", "ALIVE"},
      {"/repl/v2/extensions/", "ALIVE"},
      // The canonical form first, as for every path.
      {"/repl/v2//items/lock", "301 /repl/v2/items/lock?q=1"},
      {"/repl/v2/x/../extensions", "301 /repl/v2/extensions?q=1"},
      // The fourteen are as they were.
      {"/repl/wiki", "301 /repl/wiki/?q=1"},
      {"/repl/wiki/x", "item /repl/wiki/"},
      {"/repl/locks", "list /repl/locks"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(decisionText(table, path), expected) << path;
}

}  // namespace
}  // namespace repl::server
