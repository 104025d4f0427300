#include "client/pass_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/held_lookup.h"
#include "client/labels.h"
#include "client/record_text.h"

namespace repl::client {
namespace {

// Target connections that look listed records up ahead of the pass or copy
// a kind's keys out, beside the pass's own; a kind taken early whose list is
// only what is new since a position asks about a few runs, on one.
constexpr std::size_t kLookupConnections = 3;
constexpr std::size_t kShortListLookupConnections = 1;
// The fetcher's ids of a kind's requests begin at its index times this: the
// kinds' ids never meet, whichever kinds request at once.
constexpr std::size_t kRequestIdsPerKind = std::size_t{1} << 40;
// Connections that item requests run on at the same time, and how many
// requests may be queued or under way ahead of the record being handled.
// One by one, an item request is short and spends most of its time on its
// way between the programs and the databases, so many are kept under way; a
// batch keeps the server busy for longer, and a few connections suffer
// (bench/README.md has the figures).
constexpr std::size_t kItemConnections = 16;
constexpr std::size_t kItemsAhead = 128;
constexpr std::size_t kBatchRecords = 256;
// Batches: at least two under way (on one machine more gain nothing, as the
// server's statements take the time), as many as the link's measured
// bandwidth-delay product asks for up to one per batch connection, while
// their answers held and under way stay within the budget
// (client/batch_window.h; bench/README.md has the figures). Through a link
// far away a kind of many small records needs more batches under way than
// sixteen to keep its link busy.
constexpr std::size_t kBatchConnections = 32;
constexpr BatchWindow::Limits kBatchWindow{
    .minBatches = 2, .maxBatches = kBatchConnections, .budgetBytes = std::size_t{16} << 20};
// How long the lists wait for the server's answer about its extensions
// before they take the base routes: a server answers at once, but one that
// doesn't answer at all must cost the pass no more than its list would.
constexpr std::chrono::seconds kDiscoveryWait{2};
// Keys copied out of the target (sorted and compact) are held only up to
// this: a full list of the extension copies them only when they likely fit,
// a base list tries, and a larger table is asked about run by run instead,
// in bounded memory (bench/README.md has the figures).
constexpr double kHeldKeysBudget = 16.0 * (1 << 20);
// The full lists of a pass in step go side by side only where the client
// may use at least this many CPUs: on two, one list at a time keeps them
// busy already (the client's lookups and decoding, the server, both
// databases), and two at once only take longer (bench/README.md has the
// figures).
constexpr int kCpusForListsSideBySide = 3;
std::atomic<int> countedCpus{0};

int usableCpus() {
  if (const int counted = countedCpus.load()) return counted;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0
             ? CPU_COUNT(&allowed)
             : static_cast<int>(std::thread::hardware_concurrency());
}

// The most bytes of items one list may push for this client to ask for them:
// the seven kinds' items then take at most 28 MiB of the pass's memory.
constexpr std::size_t kPushedItemsBudgetBytes = std::size_t{4} << 20;

}  // namespace

void countCpusAs(int cpus) { countedCpus = cpus; }

PassPipeline::PassPipeline(Transport& tr, const ServiceConfiguration& settings,
                           std::vector<std::string> reportSockets, const ListPositions::Plan& plan,
                           const KnownOffer& known)
    : settings_(settings),
      connections_(tr, std::max(kItemConnections, kBatchConnections), kKindCount),
      answerSizes_(known.answerSizes()) {
  // The routes of the lists depend on the server's answer; one that is slow
  // to answer leaves the lists to the base routes, and its answer to the
  // batches. Lists that share the transport wait for it in any case.
  if (known.offer() && settings_.ProtocolExtensions) {
    offer_ = known.offer();
  } else {
    discovery_ = std::make_unique<ExtensionsDiscovery>(tr, settings_);
    offer_ = connections_.listsShareTheTransport() ? discovery_->answered()
                                                   : discovery_->answeredWithin(kDiscoveryWait);
  }
  const bool extensionLists = offer_ && offer_->incrementalLists.has_value();
  // Items pushed with the lists are held until the pass ends, each kind's
  // within the server's bound: one past this client's budget isn't asked for.
  std::optional<PushedItemsOffer> pushedItems;
  if (extensionLists && offer_->pushedItems &&
      offer_->pushedItems->maxBytes <= kPushedItemsBudgetBytes) {
    pushedItems = offer_->pushedItems;
  }
  lists_ = std::make_unique<PassLists>(settings_, extensionLists, plan, connections_, pushedItems);

  reports_ = std::make_unique<QueuedReports>(std::string(kSyslogTag), std::move(reportSockets));
  // Each target connection is made at its first statement and closed with
  // the pass, by a failure too, so the next pass starts on fresh ones.
  store_ = std::make_unique<PassStore>(settings_);
  inserts_ = std::make_unique<InsertBatch>(*store_, *reports_);
  workAhead_ = lists_->extension() && !connections_.listsShareTheTransport();
  listsSideBySide_ = workAhead_ && usableCpus() >= kCpusForListsSideBySide;
}

PassPipeline::~PassPipeline() {
  // Each part goes before what it uses: the fetcher (whose queued requests
  // name their records' texts, which a kind's list may hold: runs of a base
  // list read back from its file) before the kinds' records, those (and what
  // asks about them ahead) before their lookup connections and the lists,
  // the inserts before the pass's connection and the reports, the lists
  // (giving up what is under way) before the transport's owner goes on.
  fetcher_.reset();
  kind_.reset();
  ahead_.clear();
  spareLookupStores_.clear();
  inserts_.reset();
  lists_.reset();
  store_.reset();
  reports_.reset();
}

void PassPipeline::beginKind(Kind kind) {
  reports_->send(Severity::kInformational, kindInfo(kind).progressReport);
  kindAtHand_ = kind;
  if (!fetcher_) startFetcher();
  // A pass whose kinds so far needed nothing fetched (a target in step)
  // takes each list about as fast as it arrives: the rest are asked for
  // together from here on. Once a kind has needed fetching, the lists
  // stay one after another (and those asked for ahead meanwhile are given
  // up at a bound if they wait too long).
  if (listsSideBySide_ && kind != kKinds.front() && !missingSeen_ && fetcher_->outstanding() == 0) {
    lists_->askAhead();
  }
  finish(std::move(kind_));
  if (!ahead_.empty() && ahead_.front()->kind == kind) {
    kind_ = std::move(ahead_.front());
    ahead_.pop_front();
  } else {
    kind_ = startKind(kind);
  }
  kind_->records->begin();
}

std::unique_ptr<PassPipeline::KindAtWork> PassPipeline::startKind(Kind kind) {
  auto work = std::make_unique<KindAtWork>();
  work->kind = kind;
  std::unique_ptr<ListSource> list = lists_->take(kind);
  const bool early = kind != kindAtHand_;
  const std::size_t connections =
      early && list->shape().sincePosition ? kShortListLookupConnections : kLookupConnections;
  while (work->lookupStores.size() < connections) {
    if (spareLookupStores_.empty()) {
      work->lookupStores.push_back(std::make_unique<PassStore>(settings_));
    } else {
      work->lookupStores.push_back(std::move(spareLookupStores_.back()));
      spareLookupStores_.pop_back();
    }
  }
  // Where the kind's identity can be compared in memory, the target's keys
  // of the kind are read at once on the first lookup connection while the
  // list arrives, and the runs are answered from them; otherwise every
  // lookup connection asks about runs.
  std::unique_ptr<HeldLookup> heldLookup =
      chooseHeldLookup(kind, list->shape(), *work->lookupStores.front(), kHeldKeysBudget);
  std::optional<ItemFetcher::BatchRoute> batch;
  if (batchItems_) {
    // The codings this client undoes, asked for where the server may send any.
    batch = ItemFetcher::BatchRoute{serverUrl(settings_, kindInfo(kind).batchItemsPath),
                                    batchItems_->maxRecords, batchItems_->maxBodyBytes,
                                    batchItems_->encodings.empty() ? "" : "zstd, gzip",
                                    answerSizes_[kind]};
  }
  fetcher_->route(kind, std::move(batch), kindInfo(kind).bytesMember);
  std::vector<PassStore*> lookupConnections;
  for (const std::unique_ptr<PassStore>& store : work->lookupStores) {
    lookupConnections.push_back(store.get());
  }
  work->records =
      std::make_unique<ListedRecords>(kind, std::move(list), std::move(heldLookup),
                                      partsOf(kind, early, std::move(lookupConnections)));
  return work;
}

void PassPipeline::finish(std::unique_ptr<KindAtWork> done) {
  if (!done) return;
  // Its askers end before their connections serve another kind.
  done->records.reset();
  for (std::unique_ptr<PassStore>& store : done->lookupStores) {
    spareLookupStores_.push_back(std::move(store));
  }
}

bool PassPipeline::workAhead() {
  if (!workAhead_) return false;
  for (const std::unique_ptr<KindAtWork>& ahead : ahead_) ahead->records->requestEarly();
  for (;;) {
    const KindAtWork& last = ahead_.empty() ? *kind_ : *ahead_.back();
    const std::size_t next = static_cast<std::size_t>(last.kind) + 1;
    if (next >= kKindCount) return !last.records->queuedAll();
    if (!last.records->queuedAll()) return true;
    ahead_.push_back(startKind(kKinds[next]));
    ahead_.back()->records->requestEarly();
  }
}

void PassPipeline::startFetcher() {
  // The server's answer about its extensions, if it came too late for the
  // lists, is awaited before anything else uses the transport.
  if (discovery_ && !offer_) offer_ = discovery_->answered();
  if (offer_) batchItems_ = offer_->batchItems;
  clientMetrics().setExtensionsInUse(batchItems_.has_value() || lists_->extension());
  if (batchItems_) batchItems_->maxRecords = std::min(batchItems_->maxRecords, kBatchRecords);
  fetcher_ = std::make_unique<ItemFetcher>(
      connections_.items(batchItems_ ? kBatchWindow.maxBatches : kItemConnections), kBatchWindow);
}

ListedRecords::Parts PassPipeline::partsOf(Kind kind, bool early,
                                           std::vector<PassStore*> lookupConnections) {
  const std::size_t requestsAhead =
      batchItems_ ? (kItemConnections + 1) * batchItems_->maxRecords : kItemsAhead;
  return ListedRecords::Parts{*store_,
                              std::move(lookupConnections),
                              *inserts_,
                              *fetcher_,
                              serverUrl(settings_, kindInfo(kind).itemPathPrefix),
                              requestsAhead,
                              static_cast<std::size_t>(kind) * kRequestIdsPerKind,
                              early};
}

std::optional<PassPipeline::Listed> PassPipeline::next() {
  std::optional<Listed> listed = kind_->records->next();
  workAhead();
  return listed;
}

void PassPipeline::insert(const Listed& listed) {
  const Kind kind = kindOf(listed.record);
  clientMetrics().missing(kind);
  missingSeen_ = true;
  // Both reports are made in one piece each, the second in the room of the
  // record's text.
  std::string text = recordText(listed.record);
  const std::string_view name = reportName(listed.record);
  std::string missing;
  missing.reserve(labels::kItemMissingStart.size() + name.size() +
                  labels::kItemMissingBetween.size() + text.size() +
                  labels::kItemMissingEnd.size());
  missing.append(labels::kItemMissingStart)
      .append(name)
      .append(labels::kItemMissingBetween)
      .append(text)
      .append(labels::kItemMissingEnd);
  inserts_->report(Severity::kInformational, std::move(missing));
  FetchedRecord whole = kind_->records->fetched(listed, [this] { return workAhead(); });
  clientMetrics().fetched(kind);
  text.insert(0, labels::kSavingItem);
  inserts_->report(Severity::kDebug, std::move(text));
  kind_->records->inserted(listed, whole.record);
  // Its bytes, when the answer gave them apart, move into the insert.
  inserts_->insert(std::move(whole));
}

void PassPipeline::endKind() {
  inserts_->flush();
  if (batchItems_) {
    if (const std::optional<double> size = fetcher_->bytesPerRecord(kindAtHand_)) {
      answerSizes_[kindAtHand_] = size;
    }
  }
}

bool PassPipeline::offerChanged() const {
  return lists_->offerChanged() || (fetcher_ && fetcher_->batchesRefused() > 0);
}

}  // namespace repl::client
