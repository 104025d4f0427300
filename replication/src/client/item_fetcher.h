// Item requests fetched ahead of the pass over a few keep-alive connections:
// the pass queues the item requests of the listed records it expects to need,
// in list order (those of the next kinds' lists after the kind at hand's),
// and takes each answer when its record's turn comes. Whatever
// the pass does with an answer (reports, inserts, failures) stays in list
// order on the pass's thread; only the requests run ahead. One fetcher serves
// every kind of a pass.
//
// Without a batch route each record is one GET of its item route. With one
// (the server offered batched items), queued records are gathered into
// batches of up to the route's bounds, each sent as one POST once it is full,
// once the pass waits for one of its records, or once the pass says it has
// queued what it can for now (sendGathered), or queues a record of another
// kind. A batch answered for its first
// records only is asked again for the rest; a batch that fails as a whole (a
// failed request, another status, an answer of another form) is fetched again
// one record at a time over the item route, so that the record that fails
// fails exactly as it does without batches. Either way a record's answer is
// the body its item route gives.
//
// A request goes to the first idle connection of those given, so that a kind
// with a single missing record uses the first only. Batches go out as far as
// their window lets them (client/batch_window.h): as many as the link's
// measured bandwidth-delay product asks for, one per connection, while the
// answers held and under way stay within the window's budget; in the order
// queued, but for the batches of a kind waiting for its first answer, which
// let those of other kinds go first. Answers that
// the pass never takes are dropped. The destructor drops what is still queued and
// waits for the requests under way (each bounded by the transport's limits).
//
// The owner's thread calls every member; the fetcher's threads only run
// requests. The connections must not be used otherwise while a fetcher lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/batch_window.h"
#include "client/detaching_sink.h"
#include "client/transport.h"
#include "common/kind.h"
#include "common/thread_annotations.h"

namespace repl::client {

class ItemFetcher {
 public:
  // Where and how large the batches of one kind may be.
  struct BatchRoute {
    std::string url;
    std::size_t maxRecords = 1;
    std::size_t maxBodyBytes = 0;  // every body stays below this
    std::string
        acceptEncoding;  // the codings the answers may come in; empty: none
                         // What the kind's answers took per record in an earlier pass, if known.
    std::optional<double> bytesPerRecord;
  };

  // One thread for each connection (at least one); batches within `window`.
  ItemFetcher(std::vector<Transport*> connections, BatchWindow::Limits window);
  explicit ItemFetcher(std::vector<Transport*> connections)
      : ItemFetcher(std::move(connections), BatchWindow::Limits{}) {}
  ~ItemFetcher();
  ItemFetcher(const ItemFetcher&) = delete;
  ItemFetcher& operator=(const ItemFetcher&) = delete;

  // How the requests of `kind` go: in batches on `batch` (nothing: one by
  // one); and the member of its records whose text is bytes in base64
  // (empty: none), whose values in a large answer are decoded into the
  // answers' `bytes` as they arrive (see DetachingSink). Before the kind's
  // first request; the kinds' requests may then be queued in any mix.
  void route(Kind kind, std::optional<BatchRoute> batch, std::string_view bytesMember);

  // Queues the request of a listed record of `kind`: its item URL, and its
  // text as listed (which must stay valid until its answer is taken or
  // dropped), for a batch. `id` names it for take/drop and is unique per
  // fetcher.
  void queue(Kind kind, std::size_t id, std::string itemUrl, std::string_view listed);
  // Sends the records gathered for a batch that isn't full yet.
  void sendGathered();
  // The answer of a queued request, once it has arrived.
  GetOutcome take(std::size_t id);
  // Waits until the answer of a queued request has arrived or `deadline` has
  // passed; whether it has arrived.
  bool arrivedBy(std::size_t id, std::chrono::steady_clock::time_point deadline);
  // The answer won't be wanted.
  void drop(std::size_t id);
  // Requests queued or under way whose answers have not been taken or dropped.
  std::size_t outstanding() const;
  // Whether one more request may be queued ahead of the pass, `least` being
  // outstanding at most whatever the window asks for: with batches, up to as
  // many as fill one batch more than the window wants under way (so that a
  // window grown past `least`'s worth of batches, through a link far away,
  // has the records to send).
  bool hasRoomAhead(std::size_t least) const;
  // Batches that failed as a whole (and went one by one) so far.
  std::size_t batchesRefused() const;
  // What the answers of `kind` took per record so far.
  std::optional<double> bytesPerRecord(Kind kind) const;

 private:
  struct Wanted {
    Kind kind;
    std::string itemUrl;
    std::string_view listed;
  };
  // One request to make: a GET of one record's item route, or a batch of
  // records of one kind.
  struct Job {
    std::vector<std::size_t> ids;
    bool batch = false;
    Kind kind = Kind::kWiki;
  };
  struct Route {
    std::optional<BatchRoute> batch;
    std::string bytesMember;
    BatchWindow::KindSize size;
    std::size_t batchesUnderWay = 0;
  };

  void work(std::size_t slot, Transport* transport);
  // One record's item route, its bytes member detached where it is large.
  static GetOutcome getItem(Transport& transport, const std::string& url,
                            const std::string& bytesMember);
  // Runs a batch and settles what it answered; with the lock held around it,
  // which it lets go while the batch is under way.
  void runBatch(Job job, Transport& transport) REQUIRES(mutex_);
  // The records of a batch as its answers (nothing: the batch failed) say:
  // those answered arrive, with their bytes when `detached` took them apart,
  // and the rest are queued next.
  void settleBatch(Kind kind, const std::vector<std::size_t>& ids,
                   std::optional<std::vector<std::string>> answers, DetachingSink* detached)
      REQUIRES(mutex_);
  void arrive(std::size_t id, GetOutcome outcome) REQUIRES(mutex_);
  void sealGathered() REQUIRES(mutex_);
  Route& routeOf(Kind kind) REQUIRES(mutex_);
  // Where in the queue the next request to start is, if one may start now:
  // the first, but for batches that wait for their kind's first answer.
  std::optional<std::size_t> nextJob() const REQUIRES(mutex_);
  // Whether `slot` may start the next queued request: nothing lower is idle.
  bool mayStart(std::size_t slot) const REQUIRES(mutex_);
  // Wakes the connection that is to start the next queued request, if any.
  void wakeNextStarter() REQUIRES(mutex_);

  // Each thread is woken only when it has something to do: a connection for
  // the request it is to start, the owner for the answer it waits for.
  mutable Mutex mutex_;
  std::deque<std::condition_variable> startable_;  // one per connection, made first
  std::condition_variable arrivedAwaited_;
  std::optional<std::size_t> awaited_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<Kind, Route> routes_ GUARDED_BY(mutex_);
  std::deque<Job> queued_ GUARDED_BY(mutex_);
  std::vector<std::size_t> gathered_ GUARDED_BY(mutex_);  // the batch not sent yet
  Kind gatheredKind_ GUARDED_BY(mutex_) = Kind::kWiki;
  std::size_t gatheredBytes_ GUARDED_BY(mutex_) = 0;  // its body's length
  std::vector<bool> busy_ GUARDED_BY(mutex_);
  BatchWindow window_ GUARDED_BY(mutex_);
  std::size_t batchesUnderWay_ GUARDED_BY(mutex_) = 0;
  std::size_t underWayBytes_ GUARDED_BY(mutex_) = 0;  // their answers' expected size
  std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;      // of the answers arrived
  std::map<std::size_t, GetOutcome> arrived_ GUARDED_BY(mutex_);
  // Every request not yet taken or dropped.
  std::map<std::size_t, Wanted> wanted_ GUARDED_BY(mutex_);
  std::size_t batchesRefused_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> workers_;  // the owner's only
};

}  // namespace repl::client
