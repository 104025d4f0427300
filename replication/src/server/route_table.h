// The route table: the liveness route "/" and the fourteen replication routes
// (a list route and an item route per record kind), and the rule that picks
// the route of a request from its decoded path alone:
//   - a path not in canonical form is redirected (301) to its canonical form;
//   - a subtree pattern's path without its trailing "/" is redirected (301) to
//     the pattern, unless that path is registered by itself;
//   - otherwise the longest matching pattern wins: an exact pattern matches
//     only the identical path, a subtree pattern (ending in "/") every path
//     that begins with it. Matching is case-sensitive.
// The extension routes ("/repl/v2/extensions", "/repl/v2/items/<kind>",
// "/repl/v2/lists/<kind>") are
// exact paths kept apart from routes(): under the same rules they answer only
// their own path, and no other path's decision changes.
// Built once at start-up and only read afterwards; thread-safe to read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/kind.h"

namespace repl::server {

struct Route {
  std::string pattern;
  bool liveness = false;  // "/": answered "ALIVE"
  Kind kind = Kind::kWiki;
  bool list = false;  // list route (else item route)
  // A route of the protocol's extensions, under "/repl/v2/" (exact paths,
  // matched before the routes above; see extensions.h).
  enum class Extension { kNone, kDiscovery, kBatchItems, kLists };
  Extension extension = Extension::kNone;

  bool subtree() const { return !pattern.empty() && pattern.back() == '/'; }
};

struct RouteDecision {
  enum class Action { kAnswer, kRedirect };
  Action action = Action::kAnswer;
  const Route* route = nullptr;  // kAnswer: the route that answers
  std::string location;          // kRedirect: the Location header
};

class RouteTable {
 public:
  // "/" first, then the replication routes in registration order.
  RouteTable();

  const std::vector<Route>& routes() const { return routes_; }

  // `decodedPath` is the percent-decoded path, `rawQuery` the query as sent
  // (kept on redirects).
  RouteDecision decide(std::string_view decodedPath, std::string_view rawQuery) const;

 private:
  const Route* registered(std::string_view path) const;
  const Route* longestMatch(std::string_view path) const;

  std::vector<Route> routes_;
  std::vector<Route> extensionRoutes_;
};

}  // namespace repl::server
