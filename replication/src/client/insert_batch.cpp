#include "client/insert_batch.h"

#include <utility>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/labels.h"

namespace repl::client {

InsertBatch::InsertBatch(PassStore& store, ReportWriter& log, Bounds bounds)
    : store_(store), log_(log), bounds_(bounds) {}

InsertBatch::~InsertBatch() {
  // The batch under way leaves the connection usable once it has run.
  (void)sender_.wait();
}

void InsertBatch::report(Severity severity, std::string message) {
  if (held_.inserts.empty() && !underWay_) {
    log_.send(severity, message);
  } else {
    held_.reports.push_back(Report{severity, std::move(message)});
    held_.insertsBefore.push_back(held_.inserts.size());
  }
}

void InsertBatch::insert(const AnyRecord& record) { insert(FetchedRecord{record, std::nullopt}); }

void InsertBatch::insert(FetchedRecord fetched) {
  const AnyRecord& record = fetched.record;
  StatusOr<BoundStatement> bound = boundInsert(record, std::move(fetched.bytes));
  if (!bound) {
    flush();
    checkError(bound.status(), labels::kInsert);
  }
  if (held_.inserts.empty()) heldSince_ = std::chrono::steady_clock::now();
  for (const TextParam& param : bound.value().params) parameterBytes_ += param ? param->size() : 0;
  held_.inserts.push_back(std::move(bound).value());
  held_.kinds.push_back(kindOf(record));
  if (held_.inserts.size() >= bounds_.inserts || parameterBytes_ >= bounds_.parameterBytes) send();
}

std::optional<Status> InsertBatch::sendCopy(Batch& batch) {
  const Kind kind = batch.kinds.front();
  std::optional<std::optional<CopyRows>>& copy = copyRows_[kind];
  if (!copy) {
    StatusOr<std::optional<CopyRows>> asked = CopyRows::forKind(kind, store_.database());
    // A connection lost meanwhile is what the batch's first insert meets.
    if (!asked && asked.error().code == ErrorCode::kUnavailable) return asked.status();
    copy = asked ? std::move(asked).value() : std::nullopt;
  }
  if (!copy->has_value()) return std::nullopt;
  for (Kind other : batch.kinds) {
    if (other != kind) return std::nullopt;
  }
  // Room for every value and its length at once (a binary value is never
  // more than 4 bytes longer than its text): the rows never move.
  std::size_t room = 32;
  for (const BoundStatement& insert : batch.inserts) {
    room += 2 + 8 * insert.params.size();
    for (const TextParam& param : insert.params) room += param ? param->size() : 0;
  }
  // The rows are built in the room of the batch before (libpq copies them
  // as they are sent): a batch's rows are mostly past the size malloc maps
  // on its own, and mapping anew costs a page fault per page.
  std::string& rows = rowsRoom_;
  rows.clear();
  rows.reserve(room);
  CopyRows::begin(rows);
  for (const BoundStatement& insert : batch.inserts) {
    if (!(*copy)->append(insert, rows)) return std::nullopt;
  }
  CopyRows::end(rows);
  batch.copied = true;
  return repl::client::sendCopy(**copy, rows, store_);
}

void InsertBatch::send() {
  settle();
  // Taken first: whatever happens below, nothing is sent twice.
  Batch batch = std::move(held_);
  held_ = Batch{};
  parameterBytes_ = 0;
  if (batch.inserts.empty()) return;
  // The batch is the sender's until its outcome is read.
  underWay_ = std::move(batch);
  sender_.start([this, sending = &*underWay_] { return sendAndFinish(*sending); });
}

Status InsertBatch::sendAndFinish(Batch& batch) {
  const std::optional<Status> copied = bounds_.copy ? sendCopy(batch) : std::nullopt;
  if (Status unsent = copied ? *copied : sendAllOrNone(batch.inserts, store_); !unsent.ok()) {
    return unsent;
  }
  return batch.copied ? finishCopy(store_) : finishAllOrNone(store_);
}

void InsertBatch::flush() {
  send();
  settle();
}

void InsertBatch::settle() {
  if (underWay_) {
    const Status outcome = sender_.wait();
    Batch batch = std::move(*underWay_);
    underWay_.reset();
    conclude(batch, outcome);
  }
  // The reports that came after that batch and before anything held since.
  std::size_t next = 0;
  sendReportsBefore(held_, 0, next);
  held_.reports.erase(held_.reports.begin(), held_.reports.begin() + static_cast<long>(next));
  held_.insertsBefore.erase(held_.insertsBefore.begin(),
                            held_.insertsBefore.begin() + static_cast<long>(next));
}

void InsertBatch::sendReportsBefore(const Batch& batch, std::size_t insert, std::size_t& next) {
  const std::size_t first = next;
  while (next < batch.reports.size() && batch.insertsBefore[next] <= insert) ++next;
  if (next > first) log_.sendAll(std::span(batch.reports).subspan(first, next - first));
}

void InsertBatch::conclude(Batch& batch, const Status& failed) {
  std::size_t next = 0;
  if (failed.ok()) {
    for (Kind kind : batch.kinds) clientMetrics().inserted(kind);
    sendReportsBefore(batch, batch.inserts.size(), next);
    return;
  }
  // What is held since waits aside: after a failure here it is dropped,
  // never sent or reported.
  Batch later = std::move(held_);
  held_ = Batch{};
  const std::size_t laterBytes = parameterBytes_;
  parameterBytes_ = 0;
  // A lost connection (or one that couldn't be made) is what the first
  // insert would have met alone.
  if (failed.is(ErrorCode::kUnavailable)) {
    sendReportsBefore(batch, 0, next);
    checkError(failed, labels::kInsert);
  }
  // Nothing of the batch was committed: one insert at a time, as the pass
  // without batches, up to the first that fails.
  for (std::size_t i = 0; i < batch.inserts.size(); ++i) {
    sendReportsBefore(batch, i, next);
    saveBoundInsert(batch.inserts[i], store_);
    clientMetrics().inserted(batch.kinds[i]);
  }
  sendReportsBefore(batch, batch.inserts.size(), next);
  held_ = std::move(later);
  parameterBytes_ = laterBytes;
}

}  // namespace repl::client
