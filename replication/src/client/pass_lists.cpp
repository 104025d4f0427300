#include "client/pass_lists.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "client/client_metrics.h"

namespace repl::client {
namespace {

ListPrefetch::Request listRequest(const ServiceConfiguration& settings, bool extension,
                                  const std::optional<std::string>& since, Kind kind,
                                  const std::optional<PushedItemsOffer>& pushedItems) {
  ListPrefetch::Request request;
  if (!extension) {
    request.url = serverUrl(settings, kindInfo(kind).listPath);
    return request;
  }
  const std::string full = serverUrl(settings, kindInfo(kind).listsPath);
  request.extension = true;
  request.url = since ? full + "?since=" + *since : full;
  if (since && pushedItems) {
    request.url += "&items=pushed";
    request.pushedItems = pushedItems;
  }
  if (since) request.fullUrl = full;
  request.waitsForEarlier = !since;
  request.liveness = serverUrl(settings, "/");
  request.atOnce = since.has_value();
  // Where the server has no room to stream it (503).
  request.baseUrl = serverUrl(settings, kindInfo(kind).listPath);
  request.since = since;
  return request;
}

}  // namespace

std::string serverUrl(const ServiceConfiguration& settings, std::string_view path) {
  return "https://" + settings.ServiceAddress + std::string(path);
}

PassLists::PassLists(const ServiceConfiguration& settings, bool extension,
                     const ListPositions::Plan& plan, const ConnectionPlan& connections,
                     std::optional<PushedItemsOffer> pushedItems)
    : extension_(extension), plan_(plan) {
  std::vector<ListPrefetch::Request> requests;
  for (Kind kind : kKinds)
    requests.push_back(listRequest(settings, extension, plan.since[kind], kind, pushedItems));
  if (extension_) clientMetrics().listPass(plan.full);
  // The extension's lists have a connection each, so that its incremental
  // lists go all at once; the base lists, each held whole, go a few at a
  // time on as many.
  std::vector<Transport*> transports = connections.lists();
  if (!extension_ && transports.size() > kListsAhead + 1) transports.resize(kListsAhead + 1);
  // A base list's text past SpoolMemoryBytes waits for the pass in a file.
  const WholeListLimits whole{
      static_cast<std::size_t>(std::max<int64_t>(settings.SpoolMemoryBytes, 0)),
      settings.SpoolDirectory};
  prefetch_ = std::make_unique<ListPrefetch>(std::move(requests), std::move(transports),
                                             kListsAhead, kGiveUpAhead, whole);
  listsShareTheTransport_ = connections.listsShareTheTransport();
  if (!listsShareTheTransport_) prefetch_->askFrom(0);
}

void PassLists::askAhead() {
  if (extension_ && !listsShareTheTransport_) prefetch_->askAhead();
}

std::unique_ptr<ListSource> PassLists::take(Kind kind) {
  ListPrefetch::Download& download = prefetch_->take(static_cast<std::size_t>(kind));
  if (!extension_) return wholeList(kind, download);
  return streamedList(kind, download, plan_.since[kind].has_value(), positionsRead_[kind]);
}

}  // namespace repl::client
