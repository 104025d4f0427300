/*
 * Keeps the list positions in a JSON file, together with the server address and the identity of
 * the target database they belong to. resume() reads the file and restores the positions if both
 * still fit; keep() writes the file after a pass when something changed. The two share judged_,
 * which ends the attempts to resume once the file has been decided on or a pass has superseded it,
 * and written_, the state last known to be in the file, against which keep() compares.
 */
#include "client/kept_positions.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <utility>

#include "client/client_metrics.h"
#include "common/database.h"
#include "common/file.h"

namespace repl::client {
namespace {

constexpr std::int64_t kStateVersion = 1;

std::int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null both for an absent member and for one of another type. The pointer leads into `object`, so
// callers copy the text before the document goes.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? &value->get_string() : nullptr;
}

// Boost.JSON reads a whole number as int64 where it fits and as uint64 only above that, so a small
// value such as 1 arrives signed and both forms must be accepted.
std::optional<std::uint64_t> unsignedMember(const boost::json::object& object,
                                            std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  return std::nullopt;
}

StatusOr<TargetIdentity> decodeTarget(const boost::json::value* value) {
  if (value == nullptr || !value->is_object()) return Error{"no target"};
  const boost::json::object& target = value->get_object();
  const boost::json::string* system = stringMember(target, "system");
  const boost::json::string* database = stringMember(target, "database");
  const boost::json::string* created = stringMember(target, "created");
  const boost::json::string* wal = stringMember(target, "walPosition");
  const std::optional<std::uint64_t> timeline = unsignedMember(target, "timeline");
  if (!system || !database || !created || !wal || !timeline) return Error{"no target"};
  TargetIdentity identity{std::string(*system), *timeline, std::string(*database),
                          std::string(*created), 0};
  try {
    std::size_t used = 0;
    identity.walPosition = std::stoull(std::string(*wal), &used);
    // std::stoull stops at the first character it can't use: "12x" gives 12 with `used` at 2, and
    // the comparison with the length 3 refuses it. Text without a number, or one beyond 64 bits,
    // throws and ends in the handler below.
    if (used != wal->size()) return Error{"the WAL position doesn't read"};
  } catch (const std::exception&) {
    return Error{"the WAL position doesn't read"};
  }
  return identity;
}

// What a record's answer may take, in bytes: anything outside is no size.
constexpr double kFewestBytesPerRecord = 1;
// 1 << 30 is 1073741824 bytes, or 1 GiB; both bounds are themselves accepted.
constexpr double kMostBytesPerRecord = double{1 << 30};

// Lenient where the positions are strict: a size that is missing, no number or out of bounds is
// left unset for its kind alone, and the rest of the state still counts.
KnownOffer::AnswerSizes decodeAnswerSizes(const boost::json::value* value) {
  KnownOffer::AnswerSizes sizes;
  if (value == nullptr || !value->is_object()) return sizes;
  for (Kind kind : kKinds) {
    const boost::json::value* size = value->get_object().if_contains(kindInfo(kind).table);
    if (size == nullptr) continue;
    double bytes = 0;
    if (size->is_double()) {
      bytes = size->get_double();
    } else if (size->is_int64()) {
      bytes = static_cast<double>(size->get_int64());
    } else if (size->is_uint64()) {
      bytes = static_cast<double>(size->get_uint64());
    } else {
      continue;
    }
    if (bytes >= kFewestBytesPerRecord && bytes <= kMostBytesPerRecord) sizes[kind] = bytes;
  }
  return sizes;
}

}  // namespace

std::string encodeKeptState(const KeptState& state) {
  boost::json::object positions;
  for (Kind kind : kKinds) {
    if (state.positions[kind]) positions[kindInfo(kind).table] = *state.positions[kind];
  }
  // The WAL position goes out as decimal text, the form decodeTarget reads back; the timeline
  // stays a number.
  boost::json::object target{{"system", state.target.system},
                             {"timeline", state.target.timeline},
                             {"database", state.target.database},
                             {"created", state.target.created},
                             {"walPosition", std::to_string(state.target.walPosition)}};
  boost::json::object document{{"version", kStateVersion},
                               {"serviceAddress", state.serviceAddress},
                               {"positions", std::move(positions)},
                               {"target", std::move(target)}};
  // Left out when unknown, as are the sizes below; decodeKeptState takes the absence as "not
  // known" and not as an error.
  if (state.lastFullPass) document["lastFullPass"] = *state.lastFullPass;
  boost::json::object sizes;
  for (Kind kind : kKinds) {
    if (state.answerSizes[kind]) sizes[kindInfo(kind).table] = *state.answerSizes[kind];
  }
  if (!sizes.empty()) document["answerSizes"] = std::move(sizes);
  return boost::json::serialize(document) + "\n";
}

StatusOr<KeptState> decodeKeptState(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  if (ec || !document.is_object()) return Error{"not a JSON object"};
  const boost::json::object& state = document.get_object();
  const boost::json::value* version = state.if_contains("version");
  // Checked before the other members, so that a document of another layout is refused as a whole
  // and never read by the rules of this one.
  if (version == nullptr || !version->is_int64() || version->get_int64() != kStateVersion) {
    return Error{"another version"};
  }
  KeptState kept;
  const boost::json::string* address = stringMember(state, "serviceAddress");
  if (address == nullptr) return Error{"no server address"};
  kept.serviceAddress = std::string(*address);
  if (const boost::json::value* last = state.if_contains("lastFullPass")) {
    if (!last->is_int64()) return Error{"the last full pass doesn't read"};
    kept.lastFullPass = last->get_int64();
  }
  const boost::json::value* positions = state.if_contains("positions");
  if (positions == nullptr || !positions->is_object()) return Error{"no positions"};
  for (Kind kind : kKinds) {
    const boost::json::value* position = positions->get_object().if_contains(kindInfo(kind).table);
    if (position == nullptr) continue;
    // One malformed position refuses the whole state, whereas a kind without a position is merely
    // skipped and starts with none.
    if (!position->is_string() || !positionForm(position->get_string())) {
      return Error{"a position not in the protocol's form"};
    }
    kept.positions[kind] = std::string(position->get_string());
  }
  StatusOr<TargetIdentity> target = decodeTarget(state.if_contains("target"));
  if (!target) return target.error();
  kept.target = std::move(target).value();
  kept.answerSizes = decodeAnswerSizes(state.if_contains("answerSizes"));
  return kept;
}

KeptPositions::KeptPositions(std::string path, const ServiceConfiguration& settings)
    : path_(std::move(path)), settings_(settings) {}

// Restores at most once. Each way out sets judged_ except the one where the target's identity
// can't be read: that leaves the question open, and the next call reads the file and asks the
// database again.
void KeptPositions::resume(ListPositions& positions, KnownOffer& known) {
  if (judged_) return;
  StatusOr<std::string> text = readWholeFile(path_);
  if (!text) {
    judged_ = true;  // no file (or none that can be read): a full pass
    return;
  }
  StatusOr<KeptState> kept = decodeKeptState(text.value());
  // With another server address the answer sizes are dropped too, since they were measured on that
  // server's answers.
  if (!kept || kept->serviceAddress != settings_.ServiceAddress) {
    judged_ = true;
    clientMetrics().keptState(ClientMetrics::KeptStateEvent::kDiscarded);
    return;
  }
  // What the server's answers took holds whatever the target is.
  known.measured(kept->answerSizes);
  Database target(settings_);
  StatusOr<TargetIdentity> now = readTargetIdentity(target);
  if (!now) return;  // asked again before the next pass
  judged_ = true;
  if (!sameTargetNotOlder(kept->target, now.value())) {
    clientMetrics().keptState(ClientMetrics::KeptStateEvent::kDiscarded);
    return;
  }
  std::optional<std::chrono::nanoseconds> sinceLastFull;
  // A kept time ahead of the clock, as after the clock was set back, gives no age at all rather
  // than a negative one. Kept at 1000 and read at 1600, the age is 600 seconds.
  if (kept->lastFullPass && *kept->lastFullPass <= unixSecondsNow()) {
    sinceLastFull = std::chrono::seconds(unixSecondsNow() - *kept->lastFullPass);
  }
  positions.restore(kept->positions, sinceLastFull);
  // Moves the state away, so it has to come after restore() has used its positions. From here
  // keep() can tell that the file already holds them.
  written_ = std::move(kept).value();
  clientMetrics().keptState(ClientMetrics::KeptStateEvent::kResumed);
}

void KeptPositions::keep(ListPositions& positions, const KnownOffer& known) {
  judged_ = true;  // what a pass read supersedes anything kept before it
  KeptState state;
  state.serviceAddress = settings_.ServiceAddress;
  state.positions = positions.positions();
  state.answerSizes = known.answerSizes();
  if (const std::optional<std::chrono::nanoseconds> since = positions.sinceLastFull()) {
    // Turns an age into a time of day that still means something to a later process: at 5000 with
    // an age of 90.7 seconds, the fraction is cut off and 4910 is stored.
    state.lastFullPass =
        unixSecondsNow() - std::chrono::duration_cast<std::chrono::seconds>(*since).count();
  }
  bool anyPosition = false;
  for (Kind kind : kKinds) anyPosition = anyPosition || state.positions[kind].has_value();
  if (!anyPosition) return;  // nothing an incremental list could start from
  // (The last full pass's time, read back through two clocks, may differ
  // by a second.)
  if (written_ && written_->serviceAddress == state.serviceAddress &&
      written_->positions == state.positions && written_->answerSizes == state.answerSizes &&
      written_->lastFullPass.has_value() == state.lastFullPass.has_value() &&
      (!state.lastFullPass || std::abs(*written_->lastFullPass - *state.lastFullPass) <= 2)) {
    // Spares an unchanged pass both the query for the target's identity and the write.
    return;
  }
  // The WAL position is read after the pass committed, so it is at least
  // that of every row the positions stand for.
  Database target(settings_);
  StatusOr<TargetIdentity> identity = readTargetIdentity(target);
  // The earlier file and written_ stay as they were, so the next keep() finds the same difference
  // and tries again.
  if (!identity) {
    clientMetrics().keptState(ClientMetrics::KeptStateEvent::kWriteFailed);
    return;
  }
  state.target = std::move(identity).value();
  if (!replaceWholeFile(path_, encodeKeptState(state)).ok()) {
    clientMetrics().keptState(ClientMetrics::KeptStateEvent::kWriteFailed);
    return;
  }
  // Set only once the file has been replaced. After a failed write it must go on describing the
  // earlier state, or the next keep() would take the new one as already stored and skip it.
  written_ = std::move(state);
  clientMetrics().keptState(ClientMetrics::KeptStateEvent::kWritten);
}

}  // namespace repl::client
