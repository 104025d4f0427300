#include "client/list_prefetch.h"

#include <utility>

namespace repl::client {

ListPrefetch::ListPrefetch(std::vector<std::string> urls, std::vector<Transport*> transports)
    : urls_(std::move(urls)), transports_(std::move(transports)), downloads_(urls_.size()) {}

ListPrefetch::~ListPrefetch() {
  for (std::unique_ptr<Download>& download : downloads_) {
    if (download && download->thread.joinable()) {
      download->list.abandon();
      download->thread.join();
    }
  }
}

void ListPrefetch::askFrom(std::size_t index) {
  for (std::size_t i = index; i < urls_.size() && i < index + transports_.size(); ++i) start(i);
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
  auto download = std::make_unique<Download>();
  Transport* transport = transports_[index % shared];
  Download* target = download.get();
  target->thread = std::thread([target, transport, url = urls_[index]] {
    target->outcome = transport->get(url, target->list);
    target->unlisted = target->list.finish();
  });
  downloads_[index] = std::move(download);
}

}  // namespace repl::client
