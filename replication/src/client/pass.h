// The synchronisation pass: for each record kind in the order of AnyRecord,
// fetch the server's list, ask the local store about every listed record, and
// fetch and insert each one it lacks. One failure ends the whole pass; it is
// reported once ("Error: ...") and the next pass starts over from the first
// kind. Reports go to the system log under "SyncClient". Inserts go to the
// target in batches (client/insert_batch.h); what the target holds, the
// reports and their order, and the failure stay those of inserting each
// record alone, only the reports behind held inserts wait for their commit.
//
// The lists of the next two kinds are asked for while one kind is handled,
// each on a connection of its own (client/list_prefetch.h). A list is
// decoded as it arrives, and its runs are looked up ahead
// (client/lookup_ahead.h): against the kind's keys copied out of the target
// at once on a connection of their own, where the kind's identity can be
// compared in memory (client/target_keys.h), and otherwise on three target
// connections of their own. Missing items
// are requested ahead over the transport and its helpers
// (client/item_fetcher.h); everything the pass does with those answers stays
// in list order on its own thread.
//
// Runs on the schedule's thread, one pass at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/transport.h"
#include "common/config.h"
#include "common/error.h"
#include "common/records.h"
#include "common/syslog.h"

namespace repl::client {

// Where reports go: the system log's sockets (tests point them elsewhere).
struct ReportSink {
  std::vector<std::string> socketPaths = standardSyslogPaths();
};

// One whole pass. No failure comes out of it.
void syncAll(Transport& tr, ServiceConfiguration settings, const ReportSink& sink = {});

// Syncs the kind of `it` (an empty record of the kind) from the list at
// `queryListUrl` and the items under `queryUrl`. Raises a Failure on the first
// step that fails; returns no error otherwise.
MaybeError syncItems(Transport& tr, const ServiceConfiguration& settings, const AnyRecord& it,
                     std::string_view queryListUrl, std::string_view queryUrl,
                     const ReportSink& sink = {});

}  // namespace repl::client
