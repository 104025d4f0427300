#include "client/listed_records.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/json/monotonic_resource.hpp>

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
      expected_({}) {
  // The list is decoded as it arrives (its text is never held whole), and its
  // first runs are asked about on the lookup connections while the rest still
  // arrives.
  std::vector<LookupAhead::AskRun> askers;
  for (PassStore* connection : parts_.lookupConnections) {
    askers.push_back([lookup = heldLookup_.get(), connection](const std::vector<AnyRecord>& run) {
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
    if (run_.position < run_.records.size()) return handOut();
    if (run_.unmade) failUnmade();
    if (list_->ended()) {
      list_->close(nextRun_);
      return std::nullopt;
    }
    startRun(nextRun_);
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
  if (held && run_.requested[j]) parts_.fetcher.drop(requestId(j));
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

void ListedRecords::startRun(std::size_t begin) {
  takeTexts(begin);
  parts_.inserts.flush();
  std::optional<std::vector<bool>> ahead;
  if (!insertedInto_) ahead = lookups_->take(begin / kRunLength);
  // A run answered whole and found held before any insert into the kind
  // needs nothing more: none of its records is made, fetched or reported,
  // and each could be made (the answer would stop at one that can't).
  if (ahead && ahead->size() == run_.texts.size() &&
      std::all_of(ahead->begin(), ahead->end(), [](bool h) { return h; })) {
    return;
  }
  if (makeRecords() == 0) return;
  settleHeld(std::move(ahead));
}

void ListedRecords::takeTexts(std::size_t begin) {
  run_.texts = list_->run(begin, kRunLength);
  if (!typesKnown_ && !run_.texts.empty()) {
    typesKnown_ = true;
    const StatusOr<std::vector<std::string>>& types = parts_.store.lookupTypes(kind_);
    inserted_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
    expected_ = IdentityIndex(types ? types.value() : std::vector<std::string>{});
  }
  run_.begin = begin;
  nextRun_ = begin + run_.texts.size();
  run_.position = 0;
  run_.records.clear();
  run_.unmade = false;
}

std::size_t ListedRecords::makeRecords() {
  run_.records.resize(run_.texts.size());
  std::size_t made = 0;
  while (made < run_.records.size() &&
         makeListedRecordInto(run_.texts[made], kind_, run_.records[made]).ok()) {
    ++made;
  }
  run_.unmade = made < run_.records.size();
  run_.records.resize(made);
  return made;
}

void ListedRecords::settleHeld(std::optional<std::vector<bool>> ahead) {
  const std::size_t made = run_.records.size();
  if (!ahead || ahead->size() != made) {
    StatusOr<std::vector<bool>> asked = itemsExist(run_.records, parts_.store);
    ahead = asked ? std::optional(std::move(asked).value()) : std::nullopt;
  }
  run_.askEach = !ahead;
  run_.held = ahead ? std::move(*ahead) : std::vector<bool>(made, false);
  inserted_.clear();
  expected_.clear();
  run_.requested.assign(made, false);
  run_.considered = 0;
}

void ListedRecords::requestAhead(std::size_t current) {
  run_.considered = std::max(run_.considered, current);
  bool queued = false;
  while (!run_.askEach && run_.considered < run_.records.size() &&
         parts_.fetcher.outstanding() < parts_.requestsAhead) {
    const std::size_t k = run_.considered++;
    // A record that may be the same as one requested before it is left to
    // its turn, which will likely find it inserted.
    if (run_.held[k] || expected_.mayHold(run_.records[k])) continue;
    StatusOr<std::string> keys = itemPathKeys(run_.records[k]);
    if (!keys) continue;
    expected_.add(run_.records[k]);
    parts_.fetcher.queue(requestId(k), parts_.itemUrl + keys.value(), run_.texts[k]);
    run_.requested[k] = true;
    queued = true;
  }
  // Every request of the run is queued: a batch gathered for it goes now.
  if (queued && run_.considered == run_.records.size()) parts_.fetcher.sendGathered();
}

FetchedRecord ListedRecords::fetched(const Listed& listed) {
  const std::size_t j = listed.index - run_.begin;
  const std::size_t id = requestId(j);
  if (!run_.requested[j]) {
    // A key or time without a path form fails the request for the item (a
    // record requested ahead had one).
    const std::string keys = checkError(itemPathKeys(listed.record), labels::kItemRequest);
    parts_.fetcher.queue(id, parts_.itemUrl + keys, run_.texts[j]);
  }
  InsertBatch& inserts = parts_.inserts;
  if (!inserts.empty() && !parts_.fetcher.arrivedBy(id, inserts.heldSince() + kHeldInsertsWait)) {
    inserts.send();
  }
  GetOutcome item = parts_.fetcher.take(id);
  checkError(item.requestError, labels::kItemRequest);
  checkError(item.readError, labels::kItemRead);
  // An item's few members are decoded into room on the stack.
  unsigned char room[8192];
  boost::json::monotonic_resource arena(room, sizeof room);
  boost::json::object whole = checkError(decodeItemBody(item.body, &arena), labels::kItemDecode);
  return FetchedRecord{mapToStruct(whole, kind_), std::move(item.bytes)};
}

void ListedRecords::inserted(const Listed& listed, const AnyRecord& whole) {
  if (!insertedInto_) lookups_->stop();
  insertedInto_ = true;
  // A whole record of another identity than its list record may be what a
  // later listed record names: the rest of the run is asked about one by one.
  if (sameIdentity(whole, listed.record)) {
    inserted_.add(listed.record);
  } else {
    run_.askEach = true;
  }
}

}  // namespace repl::client
