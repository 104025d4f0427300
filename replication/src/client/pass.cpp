#include "client/pass.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/labels.h"
#include "client/pass_pipeline.h"
#include "client/record_text.h"
#include "common/failure.h"
#include "common/records.h"

namespace repl::client {

namespace {

// The listed records of one kind, in list order.
void syncKind(PassPipeline& pipeline, Kind kind) {
  pipeline.beginKind(kind);
  InsertBatch& batch = pipeline.inserts();
  while (std::optional<PassPipeline::Listed> listed = pipeline.next()) {
    if (listed->held) continue;
    clientMetrics().missing(kind);
    const std::string text = recordText(listed->record);
    batch.report(Severity::kInformational, std::string(labels::kItemMissingStart) +
                                               std::string(reportName(listed->record)) +
                                               std::string(labels::kItemMissingBetween) + text +
                                               std::string(labels::kItemMissingEnd));
    FetchedRecord whole = pipeline.fetched(*listed);
    clientMetrics().fetched(kind);
    batch.report(Severity::kDebug, std::string(labels::kSavingItem) + text);
    pipeline.inserted(*listed, whole.record);
    // Its bytes, when the answer gave them apart, move into the insert.
    batch.insert(std::move(whole));
  }
  batch.flush();
}

// The text of the failure that `step` raises; nothing when it completes.
template <class Step>
std::optional<std::string> failureOf(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& failure) {
    return failureText(failure);
  } catch (...) {
    return std::string(repl::labels::kUnknownFailure);
  }
}

}  // namespace

// The edge of the pass: the one place its failures are caught and reported.
bool syncAll(Transport& tr, ServiceConfiguration settings, ListPositions& positions,
             const ReportSink& sink) {
  const ListPositions::Plan plan = positions.plan();
  std::unique_ptr<PassPipeline> pipeline;
  std::optional<std::string> failure = failureOf([&] {
    pipeline = std::make_unique<PassPipeline>(tr, settings, sink.socketPaths, plan);
    for (Kind kind : kKinds) syncKind(*pipeline, kind);
  });
  if (failure && pipeline) {
    // The records before the failing step are inserted and reported before
    // its failure is; a failure of theirs comes first and replaces it.
    if (std::optional<std::string> earlier = failureOf([&] { pipeline->inserts().flush(); })) {
      failure = earlier;
    }
    pipeline->reports().waitUntilSent();
  }
  if (failure) {
    clientMetrics().passFailed(*failure);
    reportToSyslog(kSyslogTag, Severity::kError,
                   std::string(repl::labels::kFailureReport) + *failure + "\n", sink.socketPaths);
    return false;
  }
  // Every listed record of every kind is held or inserted, the inserts
  // committed: the lists' positions are those the next pass reads since.
  if (pipeline->extensionLists()) positions.succeeded(plan, pipeline->positionsRead());
  return true;
}

void syncAll(Transport& tr, ServiceConfiguration settings, const ReportSink& sink) {
  ListPositions everyListFull(std::chrono::seconds(0), steadyClock());
  syncAll(tr, std::move(settings), everyListFull, sink);
}

}  // namespace repl::client
