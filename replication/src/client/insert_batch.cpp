#include "client/insert_batch.h"

#include <utility>

#include "client/check_error.h"

namespace repl::client {

InsertBatch::InsertBatch(PassStore& store, SyslogWriter& log, Bounds bounds)
    : store_(store), log_(log), bounds_(bounds) {}

void InsertBatch::report(Severity severity, std::string message) {
  if (inserts_.empty()) {
    log_.send(severity, message);
  } else {
    reports_.push_back(HeldReport{severity, std::move(message), inserts_.size()});
  }
}

void InsertBatch::insert(const AnyRecord& record) {
  Result<BoundStatement> bound = boundInsert(record);
  if (!bound) {
    flush();
    checkError(MaybeError(bound.error()), "execInsert");
  }
  if (inserts_.empty()) heldSince_ = std::chrono::steady_clock::now();
  for (const TextParam& param : bound.value().params) parameterBytes_ += param ? param->size() : 0;
  inserts_.push_back(std::move(bound).value());
  if (inserts_.size() >= bounds_.inserts || parameterBytes_ >= bounds_.parameterBytes) flush();
}

void InsertBatch::flush() {
  // Emptied first: whatever happens below, nothing is sent twice.
  std::vector<BoundStatement> inserts = std::move(inserts_);
  std::vector<HeldReport> reports = std::move(reports_);
  inserts_.clear();
  reports_.clear();
  parameterBytes_ = 0;
  std::size_t nextReport = 0;
  auto sendReportsBefore = [&](std::size_t insert) {
    for (; nextReport < reports.size() && reports[nextReport].insertsBefore <= insert;
         ++nextReport) {
      log_.send(reports[nextReport].severity, reports[nextReport].message);
    }
  };
  if (inserts.empty()) return;

  MaybeError failed = saveAllOrNone(inserts, store_);
  if (!failed) {
    sendReportsBefore(inserts.size());
    return;
  }
  // A lost connection (or one that couldn't be made) is what the first
  // insert would have met alone.
  if (!store_.database().healthy()) {
    sendReportsBefore(0);
    checkError(failed, "execInsert");
  }
  // Nothing of the batch was committed: one insert at a time, as the pass
  // without batches, up to the first that fails.
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    sendReportsBefore(i);
    saveBoundInsert(inserts[i], store_);
  }
  sendReportsBefore(inserts.size());
}

}  // namespace repl::client
