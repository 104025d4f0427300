#include "client/insert_batch.h"

#include <utility>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/labels.h"

namespace repl::client {

InsertBatch::InsertBatch(PassStore& store, ReportWriter& log, Bounds bounds)
    : store_(store), log_(log), bounds_(bounds) {}

InsertBatch::~InsertBatch() {
  if (underWay_) (void)finishAllOrNone(store_);  // leaves the connection usable
}

void InsertBatch::report(Severity severity, std::string message) {
  if (held_.inserts.empty() && !underWay_) {
    log_.send(severity, message);
  } else {
    held_.reports.push_back(HeldReport{severity, std::move(message), held_.inserts.size()});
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

void InsertBatch::send() {
  settle();
  // Taken first: whatever happens below, nothing is sent twice.
  Batch batch = std::move(held_);
  held_ = Batch{};
  parameterBytes_ = 0;
  if (batch.inserts.empty()) return;
  if (Status unsent = sendAllOrNone(batch.inserts, store_); !unsent.ok()) {
    conclude(batch, unsent);
    return;
  }
  underWay_ = std::move(batch);
}

void InsertBatch::flush() {
  send();
  settle();
}

void InsertBatch::settle() {
  if (underWay_) {
    Batch batch = std::move(*underWay_);
    underWay_.reset();
    conclude(batch, finishAllOrNone(store_));
  }
  // The reports that came after that batch and before anything held since.
  std::size_t next = 0;
  sendReportsBefore(held_, 0, next);
  held_.reports.erase(held_.reports.begin(), held_.reports.begin() + static_cast<long>(next));
}

void InsertBatch::sendReportsBefore(const Batch& batch, std::size_t insert, std::size_t& next) {
  for (; next < batch.reports.size() && batch.reports[next].insertsBefore <= insert; ++next) {
    log_.send(batch.reports[next].severity, batch.reports[next].message);
  }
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
