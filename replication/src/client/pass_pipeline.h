// Everything a pass works with besides its loop, in named parts (docs/pass.md
// draws them): the transport's connections by what they carry
// (client/connection_plan.h); the server's answer about its extensions
// (client/extensions.h); the lists, asked for ahead (client/pass_lists.h)
// and taken as each kind's list source (client/list_source.h); for the kind
// at hand its listed records (client/listed_records.h), asked about ahead by
// the kind's held lookup (client/held_lookup.h); the item fetcher
// (client/item_fetcher.h); the target connections of the pass's lookups and
// inserts and of the lookups ahead; the batch of inserts held back
// (client/insert_batch.h) and the queue of reports (client/queued_reports.h).
//
// Before its lists it asks the server which extensions it offers (unless the
// schedule kept the answer from an earlier pass, client/known_offer.h): with
// batched items, missing records are fetched in batches over a few
// connections, else one by one over many; with streamed and incremental
// lists, each kind's list is asked for on the extension's route, full or
// since the plan's position (client/list_positions.h), and worked through as
// it arrives, its position kept for the pass's owner. Once every item request
// of the kind at hand is queued, the next kind's list is taken, asked about
// and its missing records requested (client/listed_records.h), and so on
// along the kinds while the fetcher has room: at the end of a kind the next
// one's answers are mostly in. Each kind so taken early has lookup
// connections of its own; nothing of it is reported or inserted before its
// turn.
//
// Used by the pass's thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection_plan.h"
#include "client/extensions.h"
#include "client/insert_batch.h"
#include "client/item_fetcher.h"
#include "client/known_offer.h"
#include "client/list_positions.h"
#include "client/listed_records.h"
#include "client/pass_lists.h"
#include "client/queued_reports.h"
#include "client/store.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/kind.h"

namespace repl::client {

// The CPUs the passes count on when they choose whether the full lists go
// side by side (0, at first: those the process may use); for tests.
void countCpusAs(int cpus);

class PassPipeline {
 public:
  using Listed = ListedRecords::Listed;

  // Asks for the extensions (or takes `known`'s offer) and starts
  // downloading the first lists.
  PassPipeline(Transport& tr, const ServiceConfiguration& settings,
               std::vector<std::string> reportSockets, const ListPositions::Plan& plan,
               const KnownOffer& known);
  ~PassPipeline();
  PassPipeline(const PassPipeline&) = delete;
  PassPipeline& operator=(const PassPipeline&) = delete;

  // Starts on `kind` (kinds in the order of the pass): reports its progress
  // and opens its list, which may raise the list's failure. At the first kind
  // the server's answer about its extensions is awaited.
  void beginKind(Kind kind);
  // The next listed record of the kind; nothing after the last. Raises the
  // failure of a record that can't be made, of a lookup or of the list.
  std::optional<Listed> next();
  // A listed record the target lacks: reported, fetched whole from the
  // server, reported as saved and handed to the inserts. Raises the failure
  // of its request, of its answer, or of an insert.
  void insert(const Listed& listed);
  // The kind is done: its inserts are committed and reported.
  void endKind();

  // Where the pass's reports go, in order; and its inserts.
  QueuedReports& reports() { return *reports_; }
  InsertBatch& inserts() { return *inserts_; }
  // Whether the lists are the extension's; the positions of those read whole.
  bool extensionLists() const { return lists_->extension(); }
  const ListPositions::Positions& positionsRead() const { return lists_->positionsRead(); }
  // The offer the pass used (asked for or known), and whether the server's
  // answers showed it changed since.
  const std::optional<ExtensionsOffer>& offerUsed() const { return offer_; }
  bool offerChanged() const;
  // What the kinds' batch answers took per record in this pass.
  const KnownOffer::AnswerSizes& answerSizes() const { return answerSizes_; }

 private:
  // A kind's listed records with the lookup connections they ask on, which
  // go after them.
  struct KindAtWork {
    Kind kind;
    std::vector<std::unique_ptr<PassStore>> lookupStores;
    std::unique_ptr<ListedRecords> records;
  };

  // The item fetcher, once the server's offer of batched items is known.
  void startFetcher();
  // Takes `kind`'s list and starts on its listed records.
  std::unique_ptr<KindAtWork> startKind(Kind kind);
  // The kind's lookup connections go back to the spare ones.
  void finish(std::unique_ptr<KindAtWork> done);
  // Queues the requests of the kinds after the one at hand while there is
  // room, taking the next kind's list once the last kind taken has queued
  // all; whether more may be queued later.
  bool workAhead();
  ListedRecords::Parts partsOf(Kind kind, bool early, std::vector<PassStore*> lookupConnections);

  const ServiceConfiguration settings_;
  const ConnectionPlan connections_;
  std::optional<ExtensionsOffer> offer_;
  KnownOffer::AnswerSizes answerSizes_;  // earlier passes', then this one's
  Kind kindAtHand_ = Kind::kWiki;
  std::unique_ptr<ExtensionsDiscovery> discovery_;  // when none was known
  // What the server offered of batched items, with the records per batch
  // taken down to what this client sends at most; nothing: one by one.
  std::optional<BatchItemsOffer> batchItems_;
  std::unique_ptr<PassLists> lists_;
  std::unique_ptr<QueuedReports> reports_;
  std::unique_ptr<PassStore> store_;
  std::vector<std::unique_ptr<PassStore>> spareLookupStores_;
  std::unique_ptr<ItemFetcher> fetcher_;
  std::unique_ptr<InsertBatch> inserts_;
  // Whether kinds after the one at hand are taken early: only the streamed
  // lists, whose failure is judged at their turn, on connections of their own.
  bool workAhead_ = false;
  // Whether the full lists may go without waiting for those before them
  // while nothing is missing, and whether a listed record was found missing
  // in this pass.
  bool listsSideBySide_ = false;
  bool missingSeen_ = false;
  std::unique_ptr<KindAtWork> kind_;
  std::deque<std::unique_ptr<KindAtWork>> ahead_;  // in the pass's order
};

}  // namespace repl::client
