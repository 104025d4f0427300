// The protocol's negotiated extensions as the client learns them (items in
// batches; streamed and incremental lists; items pushed with the latter): at the start of a pass it
// asks the server's discovery route, and takes each extension only from a document that offers it.
// Anything else (a server that knows no extension and answers "ALIVE", a refusal, a failed request,
// a document of another form) means the fourteen routes alone, and is no failure of the pass:
// nothing is reported.
//
// Stateless; thread-safe apart from the transport, which is used for one
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport.h"
#include "common/config.h"

namespace repl::client {

inline constexpr std::string_view kExtensionsPath = "/repl/v2/extensions";

// What the server offers of batched item requests: how many records one
// request may name, and the bound its body must stay under.
struct BatchItemsOffer {
  std::size_t maxRecords = 0;
  std::size_t maxBodyBytes = 0;
  // The content codings the server may send the answers in (its
  // "encodings"); none: the answers come as they are, and none is asked for.
  std::vector<std::string> encodings;
};

// The offer in a discovery answer: status 200 and a JSON object whose
// "protocol" is a number of at least 2 and whose "extensions" array holds
// "batch-items", with "batchItems" giving positive whole "maxRecords" and
// "maxBodyBytes" (and, if it lists them, "encodings"). Unknown members are
// ignored. Nothing otherwise.
std::optional<BatchItemsOffer> batchItemsOffered(const GetOutcome& discovery);

// What the server offers of streamed and incremental lists: the content
// codings it may send them in (in its order of preference; the client asks
// for those it decodes whatever this says).
struct IncrementalListsOffer {
  std::vector<std::string> encodings;
};

// The offer in a discovery answer: as for batched items, status 200 and a
// JSON object whose "protocol" is a number of at least 2, with "extensions"
// holding "incremental-lists" and "incrementalLists" an object. Nothing
// otherwise.
std::optional<IncrementalListsOffer> incrementalListsOffered(const GetOutcome& discovery);

// What the server offers of items pushed with incremental lists: at most
// how many and how many bytes of them go with one list.
struct PushedItemsOffer {
  std::size_t maxRecords = 0;
  std::size_t maxBytes = 0;
};

// The offer in a discovery answer that offers incremental lists: with
// "extensions" holding "pushed-items" too, and "pushedItems" giving positive
// whole "maxRecords" and "maxBytes". Nothing otherwise.
std::optional<PushedItemsOffer> pushedItemsOffered(const GetOutcome& discovery);

// Everything one discovery answer offers.
struct ExtensionsOffer {
  std::optional<BatchItemsOffer> batchItems;
  std::optional<IncrementalListsOffer> incrementalLists;
  std::optional<PushedItemsOffer> pushedItems;
};

// Asks the server at the settings' address (when the settings allow the
// extensions at all) and reads its answer as above.
ExtensionsOffer askForExtensions(Transport& tr, const ServiceConfiguration& settings);

// The server's answer about its extensions at the start of a pass, asked on
// a thread of its own (when the settings allow the extensions at all) so
// that the pass goes on meanwhile. Used by one thread; the transport and the
// settings must outlive it and the transport is the discovery's until the
// answer is in (answered(), or the destructor, waits for it).
class ExtensionsDiscovery {
 public:
  ExtensionsDiscovery(Transport& tr, const ServiceConfiguration& settings);

  // The offer, when it has come within `wait`; nothing otherwise, or when
  // the extensions aren't asked for.
  std::optional<ExtensionsOffer> answeredWithin(std::chrono::milliseconds wait);
  // The offer, once it has come; nothing when the extensions aren't asked for.
  std::optional<ExtensionsOffer> answered();

 private:
  std::future<ExtensionsOffer> answer_;
  std::optional<ExtensionsOffer> offer_;
};

}  // namespace repl::client
