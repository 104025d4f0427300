// The synchronisation pass: for each record kind in the order of AnyRecord,
// fetch the server's list, ask the local store about every listed record, and
// fetch and insert each one it lacks. One failure ends the whole pass; it is
// reported once ("Error: ...") and the next pass starts over from the first
// kind. Reports go to the system log under "SyncClient". Inserts go to the
// target in batches (client/insert_batch.h); what the target holds, the
// reports and their order, and the failure stay those of inserting each
// record alone, only the reports behind held inserts wait for their commit.
// What runs ahead of the pass, and how, is the pipeline's
// (client/pass_pipeline.h).
//
// Runs on the schedule's thread, one pass at a time.
#pragma once

#include <string>
#include <vector>

#include "client/known_offer.h"
#include "client/list_positions.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/syslog.h"

namespace repl::client {

// Where reports go: the system log's sockets (tests point them elsewhere).
struct ReportSink {
  std::vector<std::string> socketPaths = standardSyslogPaths();
};

// One whole pass, its lists on the extension's routes (where the server
// offers them) as `positions` plan, which it updates when it succeeds. No
// failure comes out of it; whether it succeeded.
bool syncAll(Transport& tr, ServiceConfiguration settings, ListPositions& positions,
             const ReportSink& sink = {});
// The same, without asking the server about its extensions where `known`
// holds its answer from an earlier pass; what the pass finds is kept there
// for the next (client/known_offer.h).
bool syncAll(Transport& tr, ServiceConfiguration settings, ListPositions& positions,
             KnownOffer& known, const ReportSink& sink = {});
// The same, every list in full.
void syncAll(Transport& tr, ServiceConfiguration settings, const ReportSink& sink = {});

}  // namespace repl::client
