// The server's answer about its extensions, kept from one pass to the next so
// that a pass asks for its lists at once, without a discovery request before
// them: a pass with nothing new then costs one round trip. It is kept until
// it fails or the server's identity changes, and the next pass asks again:
// - a pass failed (the server may have gone, or restarted as another);
// - an extension route answered as a server without the extension would
//   (a list answer with no position, a batch refused as a whole);
// - a position was refused (409), or the positions a pass read name another
//   source database than those the offer was kept with (the identity part of
//   a position: cluster, timeline, database, its row).
// A pass that finds the offer failing mid-way falls back where it finds it
// (client/list_prefetch.h, client/item_fetcher.h), so its reports are those
// a pass that had asked would make.
//
// It also keeps what each kind's batch answers took per record, so that a
// later pass sizes its batches at once (client/batch_window.h); that holds
// whatever becomes of the offer.
//
// Used by the schedule's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/extensions.h"
#include "client/list_positions.h"

namespace repl::client {

// The identity part of a position ("v1.<system>.<timeline>.<database>.
// <created>"); empty for a text of another form.
std::string_view positionIdentity(std::string_view position);

class KnownOffer {
 public:
  // The offer a pass may use without asking; nothing: ask.
  const std::optional<ExtensionsOffer>& offer() const { return offer_; }

  // What a pass learned or found: the offer it used (asked for or kept),
  // whether it found the offer failing, and the positions it read.
  void afterPass(std::optional<ExtensionsOffer> used, bool failed,
                 const ListPositions::Positions& read);
  void forget();

  // Per kind, what its batch answers took per record when last fetched.
  using AnswerSizes = PerKind<std::optional<double>>;
  const AnswerSizes& answerSizes() const { return answerSizes_; }
  // What a pass measured (a kind it fetched nothing of keeps what it had).
  void measured(const AnswerSizes& sizes);

 private:
  std::optional<ExtensionsOffer> offer_;
  std::string identity_;  // of the positions read under it
  AnswerSizes answerSizes_;
};

}  // namespace repl::client
