// The items pushed with an incremental list: for a client that asks
// ("items=pushed" in the list request's query), the item route's answers of
// the list's first records, read in the list's own transaction once its
// rows are read, so that a client missing them needs no second round trip.
// They are read by the batch route's statement and writer, so each is byte
// for byte what the batch route (and the item route) answers for its record.
// Bounded, so that the source's snapshot is held a few milliseconds longer
// at most: the first kPushedMaxRecords records of a list of fewer than
// ListCursor::kFetchRows rows, their answers within kPushedMaxBytes.
// Stateless free functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/kind.h"
#include "server/connection_pool.h"
#include "server/item_path.h"

namespace repl::server {

// Records whose items go with one list, at most: 1,000 new records of a
// kind go in one answer, and their keys in one statement of index lookups.
inline constexpr std::size_t kPushedMaxRecords = 1024;
// The items' text, at most: the size of answer this client aims each batch
// at. Past it the round trip saved is small beside the bytes' own time
// (1 MiB takes 84 ms at 100 Mbit/s), and the server holds the items in
// memory until they go to the list's spool.
inline constexpr std::size_t kPushedMaxBytes = std::size_t{1} << 20;

// Whether a list request's raw query asks for pushed items.
bool asksForPushedItems(std::string_view rawQuery);

struct PushedItems {
  std::string json = "[]";  // "[e1,...,ek]", element i the item of the list's record i
  std::size_t count = 0;    // k
};

// The items of the first records of `listJson` (the whole list's text as the
// list route writes it), read on `db`, whose read-only transaction is open
// and done with its rows: a prefix of the list, ending before the first
// record whose item path the item route would refuse, at most
// kPushedMaxRecords, and only as many as fit in kPushedMaxBytes. Nothing of
// it fails or is reported: a statement, a row or a record that fails leaves
// no items, and the client fetches those records as it would without them,
// meeting and reporting the failure there. A statement given up at the
// bound may end the transaction: it is to be rolled back, not committed.
PushedItems readPushedItems(ConnectionPool::Lease& db, Kind kind, std::string_view listJson,
                            const ItemPathReader& paths);

}  // namespace repl::server
