/*
 * Gathers the client's counters and renders them as one text exposition. A pass calls
 * passStarted(), passFailed() if something went wrong, then passEnded(), which settles its
 * outcome, times and duration under one mutex. The counters for records, bytes and lists bypass
 * that mutex. A rendering therefore shows the pass's own fields as they stood at one moment, while
 * the other values may move on as it is written.
 */
#include "client/client_metrics.h"

#include <chrono>
#include <utility>

#include "common/metrics_text.h"

namespace repl::client {
namespace {

using Type = ExpositionWriter::Type;

constexpr std::size_t kLabelBytes = 64;

// Wall-clock time, for the exported timestamps only; durations are taken from the steady clock.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Without a separator find() gives npos, which substr() takes as the whole text. The cut to 64
// bytes comes last and so bounds both cases.
std::string failureLabel(std::string_view failureText) {
  std::string_view label = failureText.substr(0, failureText.find(": "));
  return std::string(label.substr(0, kLabelBytes));
}

// The histogram's bounds are in seconds, from a tenth of a second to an hour; a pass of 45 s lies
// above the bound 30 and within 60.
ClientMetrics::ClientMetrics()
    : startTime_(unixNow()),
      passDurations_({0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}) {}

// Clears the failure first, so that one noted after the previous pass ended can't count against
// this one. The start is read from both clocks: the steady one for the duration, the wall clock
// for the timestamp.
void ClientMetrics::passStarted() {
  MutexLock lock(passMutex_);
  failure_.reset();
  passUnderWay_ = true;
  passStart_ = std::chrono::steady_clock::now();
  lastStart_ = unixNow();
}

void ClientMetrics::passFailed(std::string_view failureText) {
  MutexLock lock(passMutex_);
  // The first failure of a pass names its outcome; later ones are ignored.
  if (!failure_) failure_ = failureLabel(failureText);
}

void ClientMetrics::passEnded() {
  MutexLock lock(passMutex_);
  lastEnd_ = unixNow();
  // passStart_ is set by passStarted() alone, so the duration means something only when that call
  // came before. A change of the system's time doesn't distort it.
  lastDuration_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart_).count();
  passUnderWay_ = false;
  passDurations_.observe(lastDuration_);
  if (!failure_) {
    ++succeeded_;
    // Takes the same reading as the end, so after a success the two timestamps are equal.
    lastSuccess_ = lastEnd_;
    return;
  }
  // A label already in the map goes on counting even when the map is full. A new one gets an entry
  // only while there are fewer than 32, which bounds the series exported; "other" may then be the
  // 33rd entry.
  auto known = failed_.find(*failure_);
  if (known != failed_.end()) {
    ++known->second;
  } else if (failed_.size() < kFailureLabels) {
    failed_.emplace(std::move(*failure_), 1);
  } else {
    ++failed_["other"];
  }
  // Moving the label out leaves the optional set, with an unspecified text in it, so it is emptied
  // explicitly.
  failure_.reset();
}

std::string ClientMetrics::render() const {
  ExpositionWriter out;
  {
    // Held for the pass's fields only, so that passStarted() and passEnded() don't wait for the
    // rest of the rendering.
    MutexLock lock(passMutex_);
    out.family("replication_client_passes_total", Type::kCounter,
               "Passes ended, by outcome; a failed pass by its failure's label (the report's "
               "text before the first \": \").");
    // Carries an empty failure label so that samples of both outcomes have the same label names.
    // It is written from the start, at 0, while a failed sample appears only once its label has
    // occurred.
    out.sample("replication_client_passes_total", {{"outcome", "succeeded"}, {"failure", ""}},
               succeeded_);
    for (const auto& [label, n] : failed_) {
      out.sample("replication_client_passes_total", {{"outcome", "failed"}, {"failure", label}}, n);
    }
    out.family("replication_client_pass_in_progress", Type::kGauge, "1 while a pass runs, else 0.");
    out.sample("replication_client_pass_in_progress", {}, passUnderWay_ ? 1.0 : 0.0);
    out.family("replication_client_last_pass_start_timestamp_seconds", Type::kGauge,
               "When the last pass started, seconds since the Unix epoch (0: none yet).");
    out.sample("replication_client_last_pass_start_timestamp_seconds", {}, lastStart_);
    out.family("replication_client_last_pass_end_timestamp_seconds", Type::kGauge,
               "When the last pass ended, seconds since the Unix epoch (0: none yet).");
    out.sample("replication_client_last_pass_end_timestamp_seconds", {}, lastEnd_);
    out.family("replication_client_last_pass_duration_seconds", Type::kGauge,
               "How long the last pass that ended took.");
    out.sample("replication_client_last_pass_duration_seconds", {}, lastDuration_);
    out.family("replication_client_last_success_timestamp_seconds", Type::kGauge,
               "When a pass last ended without a failure, seconds since the Unix epoch (0: none "
               "yet): the target holds what the source listed by then.");
    out.sample("replication_client_last_success_timestamp_seconds", {}, lastSuccess_);
  }
  out.family("replication_client_pass_duration_seconds", Type::kHistogram,
             "How long passes took, whatever their outcome.");
  // Read after the lock is released: a pass that ends in between is in the histogram but not yet
  // in the counts above.
  out.histogram("replication_client_pass_duration_seconds", {}, passDurations_.snapshot());
  out.family("replication_client_interval_seconds", Type::kGauge,
             "The Interval of client.json: a pass starts every this many seconds.");
  out.sample("replication_client_interval_seconds", {}, interval_.value());

  // Holds references to the members' counters, so the table must not outlive this call.
  struct PerKindFamily {
    std::string_view name;
    std::string_view help;
    const PerKind<Counter>& counters;
  };
  const PerKindFamily perKind[] = {
      {"replication_client_records_listed_total", "Records in the server's lists, by kind.",
       listed_},
      {"replication_client_records_missing_total", "Listed records the target lacked, by kind.",
       missing_},
      {"replication_client_records_fetched_total",
       "Records fetched whole from the server, by kind.", fetched_},
      {"replication_client_records_inserted_total",
       "Records inserted into the target (committed), by kind.", inserted_},
  };
  // Writes a sample for each kind in kKinds, those at 0 included, so a series exists before its
  // first record.
  for (const PerKindFamily& family : perKind) {
    out.family(family.name, Type::kCounter, family.help);
    for (Kind kind : kKinds) {
      out.sample(family.name, {{"kind", kindInfo(kind).table}}, family.counters[kind].value());
    }
  }
  out.family("replication_client_received_bytes_total", Type::kCounter,
             "Bytes of answer bodies received from the server.");
  out.sample("replication_client_received_bytes_total", {}, bytesReceived_.value());
  out.family("replication_client_list_passes_total", Type::kCounter,
             "Passes begun on the extension's lists: full (every kind's whole list) or "
             "incremental.");
  out.sample("replication_client_list_passes_total", {{"lists", "full"}}, fullListPasses_.value());
  out.sample("replication_client_list_passes_total", {{"lists", "incremental"}},
             incrementalListPasses_.value());
  out.family("replication_client_lists_refused_total", Type::kCounter,
             "Incremental lists whose position the server refused (409), read again in full.");
  out.sample("replication_client_lists_refused_total", {}, listsRefused_.value());
  out.family("replication_client_lists_busy_total", Type::kCounter,
             "Lists the server had no room to stream (503), read over their base route instead.");
  out.sample("replication_client_lists_busy_total", {}, listsBusy_.value());
  out.family("replication_client_list_received_bytes_total", Type::kCounter,
             "Bytes of the extension's list answers as received, before decompression.");
  out.sample("replication_client_list_received_bytes_total", {}, listBytesReceived_.value());
  out.family("replication_client_kept_state_total", Type::kCounter,
             "The positions kept across restarts in the state file: resumed or discarded at "
             "start, written after a pass, or a write that failed.");
  // The names must stand in the order of KeptStateEvent, whose values index keptState_: kWritten
  // is 2 and so counts as "written". A new event needs its name here and a larger array.
  constexpr std::string_view kEvents[] = {"resumed", "discarded", "written", "write_failed"};
  for (std::size_t i = 0; i < keptState_.size(); ++i) {
    out.sample("replication_client_kept_state_total", {{"event", kEvents[i]}},
               keptState_[i].value());
  }
  out.family("replication_client_protocol_extensions_in_use", Type::kGauge,
             "1 while the passes use the protocol's extensions, else 0.");
  out.sample("replication_client_protocol_extensions_in_use", {}, extensionsInUse_.value());
  out.family("process_start_time_seconds", Type::kGauge,
             "Start time of the process since the Unix epoch, in seconds.");
  out.sample("process_start_time_seconds", {}, startTime_);
  return out.text();
}

// The first call builds the instance, once even when threads race to it, and that moment becomes
// startTime_.
ClientMetrics& clientMetrics() {
  static ClientMetrics metrics;
  return metrics;
}

}  // namespace repl::client
