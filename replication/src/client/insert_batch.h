// The inserts of a pass held back and sent to the target together, with the
// pass's reports that come after the first of them.
//
// The pass hands over its reports and inserts in list order. Inserts are held
// until the batch reaches its bound (or the pass sends or flushes it) and then
// handed to a thread of the batch's own (client/job_thread.h), which sends
// them in one transaction on the pass's target connection and reads the
// outcome: as one binary COPY of their rows where every record of the batch
// has one (client/copy_rows.h), else as the inserts themselves in one round
// trip. The pass works on while the rows are built, sent and taken, and the
// outcome is waited for before the next batch is sent or anything else uses
// the connection. Once a batch commits,
// the reports held behind it go out in their order. If a batch fails
// anywhere, none of it is committed, and it is run again one insert at a time
// with the reports between them, exactly as a pass that inserts each record
// alone: the records before a refused one are committed, the refused one
// fails the pass with that insert's own error ("execInsert: ..."), and nothing
// after it (in that batch or held since) is inserted or reported. When the
// batch failed because the connection was lost, the first insert of the batch
// is the one that met the loss, as it would have alone.
//
// So that the target, the reports and the pass's failure stay what handling
// each record alone gives, the pass flushes (sends, and waits for every
// outcome) before anything reads the target on its connection (every
// lookup), before a failure of the pass is raised, and at the end of each
// kind. A batch committed by the target but lost with the client (the process
// dies before COMMIT is answered, or before it is sent) costs nothing but
// time: the next pass finds those records missing and fetches them again.
//
// Used by the pass's thread only, like the store and the log it writes to
// (the batch's thread uses the store only while a batch is under way).
// What is still held when it is destroyed is dropped unsent; the outcome of
// a batch sent and not flushed is waited for and dropped, its reports unsent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/copy_rows.h"
#include "client/fetched_record.h"
#include "client/job_thread.h"
#include "client/store.h"
#include "common/database.h"
#include "common/kind.h"
#include "common/syslog.h"

namespace repl::client {

class InsertBatch {
 public:
  struct Bounds {
    std::size_t inserts = 256;
    std::size_t parameterBytes = 4 << 20;
    // Whether a batch may go as a COPY of its rows.
    bool copy = true;
  };

  InsertBatch(PassStore& store, ReportWriter& log, Bounds bounds);
  InsertBatch(PassStore& store, ReportWriter& log) : InsertBatch(store, log, Bounds{}) {}
  InsertBatch(const InsertBatch&) = delete;
  InsertBatch& operator=(const InsertBatch&) = delete;

  // A report of the pass: sent at once while no insert is held, else held
  // behind the inserts before it.
  void report(Severity severity, std::string message);

  // Holds the record's insert, and sends the batch once it reaches its
  // bounds. A record that can't be bound to its insert fails as saveItem
  // fails it, after the batch before it has been flushed.
  void insert(const AnyRecord& record);
  // The same with a fetched record's bytes member, whose bytes (when it has
  // them) move into the insert.
  void insert(FetchedRecord record);

  // Sends what is held without waiting for its outcome, after reading the
  // outcome of the batch sent before (which raises the failure that
  // inserting its records one at a time raises).
  void send();
  // Sends what is held and reads every outcome: afterwards everything handed
  // over is committed and reported, or the failure that inserting the records
  // one at a time raises has been raised. Nothing is held afterwards either
  // way.
  void flush();

  bool empty() const { return held_.inserts.empty(); }
  // When the oldest held insert was handed over (only while not empty).
  std::chrono::steady_clock::time_point heldSince() const { return heldSince_; }

  ~InsertBatch();

 private:
  struct Batch {
    std::vector<BoundStatement> inserts;
    std::vector<Kind> kinds;  // of each insert, for the metrics
    std::vector<Report> reports;
    std::vector<std::size_t> insertsBefore;  // of each report: its batch's inserts before it
    bool copied = false;                     // sent as a COPY of its rows
  };

  // Reads the outcome of the batch under way, if any, and settles it.
  void settle();
  // What a batch's outcome leaves: its reports sent after a commit, else the
  // one-at-a-time run of it.
  void conclude(Batch& batch, const Status& failed);
  // Sends the batch's reports that come before insert `insert` (from `next`
  // on), handed to the log as one group.
  void sendReportsBefore(const Batch& batch, std::size_t insert, std::size_t& next);
  // On the batch's thread: sends the batch and reads its outcome.
  Status sendAndFinish(Batch& batch);
  // Sends the batch as a COPY of its rows where each insert has one: the
  // outcome of sending; nothing where the batch goes as its inserts.
  std::optional<Status> sendCopy(Batch& batch);

  PassStore& store_;
  ReportWriter& log_;
  Bounds bounds_;
  Batch held_;
  std::size_t parameterBytes_ = 0;
  std::chrono::steady_clock::time_point heldSince_;
  std::optional<Batch> underWay_;  // sent, its outcome not read yet
  // Used by the batch's thread only: each kind's COPY on the target, once
  // asked, and the last COPY's rows, kept for their room.
  PerKind<std::optional<std::optional<CopyRows>>> copyRows_;
  std::string rowsRoom_;
  // Last: it goes first, once the batch under way has run.
  JobThread sender_;
};

}  // namespace repl::client
