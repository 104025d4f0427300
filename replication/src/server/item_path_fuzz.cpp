// Fuzz target: the item-path reader behind the route matcher. The input is a
// path as sent (percent-encoded); decoded, it is routed as a request would be,
// and its keys are read for the kind of the item route it reaches, and, since
// every pattern is searched anywhere in the path, for every other kind too.
// Captures are pieces of the path; a time that reads is passed on in the form
// formatRfc3339 writes, which reads back as the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/item_path.h"
#include "server/request_path.h"
#include "server/route_table.h"

namespace {

const repl::server::ItemPathReader& reader() {
  static const repl::server::ItemPathReader instance;
  return instance;
}

void readKeys(repl::Kind kind, std::string_view path) {
  const repl::server::ItemPathReader& paths = reader();
  std::optional<std::vector<std::string>> captures = paths.captures(kind, path);
  if (!captures) {
    (void)paths.outOfRangeText(kind);
    return;
  }
  for (const std::string& capture : *captures) {
    if (path.find(capture) == std::string_view::npos) std::abort();
  }
  repl::StatusOr<std::vector<repl::TextParam>> params = paths.parameters(kind, *captures);
  if (!params) {
    // Only a time can fail.
    if (paths.timeLabel(kind).empty()) std::abort();
    return;
  }
  if (params.value().size() != captures->size()) std::abort();
  if (paths.timeLabel(kind).empty() || params.value().empty()) return;
  const repl::TextParam& time = params.value().back();
  if (!time) std::abort();
  repl::StatusOr<repl::Time> parsed = repl::parseRfc3339(*time);
  if (!parsed) std::abort();
  repl::StatusOr<std::string> again = repl::formatRfc3339(parsed.value());
  if (!again || again.value() != *time) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const repl::server::RouteTable routes;
  std::string_view rawPath(reinterpret_cast<const char*>(data), size);
  repl::StatusOr<std::string> decoded = repl::server::percentDecodePath(rawPath);
  if (!decoded) return 0;
  const std::string& path = decoded.value();

  repl::server::RouteDecision decision = routes.decide(path, "");
  if (decision.action == repl::server::RouteDecision::Action::kAnswer) {
    if (decision.route == nullptr) std::abort();
    if (!decision.route->liveness && !decision.route->list) readKeys(decision.route->kind, path);
  }
  for (repl::Kind kind : repl::kKinds) readKeys(kind, path);
  return 0;
}
