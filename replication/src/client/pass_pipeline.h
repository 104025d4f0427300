// Everything a pass works with besides its loop: the connections and threads
// that run ahead of it, and the state of the kind at hand. It hands out the
// listed records of each kind in list order, each with whether the target
// holds it, and for a missing one its whole record fetched from the server;
// the pass (client/pass.cpp) reports and inserts.
//
// For the whole pass it holds: the target connection of the pass's lookups
// and inserts, three target connections that look listed records up ahead or
// copy a kind's keys out (client/lookup_ahead.h, client/target_keys.h), the
// lists of the next two kinds asked for ahead on connections of their own
// (client/list_prefetch.h), the item fetcher (client/item_fetcher.h), the
// batch of inserts held back (client/insert_batch.h) and the queue of
// reports (client/queued_reports.h). Before its lists it asks the server
// which extensions it offers (client/extensions.h): with batched items, missing
// records are fetched in batches over a few connections, else one by one
// over many. With streamed and incremental lists, each kind's list is asked
// for on the extension's route, full or since the plan's position
// (client/list_positions.h), and worked through as it arrives: its records
// are looked up, fetched and inserted while the rest still comes, and the
// list is judged whole (its failure raised under the base list's labels)
// only at its end; its position is kept for the pass's owner. Without them
// every list is judged whole before any of its records is handed out.
//
// What the target holds, every report and its order, and the failure stay
// those of a pass that asks about each listed record just before handling it
// and fetches and inserts each missing one alone:
// - Runs of listed records are asked about at once, ahead; an answer asked
//   ahead on another connection is used only until the kind's first insert,
//   and a record that an insert of its run may have made present is asked
//   about again on the pass's connection once the held inserts are sent. A
//   run found held whole is passed over: none of its records is handed out.
// - A listed record that can't be made fails at its turn.
// - Items are requested ahead; an answer is used only when its record's turn
//   finds it missing.
// - While the pass waits for an item with inserts held, those are sent after
//   a short wait, so that the target never lags much behind.
//
// Used by the pass's thread only.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/extensions.h"
#include "client/fetched_record.h"
#include "client/insert_batch.h"
#include "client/item_fetcher.h"
#include "client/list_positions.h"
#include "client/list_prefetch.h"
#include "client/queued_reports.h"
#include "client/store.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/kind.h"

namespace repl::client {

class PassPipeline {
 public:
  // One listed record at its turn.
  struct Listed {
    std::size_t index;        // in its list
    const AnyRecord& record;  // as listed; valid until the next call of next()
    bool held;                // whether the target holds it
  };

  // Asks for the extensions and starts downloading the first lists.
  PassPipeline(Transport& tr, const ServiceConfiguration& settings,
               std::vector<std::string> reportSockets, const ListPositions::Plan& plan);
  ~PassPipeline();
  PassPipeline(const PassPipeline&) = delete;
  PassPipeline& operator=(const PassPipeline&) = delete;

  // Where the pass's reports go, in order; and its inserts.
  QueuedReports& reports() { return *reports_; }
  InsertBatch& inserts() { return *inserts_; }

  // Starts on `kind` (kinds in the order of the pass): reports its progress
  // and waits for its list, which raises the list's failure. At the first
  // kind the server is asked for its extensions (with the settings' consent)
  // on the transport meanwhile.
  void beginKind(Kind kind);
  // The next listed record of the kind; nothing after the last. Raises the
  // failure of a record that can't be made, or of a lookup.
  std::optional<Listed> next();
  // The whole record of a missing listed record, fetched from the server;
  // raises the failure of its request or of its answer.
  FetchedRecord fetched(const Listed& listed);
  // The record `whole`, fetched for `listed`, has been handed to the inserts.
  void inserted(const Listed& listed, const AnyRecord& whole);

  // Whether the lists are the extension's (the server offered them and the
  // settings allow it); and the positions of its lists that were read whole.
  bool extensionLists() const { return extensionLists_; }
  const ListPositions::Positions& positionsRead() const { return positionsRead_; }

 private:
  struct KindAtHand;

  // Starts the run of listed records at `begin`; it holds no records when it
  // was answered held whole ahead and needs nothing more.
  void startRun(std::size_t begin);
  // Requests the items of the run's records that look missing, ahead of `current`.
  void requestAhead(std::size_t current);
  std::size_t requestId(std::size_t inRun) const;
  // The extension's list at hand has ended: raises its failure, else keeps
  // its position.
  void endStreamedList();
  // Where the kind's held keys are read at once: the whole list of a kind
  // whose table is small enough (one of the extension's) or any base list.
  bool readsHeldKeys(Kind kind);

  const ServiceConfiguration settings_;
  Transport& transport_;
  // What the server offered of batched items, with the records per batch
  // taken down to what this client sends at most; nothing: one by one.
  std::optional<BatchItemsOffer> batchItems_;
  // The discovery, when its answer came too late for the lists (which then
  // take the base routes) and is still awaited for the batches.
  std::future<ExtensionsOffer> discovery_;
  std::optional<ExtensionsOffer> offer_;
  const ListPositions::Plan plan_;
  bool extensionLists_ = false;
  ListPositions::Positions positionsRead_;
  std::unique_ptr<QueuedReports> reports_;
  std::unique_ptr<PassStore> store_;
  std::vector<std::unique_ptr<PassStore>> lookupStores_;
  std::unique_ptr<ItemFetcher> fetcher_;
  std::unique_ptr<ListPrefetch> lists_;
  std::unique_ptr<InsertBatch> inserts_;
  std::size_t kindsBegun_ = 0;
  std::size_t requestIdBase_ = 0;  // of the kind at hand
  std::unique_ptr<KindAtHand> kind_;
};

}  // namespace repl::client
