// The streamed list route's reading of a list: in one read-only
// repeatable-read transaction on a pooled connection, a first statement
// takes the snapshot's position and the database's identity, and a second
// reads the kind's rows (all of them, or those new since a position) through
// a cursor, a few thousand at a time; each part is encoded, coded
// (zstd, gzip or as it is) and handed to the network as it is made, so that
// neither the rows nor the answer are ever held whole.
// The answer begins (its head goes out) only with its first piece of body,
// so a list that fails early is answered as a whole failure; one that fails
// later breaks off. A position that can't be answered is refused before
// anything is read. An incremental list asked with its pushed items (see
// pushed_items.h) whose rows all came in the cursor's first part begins with
// them: the items' array, then the list's, each whole.
// Stateless; the lease and the stream are the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/kind.h"
#include "server/connection_pool.h"
#include "server/content_coding.h"
#include "server/item_path.h"
#include "server/list_position.h"
#include "server/streamed_answer.h"

namespace repl::server {

struct ListReading {
  enum class Outcome {
    kSent,     // the answer went to the stream whole (the caller ends it)
    kRefused,  // the position was refused, for `refusal`; nothing was sent
    kGone,     // the connection went away while the answer was written
  };
  Outcome outcome = Outcome::kSent;
  std::string refusal;
};

struct ListRequest {
  Kind kind = Kind::kWiki;
  std::optional<ListPosition> since;  // nothing: the full list
  ContentCoding coding = ContentCoding::kIdentity;
  bool headOnly = false;  // HEAD: the head alone, no rows read
  // The reader of item paths, when the request asks for the items of an
  // incremental list's records with it.
  const ItemPathReader* pushedItems = nullptr;
};

// A failure is reported and raised (db.Query, rows.Scan, json.buildJSON);
// stream.begun() then tells whether the answer had begun.
ListReading streamListOrRaise(ConnectionPool::Lease& db, const ListRequest& request,
                              StreamedAnswer& stream);

}  // namespace repl::server
