#include "client/list_prefetch.h"

#include <utility>

#include "client/client_metrics.h"

namespace repl::client {

namespace {

// What the list route of the extension is asked with: the codings the
// transport undoes, the position's header, and a refusal's body kept apart
// from the list.
GetOptions extensionListOptions(bool incremental) {
  GetOptions options;
  options.acceptEncoding = "zstd, gzip";
  options.wantedHeader = "repl-position";
  options.statusKeptFromSink = incremental ? 409 : 0;
  return options;
}

// A position as the protocol writes one: at most 256 bytes of [0-9a-z.-].
bool positionForm(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  }
  return true;
}

}  // namespace

ListPrefetch::ListPrefetch(std::vector<Request> requests, std::vector<Transport*> transports)
    : requests_(std::move(requests)),
      transports_(std::move(transports)),
      downloads_(requests_.size()) {}

ListPrefetch::~ListPrefetch() {
  for (std::unique_ptr<Download>& download : downloads_) {
    if (download && download->thread.joinable()) {
      download->list.abandon();
      download->thread.join();
    }
  }
}

void ListPrefetch::askFrom(std::size_t index) {
  for (std::size_t i = index; i < requests_.size() && i < index + transports_.size(); ++i) {
    start(i);
  }
}

ListPrefetch::Download& ListPrefetch::take(std::size_t index) {
  askFrom(index);
  return *downloads_[index];
}

void ListPrefetch::start(std::size_t index) {
  if (downloads_[index]) return;
  // The transport's previous list is whole by now (the pass waited for it
  // before taking the next); wait for it all the same.
  const std::size_t shared = transports_.size();
  if (index >= shared && downloads_[index - shared]) downloads_[index - shared]->wait();
  const Request& request = requests_[index];
  auto download = std::make_unique<Download>(request.extension ? ListStream::Keeping::kReleased
                                                               : ListStream::Keeping::kWhole);
  Transport* transport = transports_[index % shared];
  Download* target = download.get();
  target->thread = std::thread([target, transport, &request] {
    if (!request.extension) {
      target->outcome = transport->get(request.url, target->list);
      target->unlisted = target->list.finish();
      return;
    }
    const bool incremental = !request.fullUrl.empty();
    target->outcome = transport->get(request.url, target->list, extensionListOptions(incremental));
    clientMetrics().listBytesReceived(target->outcome.wireBytes);
    if (incremental && target->outcome.status == 409 && !target->outcome.requestError &&
        !target->outcome.readError) {
      // The position is refused: the whole list instead, at once.
      clientMetrics().listRefused();
      target->refused = true;
      target->outcome = transport->get(request.fullUrl, target->list, extensionListOptions(false));
      clientMetrics().listBytesReceived(target->outcome.wireBytes);
    }
    target->unlisted = target->list.finish();
    const std::optional<std::string>& position = target->outcome.wantedHeader;
    if (target->outcome.status == 200 && position && positionForm(*position)) {
      target->position = *position;
    }
  });
  downloads_[index] = std::move(download);
}

}  // namespace repl::client
