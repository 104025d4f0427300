/*
 * Builds two lists of routes once and picks from them by path. A decision first tries the
 * redirects, then the extension routes by equality, and last the longest match among the ordinary
 * routes. Because redirects come first, matching sees canonical paths only. Decisions point into
 * the table's vectors, so the table must outlive them and the vectors must not change after
 * construction.
 */
#include "server/route_table.h"

#include "server/request_path.h"

namespace repl::server {
namespace {

// The values are positional: pattern, liveness, kind, list and, where given, extension. A new
// member in the middle of Route would shift them here and in the helpers below.
Route listRoute(Kind kind) {
  return Route{std::string(kindInfo(kind).listPath), false, kind, true};
}

Route itemRoute(Kind kind) {
  return Route{std::string(kindInfo(kind).itemPathPrefix), false, kind, false};
}

Route batchItemsRoute(Kind kind) {
  return Route{std::string(kindInfo(kind).batchItemsPath), false, kind, false,
               Route::Extension::kBatchItems};
}

Route listsRoute(Kind kind) {
  return Route{std::string(kindInfo(kind).listsPath), false, kind, true, Route::Extension::kLists};
}

// The path is decoded and needs escaping; the query is still as the client sent it. Escaping it
// again would turn "%20" into "%2520".
std::string locationFor(std::string_view path, std::string_view rawQuery) {
  std::string location = escapePath(path);
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  return location;
}

}  // namespace

RouteTable::RouteTable() {
  // This pattern ends in "/", so it is a subtree that covers every canonical path and catches what
  // no longer pattern takes.
  routes_.push_back(Route{"/", true, Kind::kWiki, false});
  // From attachments on, the item route comes before the list route, and
  // routes() lists them so. The order has no effect on matching.
  routes_.push_back(listRoute(Kind::kWiki));
  routes_.push_back(itemRoute(Kind::kWiki));
  routes_.push_back(listRoute(Kind::kPage));
  routes_.push_back(itemRoute(Kind::kPage));
  routes_.push_back(listRoute(Kind::kContentField));
  routes_.push_back(itemRoute(Kind::kContentField));
  routes_.push_back(listRoute(Kind::kFavoriteWiki));
  routes_.push_back(itemRoute(Kind::kFavoriteWiki));
  routes_.push_back(itemRoute(Kind::kAttachment));
  routes_.push_back(listRoute(Kind::kAttachment));
  routes_.push_back(itemRoute(Kind::kActivity));
  routes_.push_back(listRoute(Kind::kActivity));
  routes_.push_back(itemRoute(Kind::kLock));
  routes_.push_back(listRoute(Kind::kLock));

  extensionRoutes_.push_back(
      Route{"/repl/v2/extensions", false, Kind::kWiki, false, Route::Extension::kDiscovery});
  for (Kind kind : kKinds) {
    extensionRoutes_.push_back(batchItemsRoute(kind));
    extensionRoutes_.push_back(listsRoute(kind));
  }
}

// Searches routes_ alone, so extension paths play no part in the trailing-slash redirect.
const Route* RouteTable::registered(std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.pattern == path) return &route;
  }
  return nullptr;
}

const Route* RouteTable::longestMatch(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    bool matches = route.subtree() ? path.starts_with(route.pattern) : path == route.pattern;
    // "/repl/wiki/a" matches both "/" (1 character) and "/repl/wiki/" (11), and the longer one
    // wins whatever their order.
    if (matches && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
  }
  return best;
}

RouteDecision RouteTable::decide(std::string_view decodedPath, std::string_view rawQuery) const {
  std::string canonical = cleanPath(decodedPath);
  // "/repl/wiki" goes to "/repl/wiki/", also when it was written "/repl//wiki".
  if (registered(canonical) == nullptr) {
    const Route* withSlash = registered(canonical + "/");
    if (withSlash != nullptr) {
      return RouteDecision{RouteDecision::Action::kRedirect, nullptr,
                           locationFor(withSlash->pattern, rawQuery)};
    }
  }
  if (canonical != decodedPath) {
    return RouteDecision{RouteDecision::Action::kRedirect, nullptr,
                         locationFor(canonical, rawQuery)};
  }
  for (const Route& route : extensionRoutes_) {
    if (route.pattern == decodedPath) {
      return RouteDecision{RouteDecision::Action::kAnswer, &route, {}};
    }
  }
  // The path equals its canonical form here and so begins with "/". The "/" route therefore
  // matches at least, and the route isn't null.
  return RouteDecision{RouteDecision::Action::kAnswer, longestMatch(decodedPath), {}};
}

}  // namespace repl::server
