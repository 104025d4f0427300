// The inserts of a pass held back and sent to the target together, with the
// pass's reports that come after the first of them.
//
// The pass hands over its reports and inserts in list order. Inserts are held
// until flush (or until the batch reaches its bound) and then sent in one
// transaction and one round trip; once that commits, the held reports go out
// in their order. If the batch fails anywhere, none of it is committed, and it
// is run again one insert at a time with the reports between them, exactly as
// a pass that inserts each record alone: the records before a refused one are
// committed, the refused one fails the pass with that insert's own error
// ("execInsert: ..."), and nothing after it is inserted or reported. When the
// batch failed because the connection was lost, the first insert of the batch
// is the one that met the loss, as it would have alone.
//
// So that the target, the reports and the pass's failure stay what handling
// each record alone gives, the pass flushes before anything reads the target
// (every lookup), before a failure of the pass is raised, and at the end of
// each kind. A batch committed by the target but lost with the client (the
// process dies before COMMIT is answered, or before it is sent) costs nothing
// but time: the next pass finds those records missing and fetches them again.
//
// Used by the pass's thread only, like the store and the log it writes to.
// What is still held when it is destroyed is dropped unsent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/store.h"
#include "common/database.h"
#include "common/records.h"
#include "common/syslog.h"

namespace repl::client {

class InsertBatch {
 public:
  struct Bounds {
    std::size_t inserts = 256;
    std::size_t parameterBytes = 4 << 20;
  };

  InsertBatch(PassStore& store, SyslogWriter& log, Bounds bounds);
  InsertBatch(PassStore& store, SyslogWriter& log) : InsertBatch(store, log, Bounds{}) {}
  InsertBatch(const InsertBatch&) = delete;
  InsertBatch& operator=(const InsertBatch&) = delete;

  // A report of the pass: sent at once while no insert is held, else held
  // behind the inserts before it.
  void report(Severity severity, std::string message);

  // Holds the record's insert, and flushes once the batch reaches its bounds.
  // A record that can't be bound to its insert fails as saveItem fails it,
  // after the batch before it has been flushed.
  void insert(const AnyRecord& record);

  // Sends what is held (see above). Raises the failure that inserting the
  // held records one at a time raises; the batch is empty afterwards either
  // way.
  void flush();

  bool empty() const { return inserts_.empty(); }
  // When the oldest held insert was handed over (only while not empty).
  std::chrono::steady_clock::time_point heldSince() const { return heldSince_; }

 private:
  struct HeldReport {
    Severity severity;
    std::string message;
    std::size_t insertsBefore;  // held inserts that come before it
  };

  PassStore& store_;
  SyslogWriter& log_;
  Bounds bounds_;
  std::vector<BoundStatement> inserts_;
  std::vector<HeldReport> reports_;
  std::size_t parameterBytes_ = 0;
  std::chrono::steady_clock::time_point heldSince_;
};

}  // namespace repl::client
