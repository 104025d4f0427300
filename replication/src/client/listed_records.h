// The listed records of the kind at hand as the pass takes them, in list
// order: runs of its list source (client/list_source.h), each run's records
// made and found held or missing, and the item requests of the missing ones
// queued ahead on the fetcher and taken at their turn.
//
// What the target holds, every report and its order, and the failure stay
// those of a pass that asks about each listed record just before handling it
// and fetches and inserts each missing one alone:
// - Runs of listed records are asked about at once, ahead, on the lookup
//   connections by the kind's held lookup (client/held_lookup.h); an answer
//   asked ahead is used only until the kind's first insert, and a run without
//   one is asked about on the pass's connection, or one record at a time
//   where that fails. A record that an insert of its run may have made
//   present is asked about again on the pass's connection once the held
//   inserts are sent. A run found held whole ahead is passed over: none of
//   its records is handed out.
// - A listed record that can't be made fails at its turn.
// - Items are requested ahead; an answer is used only when its record's turn
//   finds it missing. A record whose item the server pushed with the list
//   (client/pushed_items.h) is not requested: at its turn its pushed item
//   is read as its answer would be, and taken when it names the record's
//   keys; otherwise the record is fetched then. Once every request of the run at hand is queued and
//   there is room ahead, the next run is taken and asked about early (where
//   its texts and its answer ahead are in, or on the pass's connection once
//   the kind has inserts), so that the requests go on across the runs; the
//   inserts made after it was asked about are checked at each of its
//   records' turns as the run's own are.
// - While the pass waits for an item with inserts held, those are sent after
//   a short wait, so that the target never lags much behind.
// - Before the kind's turn, while the kinds before it are worked through,
//   its first runs may be taken and their items requested (requestEarly):
//   inserts into other kinds change nothing its lookups see, and nothing of
//   it is reported, inserted or judged before its turn. A list that then
//   fails, or a kind the pass never reaches, leaves its answers unused.
//
// Used by the pass's thread only; what it is given must outlive it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fetched_record.h"
#include "client/held_lookup.h"
#include "client/identity_index.h"
#include "client/insert_batch.h"
#include "client/item_fetcher.h"
#include "client/list_source.h"
#include "client/lookup_ahead.h"
#include "client/store.h"
#include "common/failure.h"
#include "common/kind.h"
#include "common/thread_annotations.h"

namespace repl::client {

class ListedRecords {
 public:
  // How many listed records the target is asked about at once, and how far
  // ahead of the pass the lookup connections ask.
  static constexpr std::size_t kRunLength = 5000;
  static constexpr std::size_t kRunsAhead = 64;

  // One listed record at its turn.
  struct Listed {
    std::size_t index;        // in its list
    const AnyRecord& record;  // as listed; valid until the next call of next()
    bool held;                // whether the target holds it
  };

  // What the records are asked about, fetched with and inserted by.
  struct Parts {
    PassStore& store;  // the pass's connection to the target
    std::vector<PassStore*> lookupConnections;
    InsertBatch& inserts;
    ItemFetcher& fetcher;
    std::string itemUrl;         // the item route, to which a record's keys are added
    std::size_t requestsAhead;   // item requests queued or under way ahead, at least
                                 // (more where the batch window asks for more)
    std::size_t firstRequestId;  // the fetcher's ids from here on are the kind's
    bool early = false;          // made before the kind's turn
  };

  // Opens the list (a whole list raises its failure here) while its first
  // runs are already asked about.
  ListedRecords(Kind kind, std::unique_ptr<ListSource> list, std::unique_ptr<HeldLookup> heldLookup,
                Parts parts);

  // The next listed record; nothing after the last. Raises the failure of a
  // record that can't be made, of a lookup, or of the list.
  std::optional<Listed> next();
  // What the pass does ahead while it waits for an answer; whether more of
  // it may come (else the pass just waits).
  using WorkAhead = std::function<bool()>;

  // The whole record of a missing listed record, fetched from the server,
  // doing `workAhead` every little while the answer isn't in; raises the
  // failure of its request or of its answer.
  FetchedRecord fetched(const Listed& listed, const WorkAhead& workAhead = nullptr);
  // The record `whole`, fetched for `listed`, has been handed to the inserts.
  void inserted(const Listed& listed, const AnyRecord& whole);

  // Before the kind's turn (while the pass works on kinds before it): takes
  // its first run and queues its item requests as far as what is at hand
  // allows (the run's texts and its answer ahead in, room on the fetcher),
  // without waiting; called again, goes on where it stopped.
  void requestEarly();
  // The kind's turn has come: the held inserts are its own from now on.
  void begin() { begun_ = true; }
  // Whether every item request the kind will make ahead is queued: its
  // list has ended and its last run is considered.
  bool queuedAll() const;

 private:
  // The run at hand: its records as far as they could be made (the one
  // after them couldn't when `unmade`), whether the target holds each, and
  // whether that must be asked again at each record's turn.
  struct Run {
    std::size_t begin = 0;
    std::vector<std::string_view> texts;  // as listed
    std::vector<AnyRecord> records;
    bool unmade = false;
    std::vector<bool> held;
    bool askEach = false;
    bool lookupAtTurn = false;  // taken before the kind's turn, not asked about yet
    std::vector<bool> requested;
    std::size_t considered = 0;  // records below were considered for requests
    std::size_t position = 0;    // the next record to hand out
  };

  Listed handOut();
  // Takes the run at `begin` into `run`; it holds no records when it was
  // answered held whole ahead and needs nothing more.
  void startRun(std::size_t begin, Run& run);
  void takeTexts(std::size_t begin, Run& run);
  std::size_t makeRecords(Run& run);
  void settleHeld(std::optional<std::vector<bool>> ahead, Run& run);
  // Takes and asks about the run after the one at hand, when that can be
  // done without waiting; whether there is one.
  bool prepareNext();
  // Queues the item requests of `run`'s records that look missing while
  // there is room ahead; whether every one of them is queued.
  bool requestIn(Run& run, std::size_t from);
  // The lookup's types, learned on a lookup connection for a kind taken
  // before its turn (on the askers' threads).
  void learnTypes(PassStore& connection);
  std::optional<StatusOr<std::vector<std::string>>> learnedTypes();
  // Raises the failure of the record after the run's last one.
  [[noreturn]] void failUnmade();
  // The item the server pushed with the list for its record `index`, if any.
  std::optional<std::string_view> pushedItem(std::size_t index) const;
  // Requests the items of the run's records that look missing, ahead of `current`.
  void requestAhead(std::size_t current);
  std::size_t requestId(const Run& run, std::size_t inRun) const {
    return parts_.firstRequestId + run.begin + inRun;
  }

  const Kind kind_;
  Parts parts_;
  Mutex typesMutex_;
  std::optional<StatusOr<std::vector<std::string>>> learnedTypes_ GUARDED_BY(typesMutex_);
  // The list, and what asks about its runs ahead, which goes before it.
  std::unique_ptr<ListSource> list_;
  std::unique_ptr<HeldLookup> heldLookup_;
  std::unique_ptr<LookupAhead> lookups_;
  bool typesKnown_ = false;    // the lookup's types are asked for at the first record
  bool started_ = false;       // its first run is taken
  bool begun_ = false;         // its turn has come
  bool insertedInto_ = false;  // answers asked ahead are stale from then on
  IdentityIndex inserted_;     // the run's inserts so far
  IdentityIndex expected_;     // the records whose items were requested ahead
  std::size_t nextRun_ = 0;    // the first listed record of the run after those taken
  Run run_;
  // The run after the one at hand, taken early, and the inserts since it was
  // asked about.
  std::optional<Run> next_;
  IdentityIndex insertedSinceNext_;
  IdentityIndex expectedNext_;  // its records whose items were requested ahead
};

}  // namespace repl::client
