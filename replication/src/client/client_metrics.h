// What the client counts for its metrics endpoint: passes by outcome (and,
// for a failed pass, the label of its failure), the last pass's start, end
// and duration, when a pass last succeeded, per record kind the records
// listed, found missing, fetched and inserted, the bytes of answers received,
// whether the protocol's extensions are in use, and of the extension's lists
// the passes by kind (full or incremental), the lists refused and their bytes.
//
// The per-item updates are relaxed atomics, no lock: the pass's threads call
// them as they go. The pass's own start, failure and end take a lock once
// per pass. The metrics endpoint's thread renders it.
//
// One per process (clientMetrics()); it counts whether or not anything
// serves it. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/kind.h"
#include "common/metrics.h"
#include "common/thread_annotations.h"

namespace repl::client {

// The label of a pass's failure: its text before the first ": " ("syncItems
// Get" of `syncItems Get: Get "https://...": ...`), the whole text when it has
// none, at most 64 bytes of it.
std::string failureLabel(std::string_view failureText);

class ClientMetrics {
 public:
  // At most this many failure labels are kept apart; later ones count as "other".
  static constexpr std::size_t kFailureLabels = 32;

  ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // The schedule's Interval, seconds (so that alerts can be written in it).
  void setInterval(std::int64_t seconds) { interval_.set(static_cast<double>(seconds)); }

  // The pass, on the schedule's thread: started, failed (with the text its
  // recovery step reports after "Error: "), ended. A pass that ends without
  // a failure noted succeeded.
  void passStarted();
  void passFailed(std::string_view failureText);
  void passEnded();

  // Per kind: records in the kind's list, records the target lacked,
  // records fetched whole from the server, records inserted into the target
  // (committed).
  void listed(Kind kind, std::uint64_t n) { listed_[kind].add(n); }
  void missing(Kind kind, std::uint64_t n = 1) { missing_[kind].add(n); }
  void fetched(Kind kind, std::uint64_t n = 1) { fetched_[kind].add(n); }
  void inserted(Kind kind, std::uint64_t n = 1) { inserted_[kind].add(n); }

  // Bytes of answer bodies received from the server.
  void bytesReceived(std::size_t n) { bytesReceived_.add(n); }

  // The extension's lists: a pass begun on them, full (every kind's whole
  // list) or incremental; an incremental list refused (409); a list the
  // server had no room for (503), read over its base route; bytes of their
  // answers as they came over the connection (before decompression).
  void listPass(bool full) { (full ? fullListPasses_ : incrementalListPasses_).add(); }
  void listRefused() { listsRefused_.add(); }
  void listBusy() { listsBusy_.add(); }
  void listBytesReceived(std::uint64_t n) { listBytesReceived_.add(n); }

  // The positions kept across restarts (client/kept_positions.h): taken back
  // at start, discarded there (another target, an older one, a file of
  // another form), written after a pass, or not written for a failure.
  enum class KeptStateEvent { kResumed, kDiscarded, kWritten, kWriteFailed };
  void keptState(KeptStateEvent event) { keptState_[static_cast<std::size_t>(event)].add(); }

  // Whether the pass uses the protocol's extensions (the server offers them
  // and client.json doesn't switch them off).
  void setExtensionsInUse(bool inUse) { extensionsInUse_.set(inUse ? 1 : 0); }

  // Everything, in the text exposition format.
  std::string render() const;

 private:
  const double startTime_;
  Gauge interval_;
  PerKind<Counter> listed_, missing_, fetched_, inserted_;
  Counter bytesReceived_;
  Counter fullListPasses_, incrementalListPasses_, listsRefused_, listsBusy_, listBytesReceived_;
  Gauge extensionsInUse_;
  std::array<Counter, 4> keptState_;
  Histogram passDurations_;

  mutable Mutex passMutex_;
  std::optional<std::string> failure_ GUARDED_BY(passMutex_);  // of the pass under way
  std::chrono::steady_clock::time_point passStart_ GUARDED_BY(passMutex_);
  double lastStart_ GUARDED_BY(passMutex_) = 0;
  double lastEnd_ GUARDED_BY(passMutex_) = 0;
  double lastDuration_ GUARDED_BY(passMutex_) = 0;
  double lastSuccess_ GUARDED_BY(passMutex_) = 0;
  bool passUnderWay_ GUARDED_BY(passMutex_) = false;
  std::uint64_t succeeded_ GUARDED_BY(passMutex_) = 0;
  std::map<std::string, std::uint64_t> failed_ GUARDED_BY(passMutex_);  // by label
};

ClientMetrics& clientMetrics();

}  // namespace repl::client
