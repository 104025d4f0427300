#include "client/pass_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string_view>
#include <utility>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/decode.h"
#include "client/identity_index.h"
#include "client/item_batch.h"
#include "client/item_path.h"
#include "client/labels.h"
#include "client/list_stream.h"
#include "client/lookup_ahead.h"
#include "client/target_keys.h"

namespace repl::client {

namespace {

// How many listed records the target is asked about at once, and for a
// longer list, how many connections ask about the next runs ahead of the
// pass, and how far ahead.
constexpr std::size_t kLookupRun = 5000;
constexpr std::size_t kLookupConnections = 3;
constexpr std::size_t kLookupRunsAhead = 64;
// Connections that item requests run on at the same time, and how many
// requests may be queued or under way ahead of the record being handled.
// One by one, an item request is short and spends most of its time on its
// way between the programs and the databases, so many are kept under way; a
// batch keeps the server busy for longer, and a few connections suffer
// (bench/README.md has the figures).
constexpr std::size_t kItemConnections = 16;
constexpr std::size_t kItemsAhead = 128;
constexpr std::size_t kBatchConnections = 2;
constexpr std::size_t kBatchRecords = 256;
// How many lists are asked for beyond the kind at hand: the server answers
// them at once, and the lists of the kinds after the largest are mostly in
// by its end (the two largest, content fields and activities, are two kinds
// apart). Each holds its records' texts until its kind is done; a list of
// the extension holds at most its bound (client/list_stream.h), and a full
// one is asked for only once the lists before it are in
// (client/list_prefetch.h).
constexpr std::size_t kListsAhead = 2;
// How long the pass waits for an item answer that hasn't arrived while it
// holds inserts, before it sends them: while answers keep coming the batches
// fill up, and the target never lags much behind the pass.
constexpr std::chrono::milliseconds kHeldInsertsWait{20};
// How long the lists wait for the server's answer about its extensions
// before they take the base routes: a server answers at once, but one that
// doesn't answer at all must cost the pass no more than its list would.
constexpr std::chrono::seconds kDiscoveryWait{2};
// A whole list of the extension is looked up in keys copied out of the
// target only when they take less than this (estimated): they are held
// whole, and a large table is asked about run by run instead, in bounded
// memory (bench/README.md has the figures).
constexpr double kHeldKeysBudget = 8.0 * (1 << 20);

std::string serverUrl(const ServiceConfiguration& settings, std::string_view path) {
  return "https://" + settings.ServiceAddress + std::string(path);
}

// A lookup's answer, or nothing where it failed: the pass then asks one
// record at a time, which fails where the lookup does.
std::optional<std::vector<bool>> heldOrNothing(StatusOr<std::vector<bool>> held) {
  if (!held) return std::nullopt;
  return std::move(held).value();
}

bool sameIdentity(const AnyRecord& a, const AnyRecord& b) {
  StatusOr<std::vector<TextParam>> first = lookupParameters(a);
  StatusOr<std::vector<TextParam>> second = lookupParameters(b);
  return first && second && first.value() == second.value();
}

}  // namespace

// What asks about a list's runs ahead: the askers, and the copied-out keys
// they may use, which go after them.
struct AskedAhead {
  AskedAhead() = default;
  AskedAhead(AskedAhead&&) = default;
  ~AskedAhead() {
    lookups.reset();
    heldKeys.reset();
  }
  std::unique_ptr<TargetKeys> heldKeys;
  std::unique_ptr<LookupAhead> lookups;
};

// The kind at hand: its list, what asks about it ahead, and the run of listed
// records being handed out.
struct PassPipeline::KindAtHand {
  KindAtHand(Kind kind, std::string itemRoute, ListPrefetch::Download& list,
             const std::deque<std::string_view>* records, AskedAhead asked,
             std::vector<std::string> types)
      : kind(kind),
        it(emptyRecord(kind)),
        itemUrl(std::move(itemRoute)),
        download(list),
        whole(records),
        ahead(std::move(asked)),
        typesKnown(records != nullptr),
        inserted(types),
        expected(std::move(types)) {}

  const Kind kind;
  const AnyRecord it;         // the kind's empty record, which its records start from
  const std::string itemUrl;  // the item route, to which a record's keys are added
  ListPrefetch::Download& download;
  // The whole list, judged (a base list); nothing: the extension's list,
  // taken run by run as it arrives, each run's texts released at the next.
  const std::deque<std::string_view>* whole;
  bool listEnded = false;  // the extension's list: its last run is taken
  AskedAhead ahead;
  bool typesKnown;            // the extension's list: only once a record came
  bool insertedInto = false;  // answers asked ahead are stale from then on
  std::size_t nextRun = 0;    // the first listed record of the next run

  // The run at hand: its records as far as they could be made (the one after
  // them couldn't when `unmade`), whether the target holds each, and whether
  // that must be asked again at each record's turn.
  std::size_t begin = 0;
  std::vector<std::string_view> texts;  // as listed
  std::vector<AnyRecord> records;
  bool unmade = false;
  std::vector<bool> held;
  bool askEach = false;
  IdentityIndex inserted;  // the run's inserts so far
  IdentityIndex expected;  // the records whose items were requested ahead
  std::vector<bool> requested;
  std::size_t considered = 0;  // records below were considered for requests
  std::size_t position = 0;    // the next record to hand out
};

PassPipeline::PassPipeline(Transport& tr, const ServiceConfiguration& settings,
                           std::vector<std::string> reportSockets, const ListPositions::Plan& plan)
    : settings_(settings), transport_(tr), plan_(plan) {
  // The lists, asked for ahead on connections of their own beside the item
  // requests' (helpers past any that item requests take), the first of them
  // at once.
  std::vector<Transport*> listTransports;
  for (std::size_t i = 0; i <= kListsAhead; ++i) {
    Transport* helper = tr.helper(kItemConnections - 1 + i);
    if (helper == nullptr) {
      listTransports = {&tr};  // one list at a time, on the transport itself
      break;
    }
    listTransports.push_back(helper);
  }
  // The server is asked for its extensions first, on the transport, as the
  // routes of the lists depend on its answer; one that is slow to answer
  // leaves the lists to the base routes, and its answer to the batches.
  if (settings_.ProtocolExtensions) {
    discovery_ =
        std::async(std::launch::async, [this] { return askForExtensions(transport_, settings_); });
    if (listTransports.front() == &tr ||
        discovery_.wait_for(kDiscoveryWait) == std::future_status::ready) {
      offer_ = discovery_.get();
    }
  }
  extensionLists_ = offer_ && offer_->incrementalLists.has_value();
  std::vector<ListPrefetch::Request> listRequests;
  forEachKind([&]<class R>(std::type_identity<R>) {
    ListPrefetch::Request request;
    if (!extensionLists_) {
      request.url = serverUrl(settings_, RecordTraits<R>::kListPath);
    } else {
      const std::string full = serverUrl(settings_, RecordTraits<R>::kListsPath);
      const std::optional<std::string>& since = plan_.since[kKindOf<R>];
      request.extension = true;
      request.url = since ? full + "?since=" + *since : full;
      if (since) request.fullUrl = full;
      request.waitsForEarlier = !since;
      request.baseUrl = serverUrl(settings_, RecordTraits<R>::kListPath);
      request.since = since;
    }
    listRequests.push_back(std::move(request));
  });
  if (extensionLists_) clientMetrics().listPass(plan_.full);
  lists_ = std::make_unique<ListPrefetch>(std::move(listRequests), listTransports);
  // (Without helpers the lists take the transport itself, later.)
  if (listTransports.front() != &tr) lists_->askFrom(0);

  reports_ = std::make_unique<QueuedReports>(std::string(kSyslogTag), std::move(reportSockets));
  // Each target connection is made at its first statement and closed with
  // the pass, by a failure too, so the next pass starts on fresh ones.
  store_ = std::make_unique<PassStore>(settings_);
  for (std::size_t i = 0; i < kLookupConnections; ++i) {
    lookupStores_.push_back(std::make_unique<PassStore>(settings_));
  }
  inserts_ = std::make_unique<InsertBatch>(*store_, *reports_);
}

PassPipeline::~PassPipeline() {
  // Each part goes before what it uses: the kind's askers before the lists
  // and the lookup connections, the inserts before the pass's connection
  // and the reports, the fetcher and the lists (giving up what is under way)
  // before the transport's owner goes on.
  kind_.reset();
  inserts_.reset();
  fetcher_.reset();
  lists_.reset();
  lookupStores_.clear();
  store_.reset();
  reports_.reset();
}

void PassPipeline::beginKind(Kind it) {
  reports_->send(Severity::kInformational, kindInfo(it).progressReport);
  if (!fetcher_) {
    // The pass's first kind: the server's answer about its extensions, if it
    // came too late for the lists, is awaited before anything else uses the
    // transport.
    if (!offer_ && discovery_.valid()) offer_ = discovery_.get();
    if (offer_) batchItems_ = offer_->batchItems;
    clientMetrics().setExtensionsInUse(batchItems_.has_value() || extensionLists_);
    if (batchItems_) batchItems_->maxRecords = std::min(batchItems_->maxRecords, kBatchRecords);
    fetcher_ = std::make_unique<ItemFetcher>(transport_,
                                             batchItems_ ? kBatchConnections : kItemConnections);
  }
  if (kind_) requestIdBase_ += kind_->nextRun;
  kind_.reset();
  ListPrefetch::Download& download = lists_->take(kindsBegun_++);

  // The list is decoded as it arrives (its text is never held whole), and
  // its first runs are asked about on the lookup connections while the rest
  // still arrives. Where the kind's identity can be compared in memory, the
  // target's keys of the kind are read at once on the first lookup
  // connection while the list arrives, and the runs are answered from them;
  // otherwise every lookup connection asks about runs.
  AskedAhead ahead;
  if (readsHeldKeys(it)) {
    ahead.heldKeys = TargetKeys::start(
        *lookupStores_.front(), it,
        extensionLists_ ? static_cast<std::size_t>(kHeldKeysBudget) : TargetKeys::kNoLimit);
  }
  std::vector<LookupAhead::AskRun> askers;
  for (const std::unique_ptr<PassStore>& lookupStore : lookupStores_) {
    if (ahead.heldKeys && extensionLists_) {
      // Keys given up for outgrowing their budget leave the runs to the
      // lookup connections, free again once the copy has ended.
      askers.push_back([keys = ahead.heldKeys.get(),
                        store = lookupStore.get()](const std::vector<AnyRecord>& records) {
        std::optional<std::vector<bool>> held = keys->held(records);
        return held ? held : heldOrNothing(itemsExist(records, *store));
      });
    } else if (ahead.heldKeys) {
      askers.push_back([keys = ahead.heldKeys.get()](const std::vector<AnyRecord>& records) {
        return keys->held(records);
      });
    } else {
      askers.push_back([store = lookupStore.get()](const std::vector<AnyRecord>& records) {
        return heldOrNothing(itemsExist(records, *store));
      });
    }
  }
  ahead.lookups =
      std::make_unique<LookupAhead>(std::move(askers), download.list, kLookupRun, kLookupRunsAhead,
                                    [it](std::string_view text, AnyRecord& record) {
                                      return makeListedRecordInto(text, it, record).ok();
                                    });
  const std::deque<std::string_view>* whole = nullptr;
  std::vector<std::string> types;
  if (!extensionLists_) {
    download.wait();
    checkError(download.outcome.requestError, labels::kListRequest);
    checkError(download.outcome.readError, labels::kListRead);
    checkError(download.unlisted, labels::kListDecode);
    whole = &download.list.records();
    clientMetrics().listed(it, whole->size());
    if (!whole->empty()) {
      const StatusOr<std::vector<std::string>>& known = store_->lookupTypes(it);
      if (known) types = *known;
    }
  }
  const std::string itemRoute = serverUrl(settings_, kindInfo(it).itemPathPrefix);
  kind_ = std::make_unique<KindAtHand>(it, itemRoute, download, whole, std::move(ahead),
                                       std::move(types));
  if (batchItems_) {
    fetcher_->batchTo(ItemFetcher::BatchRoute{serverUrl(settings_, kindInfo(it).batchItemsPath),
                                              batchItems_->maxRecords, batchItems_->maxBodyBytes});
  }
  fetcher_->detachBytesOf(kindInfo(it).bytesMember);
}

bool PassPipeline::readsHeldKeys(Kind kind) {
  if (!extensionLists_) return true;
  // An incremental list is short: a few lookups cost less than any copy.
  // (A refused position, found out only once the list is in, leaves the full
  // list read instead to be looked up run by run.)
  if (plan_.since[kind]) return false;
  const std::string table(kindInfo(kind).table);
  // At most a uuid's 16 bytes per key column.
  const double keyBytes = 16.0 * static_cast<double>(kindInfo(kind).existsParamCount);
  // The rows as the planner estimates them: the density of the last
  // analysis times the table's present size (statistics can be far behind
  // a table just filled). Where no analysis found a row (never analysed, or
  // while the table was being filled), at most a row per 40 bytes (a row of
  // a uuid alone takes more). A copy that outgrows the budget all the same
  // is given up (TargetKeys::start).
  StatusOr<QueryResult> estimate = lookupStores_.front()->database().query(
      "select case when c.relpages > 0 and c.reltuples > 0 then c.reltuples / c.relpages * "
      "(pg_relation_size(c.oid) / current_setting('block_size')::float8) else "
      "pg_relation_size(c.oid) / 40.0 end from pg_class c where c.oid = to_regclass($1)",
      {TextParam(table)});
  if (!estimate || estimate.value().rowCount() != 1 || estimate.value().isNull(0, 0)) return false;
  const double rows = std::strtod(std::string(estimate.value().value(0, 0)).c_str(), nullptr);
  return rows * keyBytes <= kHeldKeysBudget;
}

std::size_t PassPipeline::requestId(std::size_t inRun) const {
  return requestIdBase_ + kind_->begin + inRun;
}

std::optional<PassPipeline::Listed> PassPipeline::next() {
  KindAtHand& kind = *kind_;
  for (;;) {
    if (kind.position < kind.records.size()) {
      const std::size_t j = kind.position++;
      requestAhead(j);
      const AnyRecord& record = kind.records[j];
      bool held = kind.held[j];
      if (kind.askEach || kind.inserted.mayHold(record)) {
        // Every lookup on the pass's connection sees the inserts before it.
        inserts_->flush();
        held = itemExists(record, *store_);
      }
      if (held && kind.requested[j]) fetcher_->drop(requestId(j));
      return Listed{kind.begin + j, record, held};
    }
    if (kind.unmade) {
      // A list of the extension that fails as a whole fails so before any
      // record of it can: nothing more of it is kept, and once it has ended
      // its failure is raised.
      if (!kind.whole) {
        kind.download.list.stopKeeping();
        endStreamedList();
      }
      // The record that couldn't be made ahead fails at its turn: made again,
      // it raises.
      AnyRecord record = kind.it;
      checkError(makeListedRecordInto(kind.texts[kind.records.size()], kind.kind, record));
    }
    if (kind.whole ? kind.nextRun >= kind.whole->size() : kind.listEnded) {
      if (!kind.whole) {
        endStreamedList();
        // Nothing of the list is looked at again: its last texts go now.
        kind.download.list.release(kind.nextRun);
      }
      return std::nullopt;
    }
    startRun(kind.nextRun);
  }
}

void PassPipeline::endStreamedList() {
  KindAtHand& kind = *kind_;
  ListPrefetch::Download& download = kind.download;
  download.wait();
  checkError(download.outcome.requestError, labels::kListRequest);
  checkError(download.outcome.readError, labels::kListRead);
  checkError(download.unlisted, labels::kListDecode);
  clientMetrics().listed(kind.kind, download.list.publishedCount());
  positionsRead_[kind.kind] = download.position;
}

void PassPipeline::startRun(std::size_t begin) {
  KindAtHand& kind = *kind_;
  if (kind.whole) {
    const std::size_t end = std::min(kind.whole->size(), begin + kLookupRun);
    kind.texts.assign(kind.whole->begin() + static_cast<std::ptrdiff_t>(begin),
                      kind.whole->begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    // The runs before are done with: every request of theirs was taken or
    // dropped, and nothing looks at their texts again.
    kind.download.list.release(begin);
    kind.texts = kind.download.list.waitForRun(begin, kLookupRun);
    kind.listEnded = kind.texts.size() < kLookupRun;
    if (!kind.typesKnown && !kind.texts.empty()) {
      kind.typesKnown = true;
      std::vector<std::string> types;
      const StatusOr<std::vector<std::string>>& known = store_->lookupTypes(kind.kind);
      if (known) types = *known;
      kind.inserted = IdentityIndex(types);
      kind.expected = IdentityIndex(std::move(types));
    }
  }
  const std::size_t end = begin + kind.texts.size();
  kind.nextRun = end;
  kind.begin = begin;
  kind.position = 0;
  kind.records.clear();
  kind.unmade = false;
  inserts_->flush();
  std::optional<std::vector<bool>> held;
  if (kind.ahead.lookups && !kind.insertedInto) held = kind.ahead.lookups->take(begin / kLookupRun);
  // A run answered whole and found held before any insert into the kind
  // needs nothing more: none of its records is made, fetched or reported,
  // and each could be made (the answer would stop at one that can't).
  if (held && held->size() == end - begin &&
      std::all_of(held->begin(), held->end(), [](bool h) { return h; })) {
    return;
  }
  kind.records.resize(end - begin, kind.it);
  std::size_t made = 0;
  while (made < kind.records.size() &&
         makeListedRecordInto(kind.texts[made], kind.kind, kind.records[made]).ok()) {
    ++made;
  }
  kind.unmade = made < kind.records.size();
  kind.records.resize(made);
  if (kind.records.empty()) return;
  if (!held || held->size() != made) held = heldOrNothing(itemsExist(kind.records, *store_));
  kind.askEach = !held;
  kind.held = held ? std::move(*held) : std::vector<bool>(made, false);
  kind.inserted.clear();
  kind.expected.clear();
  kind.requested.assign(made, false);
  kind.considered = 0;
}

void PassPipeline::requestAhead(std::size_t current) {
  KindAtHand& kind = *kind_;
  const std::size_t limit =
      batchItems_ ? (kBatchConnections + 1) * batchItems_->maxRecords : kItemsAhead;
  kind.considered = std::max(kind.considered, current);
  bool queued = false;
  while (!kind.askEach && kind.considered < kind.records.size() &&
         fetcher_->outstanding() < limit) {
    const std::size_t k = kind.considered++;
    // A record that may be the same as one requested before it is left to
    // its turn, which will likely find it inserted.
    if (kind.held[k] || kind.expected.mayHold(kind.records[k])) continue;
    StatusOr<std::string> keys = itemPathKeys(kind.records[k]);
    if (!keys) continue;
    kind.expected.add(kind.records[k]);
    fetcher_->queue(requestId(k), kind.itemUrl + keys.value(), kind.texts[k]);
    kind.requested[k] = true;
    queued = true;
  }
  // Every request of the run is queued: a batch gathered for it goes now.
  if (queued && kind.considered == kind.records.size()) fetcher_->sendGathered();
}

FetchedRecord PassPipeline::fetched(const Listed& listed) {
  KindAtHand& kind = *kind_;
  const std::size_t j = listed.index - kind.begin;
  const std::size_t id = requestId(j);
  if (!kind.requested[j]) {
    // A key or time without a path form fails the request for the item (a
    // record requested ahead had one).
    const std::string keys = checkError(itemPathKeys(listed.record), labels::kItemRequest);
    fetcher_->queue(id, kind.itemUrl + keys, kind.texts[j]);
  }
  if (!inserts_->empty() && !fetcher_->arrivedBy(id, inserts_->heldSince() + kHeldInsertsWait)) {
    inserts_->send();
  }
  GetOutcome item = fetcher_->take(id);
  checkError(item.requestError, labels::kItemRequest);
  checkError(item.readError, labels::kItemRead);
  // An item's few members are decoded into room on the stack.
  unsigned char room[8192];
  boost::json::monotonic_resource arena(room, sizeof room);
  boost::json::object whole = checkError(decodeItemBody(item.body, &arena), labels::kItemDecode);
  return FetchedRecord{mapToStruct(whole, kind.kind), std::move(item.bytes)};
}

void PassPipeline::inserted(const Listed& listed, const AnyRecord& whole) {
  KindAtHand& kind = *kind_;
  if (!kind.insertedInto && kind.ahead.lookups) kind.ahead.lookups->stop();
  kind.insertedInto = true;
  // A whole record of another identity than its list record may be what a
  // later listed record names: the rest of the run is asked about one by one.
  if (sameIdentity(whole, listed.record)) {
    kind.inserted.add(listed.record);
  } else {
    kind.askEach = true;
  }
}

}  // namespace repl::client
