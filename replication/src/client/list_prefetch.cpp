#include "client/list_prefetch.h"

#include <algorithm>
#include <utility>

#include "client/client_metrics.h"
#include "client/list_positions.h"
#include "common/failure.h"

namespace repl::client {

namespace {

// The server has no room to stream the list now.
constexpr long kBusy = 503;

// What the list route of the extension is asked with: the codings the
// transport undoes, the position's header, and a refusal's body kept apart
// from the list.
GetOptions extensionListOptions(bool incremental) {
  GetOptions options;
  options.acceptEncoding = "zstd, gzip";
  options.wantedHeader = "repl-position";
  options.statusesKeptFromSink = {kBusy};
  if (incremental) options.statusesKeptFromSink.push_back(409);
  options.wantedHeaderRequired = true;
  return options;
}

bool answered(const GetOutcome& outcome, long status) {
  return outcome.status == status && outcome.requestError.ok() && outcome.readError.ok();
}

}  // namespace

ListPrefetch::ListPrefetch(std::vector<Request> requests, std::vector<Transport*> transports,
                           std::size_t ahead, std::chrono::steady_clock::duration giveUpAfter,
                           WholeListLimits whole)
    : requests_(std::move(requests)),
      ended_(requests_.size(), false),
      taken_(requests_.size(), false),
      askedAhead_(requests_.size()),
      givenUp_(requests_.size(), false),
      notWhole_(requests_.size(), false),
      giveUpAfter_(giveUpAfter),
      transports_(std::move(transports)),
      ahead_(ahead),
      whole_(std::move(whole)),
      downloads_(requests_.size()) {}

ListPrefetch::~ListPrefetch() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (std::unique_ptr<Download>& download : downloads_) {
    if (download && download->thread.joinable()) {
      download->list.abandon();
      download->thread.join();
    }
  }
}

void ListPrefetch::askFrom(std::size_t index) {
  // A list whose transport carries a list the pass hasn't taken yet waits
  // for that one: only lists with connections of their own go at once.
  const std::size_t shared = transports_.size();
  const bool ownConnections = shared >= requests_.size();
  const std::size_t ahead = std::min(ahead_, shared - 1);
  for (std::size_t i = index; i < requests_.size(); ++i) {
    if (i <= index + ahead || (ownConnections && requests_[i].atOnce)) start(i);
  }
}

void ListPrefetch::askAhead() {
  const bool anyWaits = std::any_of(requests_.begin(), requests_.end(),
                                    [](const Request& request) { return request.waitsForEarlier; });
  if (!anyWaits || transports_.size() < requests_.size()) return;
  {
    MutexLock lock(mutex_);
    if (allAhead_) return;
    allAhead_ = true;
  }
  changed_.notify_all();
  watcher_ = std::thread([this] { watchAhead(); });
}

ListPrefetch::Download& ListPrefetch::take(std::size_t index) {
  bool again = false;
  {
    MutexLock lock(mutex_);
    taken_[index] = true;
    // From here on the watcher leaves it alone.
    if (askedAhead_[index]) again = givenUp_[index] || notWhole_[index];
    askedAhead_[index].reset();
  }
  changed_.notify_all();
  if (again) {
    // Nothing of it was used: it goes whole, and the list is asked for as
    // if for the first time.
    downloads_[index]->list.abandon();
    downloads_[index]->wait();
    downloads_[index].reset();
    MutexLock lock(mutex_);
    ended_[index] = false;
  }
  askFrom(index);
  return *downloads_[index];
}

void ListPrefetch::watchAhead() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (!askedAhead_[i] || givenUp_[i] || ended_[i]) continue;
      const std::chrono::steady_clock::time_point deadline = *askedAhead_[i] + giveUpAfter_;
      if (deadline <= now) {
        givenUp_[i] = true;
        downloads_[i]->list.abandon();  // the transport closes its connection
      } else if (!next || deadline < *next) {
        next = deadline;
      }
    }
    if (next) {
      lock.waitUntil(changed_, *next);
    } else {
      lock.wait(changed_);
    }
  }
}

bool ListPrefetch::mayAskNow(std::size_t index) {
  MutexLock lock(mutex_);
  return stopping_ || taken_[index] || allAhead_ ||
         std::find(ended_.begin(), ended_.begin() + index, false) == ended_.begin() + index;
}

bool ListPrefetch::earlierIn(std::size_t index) const {
  return std::find(ended_.begin(), ended_.begin() + index, false) == ended_.begin() + index;
}

ListPrefetch::Ask ListPrefetch::mayAsk(std::size_t index) {
  MutexLock lock(mutex_);
  while (!stopping_ && !taken_[index] && !earlierIn(index) && !allAhead_) lock.wait(changed_);
  if (stopping_) return Ask::kNever;
  if (taken_[index] || earlierIn(index)) return Ask::kNow;
  askedAhead_[index] = std::chrono::steady_clock::now();
  changed_.notify_all();  // the watcher has one more to watch
  return Ask::kAhead;
}

void ListPrefetch::ended(std::size_t index, bool whole) {
  {
    MutexLock lock(mutex_);
    ended_[index] = true;
    notWhole_[index] = !whole;
  }
  changed_.notify_all();
}

void ListPrefetch::start(std::size_t index) {
  if (downloads_[index]) return;
  // A transport's earlier list is whole by now, unless lists share it:
  // wait for every one of them.
  const std::size_t shared = transports_.size();
  for (std::size_t earlier = index % shared; earlier < index; earlier += shared) {
    if (downloads_[earlier]) downloads_[earlier]->wait();
  }
  const Request& request = requests_[index];
  auto download = std::make_unique<Download>(
      request.extension ? ListStream::Keeping::kReleased : ListStream::Keeping::kWhole, whole_);
  if (request.pushedItems) download->pushed.emplace(download->list, *request.pushedItems);
  Transport* transport = transports_[index % shared];
  Download* target = download.get();
  // In place before its thread starts, for the watcher.
  downloads_[index] = std::move(download);
  target->thread = std::thread([this, index, target, transport, &request] {
    // The download's edge: what it raises fails its list's request.
    Status failed = statusOf([&] { run(index, *target, *transport, request); });
    if (!failed.ok()) {
      target->outcome.requestError = std::move(failed);
      target->list.end();
    }
    ended(index, target->outcome.requestError.ok() && target->outcome.readError.ok() &&
                     target->outcome.status == 200 && target->unlisted.ok() &&
                     target->position.has_value());
  });
}

void ListPrefetch::run(std::size_t index, Download& download, Transport& transport,
                       const Request& request) {
  if (!request.extension) {
    download.outcome = transport.get(request.url, download.list);
    download.unlisted = download.list.finish();
    return;
  }
  if (request.waitsForEarlier && !request.liveness.empty() && !mayAskNow(index) &&
      !transport.connected()) {
    (void)transport.get(request.liveness);  // "ALIVE": the connection is made
  }
  const Ask ask = request.waitsForEarlier ? mayAsk(index) : Ask::kNow;
  const bool ahead = ask == Ask::kAhead;
  if (ask == Ask::kNever) {
    // Given up before it was asked for; never taken.
    download.outcome.requestError = Error{"Get \"" + request.url + "\": given up"};
    download.unlisted = download.list.finish();
    return;
  }
  const bool incremental = !request.fullUrl.empty();
  GetOptions options = extensionListOptions(incremental);
  BodySink* sink = &download.list;
  if (download.pushed) {
    options.sinkHeader = kPushedItemsHeader;
    sink = &*download.pushed;
  }
  download.outcome = transport.get(request.url, *sink, options);
  clientMetrics().listBytesReceived(download.outcome.wireBytes);
  if (ahead && !(answered(download.outcome, 200) && download.outcome.wantedHeader)) {
    // Anything but the list (no room now, no list of the extension, a
    // failure) is left for the list's turn, which asks again.
    download.unlisted = download.list.finish();
    return;
  }
  if (incremental && answered(download.outcome, 409)) {
    // The position is refused: the whole list instead, at once.
    clientMetrics().listRefused();
    download.refused = true;
    offerChanged_ = true;
    download.outcome = transport.get(request.fullUrl, download.list, extensionListOptions(false));
    clientMetrics().listBytesReceived(download.outcome.wireBytes);
  }
  if (answered(download.outcome, 200) && !download.outcome.wantedHeader) {
    // No list of the extension: what the server offers has changed.
    download.notOffered = true;
    offerChanged_ = true;
  } else if (answered(download.outcome, kBusy)) {
    clientMetrics().listBusy();
  }
  if (download.notOffered || answered(download.outcome, kBusy)) {
    // Not a failure: the kind's base list instead, now, as a pass that had
    // asked the server about its extensions, or one the server can't stream
    // to now, reads it; the position held stays, since the base list holds
    // all the list since it would.
    download.outcome = transport.get(request.baseUrl, download.list);
    download.unlisted = download.list.finish();
    if (download.outcome.status == 200 && !download.refused) download.position = request.since;
    return;
  }
  // Items of no form make the answer no list, as a list's own text would.
  download.unlisted = download.pushed ? download.pushed->finish() : okStatus();
  if (download.unlisted.ok()) {
    download.unlisted = download.list.finish();
  } else {
    (void)download.list.finish();
  }
  const std::optional<std::string>& position = download.outcome.wantedHeader;
  if (download.outcome.status == 200 && position && positionForm(*position)) {
    download.position = *position;
  }
}

}  // namespace repl::client
