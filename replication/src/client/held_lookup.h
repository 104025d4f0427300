// How the target is asked, ahead of the pass, whether it holds the records
// of a run (all of one kind), chosen once per kind: from the kind's keys
// copied out of the target at once (client/target_keys.h), by one set lookup
// per run (itemsExist) on a lookup connection, or the keys while they serve
// and set lookups after. A run no way answers is left to the pass, which
// asks about it itself, and one record at a time where that fails too.
//
// held() may be called from several threads at once, each with a lookup
// connection of its own; the way's own connection (the keys' copy) must
// outlive it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "client/store.h"
#include "client/target_keys.h"
#include "common/kind.h"

namespace repl::client {

class HeldLookup {
 public:
  virtual ~HeldLookup() = default;
  // Whether the target holds each record of `run`, asked on `connection`
  // where the way asks the database; nothing when it can't say.
  virtual std::optional<std::vector<bool>> held(const std::vector<AnyRecord>& run,
                                                PassStore& connection) = 0;
};

// What the way of a kind is chosen by: whether the list is read whole
// before any of its records is handed out (a base list: every record is
// looked up, so any copy of keys pays), and whether it holds only the rows
// new since a position (short: a few lookups cost less than any copy).
struct ListShape {
  bool readWholeFirst = true;
  bool sincePosition = false;
};

// The way for a list of `shape` of `kind`, its keys (if any) copied on
// `keysConnection`: a base list's keys whatever the table's estimate; a full
// list of the extension's only where the table's estimated keys likely take
// at most `keysBudget` bytes held (a larger table is asked about run by run
// in bounded memory); either with set lookups once a copy outgrows the
// budget; set lookups otherwise and wherever the kind's keys can't be
// compared in memory.
std::unique_ptr<HeldLookup> chooseHeldLookup(Kind kind, ListShape shape, PassStore& keysConnection,
                                             double keysBudget);

}  // namespace repl::client
