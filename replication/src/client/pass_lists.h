// The lists of one pass: each kind's list asked for on its base route or,
// where the server offers them, on the extension's (full, or since the
// position the plan names), ahead of the pass (client/list_prefetch.h), and
// handed to the pass as the kind's list source (client/list_source.h). Keeps
// the positions of the extension's lists that were read whole.
//
// Used by the pass's thread. The connections must outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/connection_plan.h"
#include "client/extensions.h"
#include "client/list_positions.h"
#include "client/list_prefetch.h"
#include "client/list_source.h"
#include "common/config.h"
#include "common/kind.h"

namespace repl::client {

// The URL of `path` on the server at the settings' address.
std::string serverUrl(const ServiceConfiguration& settings, std::string_view path);

class PassLists {
 public:
  // How many lists are asked for beyond the kind at hand: the server answers
  // them at once, and the lists of the kinds after the largest are mostly in
  // by its end (the two largest, content fields and activities, are two
  // kinds apart). Each holds its records' texts until its kind is done; a
  // list of the extension holds at most its bound (client/list_stream.h),
  // and a full one is asked for only once the lists before it are in
  // (client/list_prefetch.h), unless the pass lets them go ahead of that
  // (askAhead()). Incremental lists are all asked for at once, each on a
  // connection of its own.
  static constexpr std::size_t kListsAhead = 2;
  // A full list asked for ahead of that (askAhead()) and not taken within
  // this long is given up and asked for again at its turn: a third of the
  // time a server waits, unless its operator set another, on a client that
  // doesn't read (docs/protocol.md, "Answer time").
  static constexpr std::chrono::seconds kGiveUpAhead{20};

  // Starts downloading the first lists, unless they share the transport's
  // own connection (then each is asked for when its kind is taken).
  // With `pushedItems`, the incremental lists are asked with their records'
  // items (client/pushed_items.h).
  PassLists(const ServiceConfiguration& settings, bool extension, const ListPositions::Plan& plan,
            const ConnectionPlan& connections,
            std::optional<PushedItemsOffer> pushedItems = std::nullopt);

  // From now on the full lists are asked for without waiting for those
  // before them, each on a connection of its own, up to `kListsAhead`
  // beyond the kind last taken: for a pass whose kinds so far had nothing
  // missing, which takes each list about as fast as it arrives.
  void askAhead();
  // The list of `kind`; kinds are taken in the order of the pass, each once.
  std::unique_ptr<ListSource> take(Kind kind);

  // Whether the lists are the extension's; the positions of those read whole.
  bool extension() const { return extension_; }
  const ListPositions::Positions& positionsRead() const { return positionsRead_; }
  // Whether the server's answers showed its offer of the extension changed.
  bool offerChanged() const { return prefetch_->offerChanged(); }

 private:
  const bool extension_;
  const ListPositions::Plan plan_;
  ListPositions::Positions positionsRead_;
  bool listsShareTheTransport_ = false;
  std::unique_ptr<ListPrefetch> prefetch_;
};

}  // namespace repl::client
