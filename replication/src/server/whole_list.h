// The base list route's reading of a list: the kind's rows, read through a
// cursor a part at a time (see ListCursor), each part encoded into the
// answer's body as it arrives, so that the body, not the rows, holds the
// list, and the body goes to its spool file once it is large (see
// AnswerBody). The answer is still sent only once it is whole, with its
// length, so a list that fails anywhere is answered as a whole failure; and
// it fails as a list whose rows had all arrived before the first was read
// would: a statement's failure anywhere wins over an unreadable row before
// it, which wins over an encoder's error.
// Stateless; the lease and the body are the caller's.
#pragma once

#include "common/kind.h"
#include "server/answer_body.h"
#include "server/connection_pool.h"

namespace repl::server {

// A failure is reported and raised (db.Query, rows.Scan, json.buildJSON);
// the body is then of no use.
void writeWholeListOrRaise(ConnectionPool::Lease& db, Kind kind, AnswerBody& body);

}  // namespace repl::server
