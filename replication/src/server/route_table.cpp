/*
 * Fills two route lists once and picks a route, or a redirect, for each decoded path. decide tries
 * the redirects first, then the extension routes, then the longest match among the ordinary ones,
 * so the later steps see canonical paths only. Its answers point into the table's own vectors: a
 * decision must not outlive the table, and the vectors must not change after construction.
 */
#include "server/route_table.h"

#include <type_traits>
#include <variant>

#include "common/records.h"
#include "server/request_path.h"

namespace repl::server {
namespace {

// Finds the position of R among AnyRecord's alternatives at compile time. The fold over "||" stops
// at the first match and stores its I. A type that is not an alternative leaves index at 0, the
// same value as the first kind.
template <class R>
constexpr std::size_t kindIndex() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t index = 0;
    (void)((std::is_same_v<R, std::variant_alternative_t<I, AnyRecord>> ? (index = I, true)
                                                                        : false) ||
           ...);
    return index;
  }
  (std::make_index_sequence<kKindCount>{});
}

template <class R>
Route listRoute() {
  return Route{std::string(RecordTraits<R>::kListPath), false, kindIndex<R>(), true};
}

// The prefix has to end in "/", since Route::subtree() reads the kind of matching from the
// pattern's last character.
template <class R>
Route itemRoute() {
  return Route{std::string(RecordTraits<R>::kItemPathPrefix), false, kindIndex<R>(), false};
}

template <class R>
Route batchItemsRoute() {
  return Route{std::string(RecordTraits<R>::kBatchItemsPath), false, kindIndex<R>(), false,
               Route::Extension::kBatchItems};
}

template <class R>
Route listsRoute() {
  return Route{std::string(RecordTraits<R>::kListsPath), false, kindIndex<R>(), true,
               Route::Extension::kLists};
}

std::string locationFor(std::string_view path, std::string_view rawQuery) {
  std::string location = escapePath(path);
  // The query is still encoded as sent and is appended untouched; escapePath would turn its "%20"
  // into "%2520".
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  return location;
}

}  // namespace

RouteTable::RouteTable() {
  // "/" counts as a subtree pattern and so matches every path that begins with "/", which makes it
  // the fallback of longestMatch.
  routes_.push_back(Route{"/", true, 0, false});
  // From attachments on, the item route comes before the list route, and
  // routes() lists them so. The order has no effect on matching.
  routes_.push_back(listRoute<Wiki>());
  routes_.push_back(itemRoute<Wiki>());
  routes_.push_back(listRoute<Page>());
  routes_.push_back(itemRoute<Page>());
  routes_.push_back(listRoute<ContentField>());
  routes_.push_back(itemRoute<ContentField>());
  routes_.push_back(listRoute<FavoriteWiki>());
  routes_.push_back(itemRoute<FavoriteWiki>());
  routes_.push_back(itemRoute<Attachment>());
  routes_.push_back(listRoute<Attachment>());
  routes_.push_back(itemRoute<Activity>());
  routes_.push_back(listRoute<Activity>());
  routes_.push_back(itemRoute<Lock>());
  routes_.push_back(listRoute<Lock>());

  extensionRoutes_.push_back(
      Route{"/repl/v2/extensions", false, 0, false, Route::Extension::kDiscovery});
  forEachKind([&]<class R>(std::type_identity<R>) {
    extensionRoutes_.push_back(batchItemsRoute<R>());
    extensionRoutes_.push_back(listsRoute<R>());
  });
}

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
    // For "/repl/wiki/a" both "/" (1 character) and "/repl/wiki/" (11) match, and the longer wins.
    // With equal lengths the earlier route stays.
    if (matches && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
  }
  return best;
}

RouteDecision RouteTable::decide(std::string_view decodedPath, std::string_view rawQuery) const {
  std::string canonical = cleanPath(decodedPath);
  // "/repl/wiki" goes to "/repl/wiki/", also when it was written "/repl//wiki".
  if (registered(canonical) == nullptr) {
    // Tested before the canonical form is compared, so "/repl//wiki" reaches "/repl/wiki/" in one
    // redirect instead of two.
    const Route* withSlash = registered(canonical + "/");
    if (withSlash != nullptr) {
      return RouteDecision{RouteDecision::Action::kRedirect, nullptr,
                           locationFor(withSlash->pattern, rawQuery)};
    }
  }
  // Past this test the path is known to begin with "/", so longestMatch below finds at least the
  // liveness route and does not return null.
  if (canonical != decodedPath) {
    return RouteDecision{RouteDecision::Action::kRedirect, nullptr,
                         locationFor(canonical, rawQuery)};
  }
  // These have to be tried before longestMatch, where "/" would take "/repl/v2/extensions" and
  // answer "ALIVE". With a slash added, the path equals no pattern here and does fall through to
  // "/".
  for (const Route& route : extensionRoutes_) {
    if (route.pattern == decodedPath) {
      return RouteDecision{RouteDecision::Action::kAnswer, &route, {}};
    }
  }
  return RouteDecision{RouteDecision::Action::kAnswer, longestMatch(decodedPath), {}};
}

}  // namespace repl::server
