/*
 * Decides after each pass whether its offer may be used again without asking. Forgetting the offer
 * drops the identity with it, so the next offer is kept with whatever source its pass read, while
 * the answer sizes stay.
 */
#include "client/known_offer.h"

#include <utility>

namespace repl::client {

std::string_view positionIdentity(std::string_view position) {
  std::size_t from = 0;
  for (int field = 0; field < 5; ++field) {
    const std::size_t dot = position.find('.', from);
    if (dot == std::string_view::npos) return {};
    from = dot + 1;
  }
  // Cuts before the fifth dot: "v1.7001.1.16384.731.9.9.0.42" gives "v1.7001.1.16384.731".
  return position.substr(0, from - 1);
}

void KnownOffer::afterPass(std::optional<ExtensionsOffer> used, bool failed,
                           const ListPositions::Positions& read) {
  if (failed || !used) {
    forget();
    return;
  }
  std::string identity;
  for (Kind kind : kKinds) {
    if (!read[kind]) continue;
    const std::string_view of = positionIdentity(*read[kind]);
    if (!identity.empty() && of != identity) {
      forget();  // lists of more than one source in a pass
      return;
    }
    identity = std::string(of);
  }
  if (offer_ && !identity.empty() && !identity_.empty() && identity != identity_) {
    forget();
    return;
  }
  offer_ = std::move(used);
  // A pass that read no positions leaves the earlier identity standing, so a later change of
  // source is still noticed.
  if (!identity.empty()) identity_ = std::move(identity);
}

void KnownOffer::measured(const AnswerSizes& sizes) {
  for (Kind kind : kKinds) {
    if (sizes[kind]) answerSizes_[kind] = sizes[kind];
  }
}

void KnownOffer::forget() {
  offer_.reset();
  identity_.clear();
}

}  // namespace repl::client
