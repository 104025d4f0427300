/*
 * Collects the server's counters and duration histograms in one shared object and renders them as
 * metrics text on request. Request handling reports events as they happen, and render() reads the
 * running totals without resetting them. Figures that belong to other components, such as open
 * connections and spooled bytes, aren't stored here: callbacks set at run time supply them during
 * a render, under poolMutex_. Arrays are indexed by route kind, status or outcome, so the code
 * that counts and the code that renders must agree on what each index means.
 */
#include "server/server_metrics.h"

#include <utility>

#include "common/metrics_text.h"
#include "server/request_dispatch.h"

namespace repl::server {
namespace {

using Type = ExpositionWriter::Type;

// Indexed by the numeric value of RouteKind, so the order must follow the enumerators. A label
// missing at the end would still compile and leave an empty string.
constexpr std::array<std::string_view, kRouteKindCount> kRouteLabels = {
    "liveness", "list", "item", "extension", "redirect", "refused"};

// Uses the same index as listAnswers_, so reordering these labels alone would publish counts under
// the wrong name.
constexpr std::array<std::string_view, ServerMetrics::kListAnswerCount> kListAnswerLabels = {
    "full", "incremental", "unchanged", "refused"};

// From a quick item answer (well under a millisecond) to a large list.
constexpr std::array<double, 16> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// Expands to one Histogram for each index, all with the same bounds. The index itself is discarded
// by the comma operator; it only sets how many elements are made. Building the array this way
// needs no default-constructed Histogram.
template <std::size_t... I>
std::array<Histogram, sizeof...(I)> durationHistograms(std::index_sequence<I...>) {
  return {((void)I, Histogram(kDurationBounds))...};
}

// Wall clock time, because the value is published as a Unix timestamp. Durations are measured on
// the steady clock instead, which clock adjustments don't move.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Sorts a dispatched request into the kind its metrics are counted under. A matched route decides
// first, and the prepared response is looked at only when there is no route. Extension is tested
// before list, so an extension route counts as an extension whatever its list flag says.
RouteKind routeKindOf(const Dispatch& dispatch) {
  if (dispatch.route != nullptr) {
    if (dispatch.route->extension != Route::Extension::kNone) return RouteKind::kExtension;
    return dispatch.route->list ? RouteKind::kList : RouteKind::kItem;
  }
  // With neither a route nor a response there is no status to read, so this test must come before
  // the switch.
  if (!dispatch.response) return RouteKind::kRefused;
  // Without a route, the status alone tells the kinds apart: 200 is liveness, 301 is a redirect,
  // and anything else, such as 404, is refused. A new routeless answer with status 200 would
  // therefore be counted as liveness.
  switch (dispatch.response->result()) {
    case boost::beast::http::status::ok:
      return RouteKind::kLiveness;
    case boost::beast::http::status::moved_permanently:
      return RouteKind::kRedirect;
    default:
      return RouteKind::kRefused;
  }
}

ServerMetrics::ServerMetrics()
    : startTime_(unixNow()),
      durations_(durationHistograms(std::make_index_sequence<kRouteKindCount>())) {}

// Call it once the answer is written, because the duration runs from request.read to the moment of
// this call. One call updates the request count, the bytes and the histogram of the same route.
void ServerMetrics::requestAnswered(const MeteredRequest& request, unsigned status,
                                    std::size_t bytes) {
  const auto route = static_cast<std::size_t>(request.route);
  // Statuses below 100 or past the table share slot 0, which keeps the index in bounds. A status
  // of 99, for example, is rendered with the label "0".
  requests_[route][status < kStatuses && status >= 100 ? status : 0].add();
  bytesSent_[route].add(bytes);
  durations_[route].observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - request.read).count());
}

// A failed read adds to both counters, so failures are a part of the reads and not a separate
// count beside them.
void ServerMetrics::configurationRead(bool ok) {
  configurationReads_.add();
  if (!ok) configurationFailures_.add();
}

// The callback runs inside render() with poolMutex_ held, so it should not call back into render()
// or these setters, which take the same mutex. For the same reason, once this returns the previous
// callback is no longer running and won't be called again. Setting an empty function drops the
// pool's figures from the output.
void ServerMetrics::setPoolCounts(std::function<PoolCounts()> counts) {
  MutexLock lock(poolMutex_);
  poolCounts_ = std::move(counts);
}

// Shares poolMutex_ with the pool callback, and the same rules hold for what it may call and when
// it can be replaced.
void ServerMetrics::setLimitCounts(std::function<LimitCounts()> counts) {
  MutexLock lock(poolMutex_);
  limitCounts_ = std::move(counts);
}

// Slot 0 counts waits that ended with a connection and slot 1 those that gave up; render() relies
// on this order. Time is added for both outcomes, as whole microseconds because the counter holds
// integers: 0.25 seconds adds 250000, and any fraction of a microsecond is dropped. The seconds
// must not be negative.
void ServerMetrics::sourceConnectionWaited(bool leased, double seconds) {
  sourceWaits_[leased ? 0 : 1].add();
  sourceWaitMicros_.add(static_cast<std::uint64_t>(seconds * 1e6));
}

// Counters are read one after another with no lock over the whole, so figures in one text may come
// from slightly different moments.
std::string ServerMetrics::render() const {
  ExpositionWriter out;
  out.family("replication_server_requests_total", Type::kCounter,
             "Requests answered, by route kind and status.");
  for (std::size_t route = 0; route < kRouteKindCount; ++route) {
    for (std::size_t status = 0; status < kStatuses; ++status) {
      const std::uint64_t n = requests_[route][status].value();
      // Leaves out pairs of route and status that never occurred, which would otherwise fill the
      // text with zeros. A series therefore first appears with its first request.
      if (n == 0) continue;
      const std::string code = std::to_string(status);
      out.sample("replication_server_requests_total",
                 {{"route", kRouteLabels[route]}, {"status", code}}, n);
    }
  }
  out.family("replication_server_request_duration_seconds", Type::kHistogram,
             "Time from a request read to its answer written, by route kind.");
  for (std::size_t route = 0; route < kRouteKindCount; ++route) {
    out.histogram("replication_server_request_duration_seconds", {{"route", kRouteLabels[route]}},
                  durations_[route].snapshot());
  }
  out.family("replication_server_sent_bytes_total", Type::kCounter,
             "Bytes of answers written (headers and bodies, before TLS), by route kind.");
  for (std::size_t route = 0; route < kRouteKindCount; ++route) {
    out.sample("replication_server_sent_bytes_total", {{"route", kRouteLabels[route]}},
               bytesSent_[route].value());
  }
  out.family("replication_server_list_answers_total", Type::kCounter,
             "Answers of the streamed list routes, by what they answered.");
  for (std::size_t answer = 0; answer < ServerMetrics::kListAnswerCount; ++answer) {
    out.sample("replication_server_list_answers_total", {{"answer", kListAnswerLabels[answer]}},
               listAnswers_[answer].value());
  }
  out.family("replication_server_list_body_sent_bytes_total", Type::kCounter,
             "Bytes of the streamed list routes' bodies written, as coded (compressed).");
  out.sample("replication_server_list_body_sent_bytes_total", {}, listBodyBytes_.value());
  out.family("replication_server_peers_refused_total", Type::kCounter,
             "Requests refused because the peer's certificates name no listed peer (403).");
  out.sample("replication_server_peers_refused_total", {}, peersRefused_.value());
  out.family("replication_server_tls_handshakes_failed_total", Type::kCounter,
             "TLS handshakes that failed (no certificate, another authority, a broken client).");
  out.sample("replication_server_tls_handshakes_failed_total", {}, handshakesFailed_.value());
  out.family("replication_server_configuration_reads_total", Type::kCounter,
             "Times server.json was read and decoded for a request (unchanged, it is not).");
  out.sample("replication_server_configuration_reads_total", {}, configurationReads_.value());
  out.family("replication_server_configuration_read_failures_total", Type::kCounter,
             "Reads of server.json that failed (unreadable or invalid; the request answered 500).");
  out.sample("replication_server_configuration_read_failures_total", {},
             configurationFailures_.value());
  {
    // The block ends the lock right after the pool's figures. Until a callback is set, these
    // families are left out altogether rather than shown as zero.
    MutexLock lock(poolMutex_);
    if (poolCounts_) {
      const PoolCounts pool = poolCounts_();
      out.family("replication_server_source_connections", Type::kGauge,
                 "Connections to the source database open now, by state.");
      out.sample("replication_server_source_connections", {{"state", "idle"}},
                 static_cast<double>(pool.idle));
      // Leased connections are the open ones that aren't idle: 10 open and 4 idle give 6. Should
      // the counts disagree, say 3 open and 4 idle, the gauge shows 0 instead of a difference
      // below zero.
      out.sample("replication_server_source_connections", {{"state", "leased"}},
                 static_cast<double>(pool.open >= pool.idle ? pool.open - pool.idle : 0));
      out.family("replication_server_source_connections_made_total", Type::kCounter,
                 "Connections to the source database made since start.");
      out.sample("replication_server_source_connections_made_total", {}, pool.made);
    }
  }
  out.family("replication_server_source_connection_waits_total", Type::kCounter,
             "Requests that found every source connection in use and waited, by outcome.");
  out.sample("replication_server_source_connection_waits_total", {{"outcome", "leased"}},
             sourceWaits_[0].value());
  out.sample("replication_server_source_connection_waits_total", {{"outcome", "gave_up"}},
             sourceWaits_[1].value());
  out.family("replication_server_source_connection_wait_seconds_total", Type::kCounter,
             "Time requests waited for a source connection.");
  // Turns the stored microseconds back into seconds, so 1250000 is written as 1.25.
  out.sample("replication_server_source_connection_wait_seconds_total", {},
             static_cast<double>(sourceWaitMicros_.value()) / 1e6);
  {
    // Locked again for the second callback, so the setters aren't held up while the families in
    // between are written.
    MutexLock lock(poolMutex_);
    if (limitCounts_) {
      const LimitCounts now = limitCounts_();
      out.family("replication_server_streams", Type::kGauge,
                 "Streamed lists running now, reading or sending their spool.");
      out.sample("replication_server_streams", {}, static_cast<double>(now.streams));
      out.family("replication_server_spool_bytes", Type::kGauge,
                 "Bytes of streamed lists spooled and not yet sent, by place.");
      out.sample("replication_server_spool_bytes", {{"place", "memory"}},
                 static_cast<double>(now.spoolMemory));
      out.sample("replication_server_spool_bytes", {{"place", "file"}},
                 static_cast<double>(now.spoolFiles));
      out.family("replication_server_connections", Type::kGauge,
                 "Client connections open past their TLS handshake.");
      out.sample("replication_server_connections", {}, static_cast<double>(now.connections));
    }
  }
  out.family("replication_server_streams_refused_total", Type::kCounter,
             "Streamed lists refused (503), by the bound that was reached.");
  // Slot 0 is published as "streams" and slot 1 as "spool"; code that adds to streamsRefused_ must
  // keep to that order.
  out.sample("replication_server_streams_refused_total", {{"reason", "streams"}},
             streamsRefused_[0].value());
  out.sample("replication_server_streams_refused_total", {{"reason", "spool"}},
             streamsRefused_[1].value());
  out.family("replication_server_spool_overflows_total", Type::kCounter,
             "Streamed lists broken off because their spool reached its bound or the total.");
  out.sample("replication_server_spool_overflows_total", {}, spoolOverflows_.value());
  out.family("replication_server_answers_cut_total", Type::kCounter,
             "Answers whose connection was closed because the client didn't take them in time.");
  // Writes every route kind even at zero, unlike the request totals above.
  for (std::size_t route = 0; route < kRouteKindCount; ++route) {
    out.sample("replication_server_answers_cut_total", {{"route", kRouteLabels[route]}},
               answersCut_[route].value());
  }
  out.family("replication_server_connections_closed_total", Type::kCounter,
             "Connections closed between requests: idle past the limit, or past the cap.");
  // Here too the slots are fixed: 0 for idle, 1 for the cap.
  out.sample("replication_server_connections_closed_total", {{"reason", "idle"}},
             connectionsClosed_[0].value());
  out.sample("replication_server_connections_closed_total", {{"reason", "cap"}},
             connectionsClosed_[1].value());
  out.family("process_start_time_seconds", Type::kGauge,
             "Start time of the process since the Unix epoch, in seconds.");
  out.sample("process_start_time_seconds", {}, startTime_);
  return out.text();
}

// The object is built on the first call, which is also when its start time is taken. The language
// makes that initialization safe when several threads arrive at once, and later calls return the
// same object.
ServerMetrics& serverMetrics() {
  static ServerMetrics metrics;
  return metrics;
}

}  // namespace repl::server
