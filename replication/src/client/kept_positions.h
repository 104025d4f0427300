// The positions of the extension's incremental lists kept across restarts:
// after a pass that succeeded, the client writes them to a state file in its
// working directory, with what they hold for (the server's address, when
// the last full pass began, and the target's identity and WAL position,
// client/target_identity.h); the positions themselves name the source's
// database. Beside them it keeps what each kind's batch answers took per
// record (client/known_offer.h), so that a restarted client sizes its first
// batches as the last process did; those are a hint only (the batch window
// believes them for a kind's first two batches, client/batch_window.h), read
// back whenever the file is the server's, and a member of them that doesn't
// read is left out without harm to the rest. At its start a client takes them back only when the
// target is provably the one they were written for and holds at least what it held then, so that
// its first pass is incremental; a target restored from an older copy, another database, another
// server address, or a file that is missing, unreadable or of another form means one full pass,
// never a failure, and nothing is reported.
//
// The file is replaced whole (common/file.h), so a crash leaves the last
// state or the one before, and an older state is always safe to resume
// from: an incremental list since an older position holds every row one
// since a later position would (docs/protocol.md, "Positions").
//
// Used by the schedule's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/known_offer.h"
#include "client/list_positions.h"
#include "client/target_identity.h"
#include "common/config.h"
#include "common/status.h"

namespace repl::client {

// The name of the state file, in the client's working directory.
inline constexpr std::string_view kStateFileName = "client-state.json";

// What the state file holds.
struct KeptState {
  std::string serviceAddress;
  ListPositions::Positions positions;
  // When the last full pass that succeeded began, Unix seconds.
  std::optional<std::int64_t> lastFullPass;
  TargetIdentity target;
  KnownOffer::AnswerSizes answerSizes;

  bool operator==(const KeptState&) const = default;
};

// The file's JSON form, and its strict reading: of another version or form,
// or with a position not in the protocol's form, it is no state. (The answer
// sizes alone are read leniently: one that isn't a number of bytes a record
// could take is left out.)
std::string encodeKeptState(const KeptState& state);
StatusOr<KeptState> decodeKeptState(std::string_view text);

class KeptPositions {
 public:
  // The state file at `path`, for the client of `settings`.
  KeptPositions(std::string path, const ServiceConfiguration& settings);

  // Before a pass, until a pass has succeeded or the file was judged: takes
  // the file's positions into `positions` when they hold for the target as
  // it is now, and its answer sizes into `known` when the file is the
  // server's. A target that can't be asked now leaves the question to the
  // next pass (this one reads its lists in full).
  void resume(ListPositions& positions, KnownOffer& known);
  // After a pass that succeeded: writes the positions and the answer sizes
  // of `known`, with the target's identity and WAL position read now,
  // unless they are those last written. A failure to write leaves the file
  // as it was (it is counted in the metrics), and the next success tries
  // again.
  void keep(ListPositions& positions, const KnownOffer& known);

 private:
  const std::string path_;
  const ServiceConfiguration& settings_;
  bool judged_ = false;
  std::optional<KeptState> written_;
};

}  // namespace repl::client
