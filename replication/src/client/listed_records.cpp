#include "client/listed_records.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "client/check_error.h"
#include "client/decode.h"
#include "client/item_path.h"
#include "client/labels.h"

namespace repl::client {
namespace {

// How long the pass waits for an item answer that hasn't arrived while it
// holds inserts, before it sends them: while answers keep coming the batches
// fill up, and the target never lags much behind the pass.
constexpr std::chrono::milliseconds kHeldInsertsWait{20};
// How often the pass, waiting for an item answer, looks whether what the
// next kinds wait for ahead (their lists, their answers ahead) has come.
constexpr std::chrono::milliseconds kWorkAheadEvery{2};

bool sameIdentity(const AnyRecord& a, const AnyRecord& b) {
  StatusOr<std::vector<TextParam>> first = lookupParameters(a);
  StatusOr<std::vector<TextParam>> second = lookupParameters(b);
  return first && second && first.value() == second.value();
}

}  // namespace

ListedRecords::ListedRecords(Kind kind, std::unique_ptr<ListSource> list,
                             std::unique_ptr<HeldLookup> heldLookup, Parts parts)
    : kind_(kind),
      parts_(std::move(parts)),
      list_(std::move(list)),
      heldLookup_(std::move(heldLookup)),
      inserted_({}),
      expected_({}),
      insertedSinceNext_({}),
      expectedNext_({}) {
  // The list is decoded as it arrives (its text is never held whole), and its
  // first runs are asked about on the lookup connections while the rest still
  // arrives.
  std::vector<LookupAhead::AskRun> askers;
  for (PassStore* connection : parts_.lookupConnections) {
    askers.push_back(
        [this, lookup = heldLookup_.get(), connection](const std::vector<AnyRecord>& run) {
          // A kind taken before its turn learns its lookup's types here, off the
          // pass's connection (which may be sending a batch of inserts).
          if (parts_.early) learnTypes(*connection);
          return lookup->held(run, *connection);
        });
  }
  lookups_ =
      std::make_unique<LookupAhead>(std::move(askers), list_->stream(), kRunLength, kRunsAhead,
                                    [kind](std::string_view text, AnyRecord& record) {
                                      return makeListedRecordInto(text, kind, record).ok();
                                    });
  list_->open();
}

std::optional<ListedRecords::Listed> ListedRecords::next() {
  for (;;) {
    if (run_.lookupAtTurn) {
      // Taken before the kind's turn without an answer ahead: asked about now.
      run_.lookupAtTurn = false;
      parts_.inserts.flush();
      settleHeld(std::nullopt, run_);
    }
    if (run_.position < run_.records.size()) return handOut();
    if (run_.unmade) failUnmade();
    if (next_) {
      // The run taken early: the inserts since it was asked about are
      // checked at its records' turns.
      run_ = std::move(*next_);
      next_.reset();
      std::swap(inserted_, insertedSinceNext_);
      insertedSinceNext_.clear();
      std::swap(expected_, expectedNext_);
      expectedNext_.clear();
      continue;
    }
    if (list_->ended()) {
      list_->close(nextRun_);
      return std::nullopt;
    }
    startRun(nextRun_, run_);
  }
}

ListedRecords::Listed ListedRecords::handOut() {
  const std::size_t j = run_.position++;
  requestAhead(j);
  const AnyRecord& record = run_.records[j];
  bool held = run_.held[j];
  if (run_.askEach || inserted_.mayHold(record)) {
    // Every lookup on the pass's connection sees the inserts before it.
    parts_.inserts.flush();
    held = itemExists(record, parts_.store);
  }
  if (held && run_.requested[j]) parts_.fetcher.drop(requestId(run_, j));
  return Listed{run_.begin + j, record, held};
}

void ListedRecords::failUnmade() {
  // A list that fails as a whole fails so before any record of it can.
  list_->recordUnmade();
  // The record that couldn't be made ahead fails at its turn: made again, it
  // raises.
  AnyRecord record;
  checkError(makeListedRecordInto(run_.texts[run_.records.size()], kind_, record));
  raiseFailure("a listed record that couldn't be made was made");
}

void ListedRecords::startRun(std::size_t begin, Run& run) {
  takeTexts(begin, run);
  // The held inserts are the kind's own from its turn on; before it they are
  // of other kinds, which change nothing the kind's lookups see.
  if (begun_) parts_.inserts.flush();
  std::optional<std::vector<bool>> ahead;
  if (!insertedInto_) ahead = lookups_->take(begin / kRunLength);
  // A run answered whole and found held before any insert into the kind
  // needs nothing more: none of its records is made, fetched or reported,
  // and each could be made (the answer would stop at one that can't).
  if (ahead && ahead->size() == run.texts.size() &&
      std::all_of(ahead->begin(), ahead->end(), [](bool h) { return h; })) {
    return;
  }
  if (makeRecords(run) == 0) return;
  settleHeld(std::move(ahead), run);
}

void ListedRecords::takeTexts(std::size_t begin, Run& run) {
  run.texts = list_->run(begin, kRunLength);
  if (!typesKnown_ && !run.texts.empty()) {
    typesKnown_ = true;
    const StatusOr<std::vector<std::string>> types =
        begun_ ? parts_.store.lookupTypes(kind_) : *learnedTypes();
    inserted_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
    expected_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
    expectedNext_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
    insertedSinceNext_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
  }
  run.begin = begin;
  started_ = true;
  nextRun_ = begin + run.texts.size();
  run.position = 0;
  run.records.clear();
  run.unmade = false;
}

std::size_t ListedRecords::makeRecords(Run& run) {
  run.records.resize(run.texts.size());
  std::size_t made = 0;
  while (made < run.records.size() &&
         makeListedRecordInto(run.texts[made], kind_, run.records[made]).ok()) {
    ++made;
  }
  run.unmade = made < run.records.size();
  run.records.resize(made);
  return made;
}

void ListedRecords::settleHeld(std::optional<std::vector<bool>> ahead, Run& run) {
  const std::size_t made = run.records.size();
  run.lookupAtTurn = !begun_ && (!ahead || ahead->size() != made);
  if (run.lookupAtTurn) {
    // The pass's connection is the kinds' at hand until this kind's turn.
    ahead.reset();
  } else if (!ahead || ahead->size() != made) {
    StatusOr<std::vector<bool>> asked = itemsExist(run.records, parts_.store);
    ahead = asked ? std::optional(std::move(asked).value()) : std::nullopt;
  }
  run.askEach = !ahead;
  run.held = ahead ? std::move(*ahead) : std::vector<bool>(made, false);
  // What the inserts so far did, the answer knows; a run taken early leaves
  // the index of the one at hand as it is.
  (&run == &run_ ? inserted_ : insertedSinceNext_).clear();
  (&run == &run_ ? expected_ : expectedNext_).clear();
  run.requested.assign(made, false);
  run.considered = 0;
}

bool ListedRecords::prepareNext() {
  if (next_) return true;
  if (list_->ended()) return false;
  // Only what is at hand: the pass doesn't wait here for the list or for
  // the lookups ahead, whose records it works on meanwhile.
  if (!list_->runReady(nextRun_, kRunLength)) return false;
  if (!insertedInto_ && !lookups_->answered(nextRun_ / kRunLength)) return false;
  // Made from a Run{}: clang can't default-construct the nested type in
  // place (its member initializers are judged with the enclosing class).
  next_.emplace(Run{});
  startRun(nextRun_, *next_);
  return true;
}

bool ListedRecords::requestIn(Run& run, std::size_t from) {
  run.considered = std::max(run.considered, from);
  bool queued = false;
  while (!run.askEach && run.considered < run.records.size() &&
         parts_.fetcher.hasRoomAhead(parts_.requestsAhead)) {
    const std::size_t k = run.considered++;
    // A record that may be the same as one requested before it is left to
    // its turn, which will likely find it inserted.
    if (run.held[k] || expected_.mayHold(run.records[k]) || expectedNext_.mayHold(run.records[k])) {
      continue;
    }
    if (pushedItem(run.begin + k)) {
      // Its item came with the list: nothing to request.
      (&run == &run_ ? expected_ : expectedNext_).add(run.records[k]);
      continue;
    }
    StatusOr<std::string> keys = itemPathKeys(run.records[k]);
    if (!keys) continue;
    (&run == &run_ ? expected_ : expectedNext_).add(run.records[k]);
    parts_.fetcher.queue(kind_, requestId(run, k), parts_.itemUrl + keys.value(), run.texts[k]);
    run.requested[k] = true;
    queued = true;
  }
  const bool all = run.considered == run.records.size();
  // Every request of the run is queued: a batch gathered for it goes now.
  if (queued && all) parts_.fetcher.sendGathered();
  return all && !run.askEach;
}

void ListedRecords::requestAhead(std::size_t current) {
  if (!requestIn(run_, current)) return;
  // The run at hand is all asked for: on into the next, where there is room.
  if (parts_.fetcher.hasRoomAhead(parts_.requestsAhead) && prepareNext()) {
    requestIn(*next_, 0);
  }
}

void ListedRecords::learnTypes(PassStore& connection) {
  {
    MutexLock lock(typesMutex_);
    if (learnedTypes_) return;
  }
  StatusOr<std::vector<std::string>> types = connection.lookupTypes(kind_);
  MutexLock lock(typesMutex_);
  if (!learnedTypes_) learnedTypes_ = std::move(types);
}

std::optional<StatusOr<std::vector<std::string>>> ListedRecords::learnedTypes() {
  MutexLock lock(typesMutex_);
  return learnedTypes_;
}

void ListedRecords::requestEarly() {
  if (!started_) {
    // Only what is at hand, as for a run taken early; a list whose first
    // record can't be made is left to its turn.
    if (!list_->runReady(0, kRunLength) || !lookups_->answered(0)) return;
    if (list_->stream().publishedCount() > 0 && !learnedTypes()) return;
    startRun(0, run_);
  }
  requestAhead(0);
}

bool ListedRecords::queuedAll() const {
  return started_ && list_->ended() && !next_ &&
         (run_.askEach || run_.considered >= run_.records.size());
}

std::optional<std::string_view> ListedRecords::pushedItem(std::size_t index) const {
  const PushedItems* pushed = list_->pushedItems();
  return pushed != nullptr ? pushed->item(index) : std::nullopt;
}

FetchedRecord ListedRecords::fetched(const Listed& listed, const WorkAhead& workAhead) {
  const std::size_t j = listed.index - run_.begin;
  const std::size_t id = requestId(run_, j);
  if (const std::optional<std::string_view> pushed = pushedItem(listed.index)) {
    // Read as the answer of a request for it would be (one that doesn't
    // decode fails so), and taken where it names the listed keys; else the
    // record is fetched as it would be without it.
    AnyRecord whole = itemRecord(*pushed, kind_);
    if (sameIdentity(whole, listed.record)) {
      if (run_.requested[j]) parts_.fetcher.drop(id);
      return FetchedRecord{std::move(whole), std::nullopt};
    }
  }
  if (!run_.requested[j]) {
    // A key or time without a path form fails the request for the item (a
    // record requested ahead had one).
    const std::string keys = checkError(itemPathKeys(listed.record), labels::kItemRequest);
    parts_.fetcher.queue(kind_, id, parts_.itemUrl + keys, run_.texts[j]);
  }
  InsertBatch& inserts = parts_.inserts;
  for (bool aheadToDo = true; aheadToDo;) {
    const auto now = std::chrono::steady_clock::now();
    auto deadline = now + kWorkAheadEvery;
    if (!inserts.empty()) deadline = std::min(deadline, inserts.heldSince() + kHeldInsertsWait);
    if (parts_.fetcher.arrivedBy(id, deadline)) break;
    if (!inserts.empty() &&
        std::chrono::steady_clock::now() >= inserts.heldSince() + kHeldInsertsWait) {
      inserts.send();
    }
    aheadToDo = workAhead && workAhead();
  }
  if (!inserts.empty() && !parts_.fetcher.arrivedBy(id, inserts.heldSince() + kHeldInsertsWait)) {
    inserts.send();
  }
  GetOutcome item = parts_.fetcher.take(id);
  checkError(item.requestError, labels::kItemRequest);
  checkError(item.readError, labels::kItemRead);
  return FetchedRecord{itemRecord(item.body, kind_), std::move(item.bytes)};
}

void ListedRecords::inserted(const Listed& listed, const AnyRecord& whole) {
  if (!insertedInto_) lookups_->stop();
  insertedInto_ = true;
  // A whole record of another identity than its list record may be what a
  // later listed record names: the rest of the run is asked about one by one.
  if (sameIdentity(whole, listed.record)) {
    inserted_.add(listed.record);
    if (next_) insertedSinceNext_.add(listed.record);
  } else {
    run_.askEach = true;
    if (next_) next_->askEach = true;
  }
}

}  // namespace repl::client
