// Item requests of one record kind fetched ahead of the pass over a few
// keep-alive connections: the pass queues the item URLs of the records it
// expects to need, in list order, and takes each answer when its turn comes.
// Whatever the pass does with an answer (reports, inserts, failures) stays in
// list order on the pass's thread; only the requests run ahead.
//
// Connection i is the transport's own (i = 0) or its helper i - 1; a request
// goes to the lowest-numbered idle connection, so that a kind with a single
// missing record uses the transport's own connection only. Answers that the
// pass never takes are dropped. The destructor drops what is still queued and
// waits for the requests under way (each bounded by the transport's limits).
//
// The owner's thread calls queue/take/drop; the fetcher's threads only run
// requests. The transport must not be used otherwise while a fetcher lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.h"

namespace repl::client {

class ItemFetcher {
 public:
  ItemFetcher(Transport& tr, std::size_t connections);
  ~ItemFetcher();
  ItemFetcher(const ItemFetcher&) = delete;
  ItemFetcher& operator=(const ItemFetcher&) = delete;

  // Queues a request; `id` names it for take/drop and is unique per fetcher.
  void queue(std::size_t id, std::string url);
  // The answer of a queued request, once it has arrived.
  GetOutcome take(std::size_t id);
  // Waits until the answer of a queued request has arrived or `deadline` has
  // passed; whether it has arrived.
  bool arrivedBy(std::size_t id, std::chrono::steady_clock::time_point deadline);
  // The answer won't be wanted.
  void drop(std::size_t id);
  // Requests queued or under way whose answers have not been taken or dropped.
  std::size_t outstanding() const;

 private:
  void work(std::size_t slot, Transport* transport);
  // Whether `slot` may start the next queued request: nothing lower is idle.
  bool mayStart(std::size_t slot) const;
  // Wakes the connection that is to start the next queued request, if any.
  void wakeNextStarter();

  // Each thread is woken only when it has something to do: a connection for
  // the request it is to start, the owner for the answer it waits for.
  // (Waking every thread at every change cost more than the requests.)
  mutable std::mutex mutex_;
  std::deque<std::condition_variable> startable_;  // one per connection
  std::condition_variable arrivedAwaited_;
  std::optional<std::size_t> awaited_;
  bool stopping_ = false;
  std::deque<std::pair<std::size_t, std::string>> queued_;
  std::vector<bool> busy_;
  std::map<std::size_t, GetOutcome> arrived_;
  std::set<std::size_t> wanted_;  // every request not yet taken or dropped
  std::vector<std::thread> workers_;
};

}  // namespace repl::client
