// The protocol's negotiated extensions as the client learns them: at the start
// of a pass it asks the server's discovery route, and takes an extension only
// from a document that offers it. Anything else (a server that knows no
// extension and answers "ALIVE", a refusal, a failed request, a document of
// another form) means the fourteen routes alone, and is no failure of the
// pass: nothing is reported.
//
// Stateless; thread-safe apart from the transport, which is used for one
// request.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "client/transport.h"
#include "common/config.h"

namespace repl::client {

inline constexpr std::string_view kExtensionsPath = "/repl/v2/extensions";

// What the server offers of batched item requests: how many records one
// request may name, and the bound its body must stay under.
struct BatchItemsOffer {
  std::size_t maxRecords = 0;
  std::size_t maxBodyBytes = 0;
};

// The offer in a discovery answer: status 200 and a JSON object whose
// "protocol" is a number of at least 2 and whose "extensions" array holds
// "batch-items", with "batchItems" giving positive whole "maxRecords" and
// "maxBodyBytes". Unknown members are ignored. Nothing otherwise.
std::optional<BatchItemsOffer> batchItemsOffered(const GetOutcome& discovery);

// Asks the server at the settings' address (when the settings allow the
// extensions at all) and reads its answer as above.
std::optional<BatchItemsOffer> askForBatchItems(Transport& tr,
                                                const ServiceConfiguration& settings);

}  // namespace repl::client
