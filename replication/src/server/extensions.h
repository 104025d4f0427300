// The protocol's extensions: what a server that offers them advertises on its
// discovery route ("/repl/v2/extensions"), and the limits of items asked for
// in batches ("/repl/v2/items/<kind>", answered in the codings named with
// them); lists streamed, compressed and incremental ("/repl/v2/lists/<kind>")
// have none but their codings; the items pushed with incremental lists have
// theirs (pushed_items.h). A server
// whose "server.json" says "ProtocolExtensions": false offers none, and every
// path under "/repl/v2/" is then answered as the liveness route.
// Constants and a stateless function; thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace repl::server {

// Records one batch may ask for; more are refused (413).
inline constexpr std::size_t kBatchMaxRecords = 256;
// A batch request's body, at most; a larger one is refused by the HTTP layer
// (413, connection closed). 256 list records of any kind take well under it.
inline constexpr std::size_t kBatchMaxBodyBytes = std::size_t{1} << 20;
// Once a batch's answer holds this much (before any coding), no further element is added: the
// answer then covers the first records only, and the client asks again for
// the rest. Always at least one element.
inline constexpr std::size_t kBatchAnswerBound = std::size_t{16} << 20;

// {"protocol":2,"extensions":["batch-items","incremental-lists","pushed-items"],
//  "batchItems":{...limits...,"encodings":["zstd","gzip"]},
//  "incrementalLists":{"encodings":["zstd","gzip"]},
//  "pushedItems":{"maxRecords":1024,"maxBytes":1048576}}
std::string discoveryDocument();

}  // namespace repl::server
