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
#include "common/failure.h"
#include "common/records.h"

namespace repl::client {

namespace {

// The listed records of one kind, in list order.
void syncKind(PassPipeline& pipeline, Kind kind) {
  pipeline.beginKind(kind);
  while (std::optional<PassPipeline::Listed> listed = pipeline.next()) {
    if (!listed->held) pipeline.insert(*listed);
  }
  pipeline.endKind();
}

}  // namespace

bool syncAll(Transport& tr, ServiceConfiguration settings, ListPositions& positions,
             const ReportSink& sink) {
  KnownOffer askEveryPass;
  return syncAll(tr, std::move(settings), positions, askEveryPass, sink);
}

// The edge of the pass: the one place its failures are caught and reported.
bool syncAll(Transport& tr, ServiceConfiguration settings, ListPositions& positions,
             KnownOffer& known, const ReportSink& sink) {
  const ListPositions::Plan plan = positions.plan();
  std::unique_ptr<PassPipeline> pipeline;
  Status failure = statusOf([&] {
    pipeline = std::make_unique<PassPipeline>(tr, settings, sink.socketPaths, plan, known);
    for (Kind kind : kKinds) syncKind(*pipeline, kind);
  });
  if (!failure.ok() && pipeline) {
    // The records before the failing step are inserted and reported before
    // its failure is; a failure of theirs comes first and replaces it.
    if (Status earlier = statusOf([&] { pipeline->inserts().flush(); }); !earlier.ok()) {
      failure = std::move(earlier);
    }
    pipeline->reports().waitUntilSent();
  }
  if (pipeline) known.measured(pipeline->answerSizes());
  if (!failure.ok()) {
    known.forget();
    clientMetrics().passFailed(failure.error().text);
    reportFailure(kSyslogTag, failure.error(), sink.socketPaths);
    return false;
  }
  known.afterPass(pipeline->offerUsed(), pipeline->offerChanged(), pipeline->positionsRead());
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
