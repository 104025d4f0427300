// What the server counts for its metrics endpoint: requests by route kind and
// status, their durations and the bytes of their answers, peers refused, TLS
// handshakes that failed, reads of server.json (and how many failed), the
// source connections the pool holds and the waits for them, and each bound
// of "Limits the server keeps": streamed lists running and refused, spool
// bytes, answers cut by their deadline, connections closed idle or past the
// cap. The network threads and the workers
// update it with relaxed atomics, no lock; the metrics endpoint's thread
// renders it (the pool's counts are asked for then).
//
// One per process (serverMetrics()); it counts whether or not anything
// serves it. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/metrics.h"
#include "common/thread_annotations.h"

namespace repl::server {

struct Dispatch;

// The route kind of a request, the "route" label of its metrics.
enum class RouteKind {
  kLiveness,   // "/" answered ALIVE
  kList,       // a replication list route
  kItem,       // a replication item route
  kExtension,  // a route of the protocol's extensions
  kRedirect,   // answered 301
  kRefused,    // refused by the HTTP layer (400, 413) before any route
};
inline constexpr std::size_t kRouteKindCount = 6;

// A request on its way: its route kind (until it is known, a refusal) and
// when it was read.
struct MeteredRequest {
  RouteKind route = RouteKind::kRefused;
  std::chrono::steady_clock::time_point read = std::chrono::steady_clock::now();
};

// The route kind the dispatch of a request decided on.
RouteKind routeKindOf(const Dispatch& dispatch);

class ServerMetrics {
 public:
  ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // A request has been read (now); its route kind is set once dispatched.
  MeteredRequest requestRead() const { return MeteredRequest{}; }
  // Its answer has been written: counted by route kind and status, its time
  // since it was read observed, `bytes` (what the write sent) added.
  void requestAnswered(const MeteredRequest& request, unsigned status, std::size_t bytes);

  // checkPeer refused a request.
  void peerRefused() { peersRefused_.add(); }
  // A TLS handshake ended without a connection.
  void handshakeFailed() { handshakesFailed_.add(); }
  // server.json was read and decoded (`ok`) or failed to.
  void configurationRead(bool ok);

  // A streamed list route's answer: a full list, an incremental one, one
  // answered "[]" because no transaction ended since its position, or a
  // refused position (409).
  enum class ListAnswer { kFull, kIncremental, kUnchanged, kRefused };
  static constexpr std::size_t kListAnswerCount = 4;
  void listAnswered(ListAnswer answer) { listAnswers_[static_cast<std::size_t>(answer)].add(); }
  // Bytes of a streamed list's body written (as coded, without the chunks'
  // framing).
  void listBodySent(std::size_t bytes) { listBodyBytes_.add(bytes); }

  // The pool's connections to the source database, asked for at each scrape.
  struct PoolCounts {
    std::uint64_t open = 0;  // open now, idle or leased
    std::uint64_t idle = 0;  // open and waiting for a request
    std::uint64_t made = 0;  // made since start
  };
  void setPoolCounts(std::function<PoolCounts()> counts);
  // A request waited for a source connection, `seconds`, and got one or
  // gave up.
  void sourceConnectionWaited(bool leased, double seconds);

  // A streamed list refused (503): every stream's slot taken, or every
  // spool's room.
  enum class StreamRefusal { kStreams, kSpool };
  static constexpr std::size_t kStreamRefusalCount = 2;
  void streamRefused(StreamRefusal why) { streamsRefused_[static_cast<std::size_t>(why)].add(); }
  // A streamed list broken off because its spool would have passed its
  // bound or the total.
  void spoolOverflowed() { spoolOverflows_.add(); }
  // An answer cut because its client didn't take it by its deadline.
  void answerCut(RouteKind route) { answersCut_[static_cast<std::size_t>(route)].add(); }
  // A connection closed between requests: idle past the limit, or pushed
  // out by a newer one past the cap.
  enum class Closed { kIdle, kCap };
  static constexpr std::size_t kClosedCount = 2;
  void connectionClosed(Closed why) { connectionsClosed_[static_cast<std::size_t>(why)].add(); }

  // The bounded things as they are now, asked for at each scrape.
  struct LimitCounts {
    std::uint64_t streams = 0;      // streamed lists running
    std::uint64_t spoolMemory = 0;  // spool bytes waiting in memory
    std::uint64_t spoolFiles = 0;   // and in spool files
    std::uint64_t connections = 0;  // connections past their handshake
  };
  void setLimitCounts(std::function<LimitCounts()> counts);

  // Everything, in the text exposition format.
  std::string render() const;

 private:
  // Statuses 100-599 by their own number; anything else under 0.
  static constexpr std::size_t kStatuses = 600;

  const double startTime_;
  std::array<std::array<Counter, kStatuses>, kRouteKindCount> requests_;
  std::array<Counter, kRouteKindCount> bytesSent_;
  std::array<Histogram, kRouteKindCount> durations_;
  std::array<Counter, kListAnswerCount> listAnswers_;
  Counter listBodyBytes_;
  Counter peersRefused_;
  Counter handshakesFailed_;
  Counter configurationReads_;
  Counter configurationFailures_;
  std::array<Counter, 2> sourceWaits_;  // leased, gave up
  Counter sourceWaitMicros_;
  std::array<Counter, kStreamRefusalCount> streamsRefused_;
  Counter spoolOverflows_;
  std::array<Counter, kRouteKindCount> answersCut_;
  std::array<Counter, kClosedCount> connectionsClosed_;
  mutable Mutex poolMutex_;
  std::function<PoolCounts()> poolCounts_ GUARDED_BY(poolMutex_);
  std::function<LimitCounts()> limitCounts_ GUARDED_BY(poolMutex_);
};

ServerMetrics& serverMetrics();

}  // namespace repl::server
