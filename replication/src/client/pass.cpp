#include "client/pass.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "client/check_error.h"
#include "client/decode.h"
#include "client/identity_index.h"
#include "client/insert_batch.h"
#include "client/item_fetcher.h"
#include "client/item_path.h"
#include "client/list_prefetch.h"
#include "client/list_stream.h"
#include "client/lookup_ahead.h"
#include "client/queued_reports.h"
#include "client/record_text.h"
#include "client/store.h"
#include "client/target_keys.h"
#include "common/failure.h"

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
// An item request is short and spends most of its time on its way between
// the programs and the databases: the pass keeps many under way (measured
// on 100,000 missing records: 4 connections 35 s, 8 20 s, 16 10 s, 32 no
// faster).
constexpr std::size_t kItemConnections = 16;
// How many lists are asked for beyond the kind at hand: the server answers
// them at once, and the lists of the kinds after the largest are mostly in
// by its end (the two largest, content fields and activities, are two kinds
// apart). Each holds its records' texts until its kind is done.
constexpr std::size_t kListsAhead = 2;
constexpr std::size_t kItemsAhead = 128;
// How long the pass waits for an item answer that hasn't arrived while it
// holds inserts, before it sends them: while answers keep coming the batches
// fill up, and the target never lags much behind the pass.
constexpr std::chrono::milliseconds kHeldInsertsWait{20};

std::string serverUrl(const ServiceConfiguration& settings, std::string_view path) {
  return "https://" + settings.ServiceAddress + std::string(path);
}

bool sameIdentity(const AnyRecord& a, const AnyRecord& b) {
  Result<std::vector<TextParam>> first = lookupParameters(a);
  Result<std::vector<TextParam>> second = lookupParameters(b);
  return first && second && first.value() == second.value();
}

// The listed records of one kind, in runs (see syncKind).
void syncListed(const std::deque<std::string_view>& objects, PassStore& store, InsertBatch& batch,
                ItemFetcher& fetcher, std::optional<LookupAhead>& lookups,
                const std::vector<std::string>& lookupTypes, const ServiceConfiguration& settings,
                const AnyRecord& it, std::string_view queryUrl) {
  bool insertedIntoKind = false;
  // Runs of listed records are made and asked about at once, and the items
  // that the answers say are missing are requested ahead. What happens to
  // each record, and every report and failure, still comes in list order as
  // if each were asked about alone just before it is handled: a record that
  // can't be made fails when its turn comes, a record that an insert of this
  // run may have made present is asked about again, and an answer fetched
  // ahead is used only when its record's turn finds it missing. Every lookup
  // on the pass's connection sees the inserts before it: the batch is flushed
  // first. (Answers asked ahead on other connections are used only before the
  // kind's first insert.)
  for (std::size_t begin = 0; begin < objects.size(); begin += kLookupRun) {
    const std::size_t end = std::min(objects.size(), begin + kLookupRun);
    batch.flush();
    std::optional<std::vector<bool>> held;
    if (lookups && !insertedIntoKind) held = lookups->take(begin / kLookupRun);
    // A run answered whole and found held before any insert into the kind
    // needs nothing more: none of its records is fetched or reported, and
    // each could be made (the answer would stop at one that can't).
    if (held && held->size() == end - begin &&
        std::all_of(held->begin(), held->end(), [](bool h) { return h; })) {
      continue;
    }
    std::vector<AnyRecord> targets;
    targets.reserve(end - begin);
    std::exception_ptr unmade;
    for (std::size_t i = begin; i < end; ++i) {
      try {
        targets.push_back(makeListedRecord(objects[i], it));
      } catch (...) {
        unmade = std::current_exception();
        break;
      }
    }
    if (!held || held->size() != targets.size()) held = itemsExist(targets, store);
    bool askEach = !held;
    IdentityIndex inserted(lookupTypes);
    IdentityIndex expected(lookupTypes);  // the records requested ahead
    std::vector<bool> requested(targets.size(), false);
    std::size_t ahead = 0;
    auto requestAhead = [&](std::size_t current) {
      ahead = std::max(ahead, current);
      while (!askEach && ahead < targets.size() && fetcher.outstanding() < kItemsAhead) {
        const std::size_t k = ahead++;
        // A record that may be the same as one requested before it is left
        // to its turn, which will likely find it inserted.
        if ((*held)[k] || expected.mayHold(targets[k])) continue;
        Result<std::string> keys = itemPathKeys(targets[k]);
        if (!keys) continue;
        expected.add(targets[k]);
        fetcher.queue(begin + k, serverUrl(settings, std::string(queryUrl) + keys.value()));
        requested[k] = true;
      }
    };

    for (std::size_t j = 0; j < targets.size(); ++j) {
      requestAhead(j);
      const AnyRecord& target = targets[j];
      bool exists = false;
      if (askEach || inserted.mayHold(target)) {
        batch.flush();
        exists = itemExists(target, store);
      } else {
        exists = (*held)[j];
      }
      if (exists) {
        if (requested[j]) fetcher.drop(begin + j);
        continue;
      }
      std::string targetText = recordText(target);
      batch.report(Severity::kInformational, "Item " + std::string(reportName(target)) + " : " +
                                                 targetText + " did not exist, syncing...");

      // A key or time without a path form fails the request for the item.
      std::string path =
          std::string(queryUrl) + checkError(itemPathKeys(target), "syncItems GetFull");
      if (!requested[j]) fetcher.queue(begin + j, serverUrl(settings, path));
      if (!batch.empty() && !fetcher.arrivedBy(begin + j, batch.heldSince() + kHeldInsertsWait)) {
        batch.send();
      }
      GetOutcome item = fetcher.take(begin + j);
      checkError(item.requestError, "syncItems GetFull");
      checkError(item.readError, "syncWikis ReadFullBody");
      // An item's few members are decoded into room on the stack.
      unsigned char room[8192];
      boost::json::monotonic_resource arena(room, sizeof room);
      boost::json::object whole =
          checkError(decodeItemBody(item.body, &arena), "fullItem Unmarshal");
      AnyRecord fullItem = mapToStruct(whole, it);

      batch.report(Severity::kDebug, "Saving item " + targetText);
      if (!insertedIntoKind && lookups) lookups->stop();
      insertedIntoKind = true;
      batch.insert(fullItem);
      // A whole record of another identity than its list record may be what
      // a later listed record names: ask about the rest of the run one by one.
      if (sameIdentity(fullItem, target)) {
        inserted.add(target);
      } else {
        askEach = true;
      }
    }
    if (unmade) std::rethrow_exception(unmade);
  }
  batch.flush();
}

// The work of one kind, with the pass's store. Inserts go to the target in
// batches; the outcome is that of inserting each record alone.
void syncKind(Transport& tr, ListPrefetch::Download& download, PassStore& store,
              const std::vector<PassStore*>& lookupStores, const ServiceConfiguration& settings,
              const AnyRecord& it, std::string_view queryUrl, const ReportSink& sink) {
  // Every report of the kind is sent by the time this returns or raises.
  QueuedReports log(std::string(kSyslogTag), sink.socketPaths);

  // The list is decoded as it arrives (its text is never held whole), and
  // its first runs are asked about on the lookup connections while the rest
  // still arrives. Those answers are good until the pass first inserts into
  // the kind; from then on each run is asked about at its turn.
  //
  // Where the kind's identity can be compared in memory, the target's keys
  // of the kind are read at once on the first lookup connection while the
  // list arrives, and the runs are answered from them; otherwise every
  // lookup connection asks about runs.
  ListStream& listed = download.list;
  std::unique_ptr<TargetKeys> heldKeys;
  std::optional<LookupAhead> lookups;
  if (!lookupStores.empty()) {
    heldKeys = TargetKeys::start(*lookupStores.front(), it.index());
    std::vector<LookupAhead::AskRun> askers;
    for (PassStore* lookupStore : lookupStores) {
      if (heldKeys) {
        askers.push_back(
            [&heldKeys](const std::vector<AnyRecord>& records) { return heldKeys->held(records); });
      } else {
        askers.push_back([lookupStore](const std::vector<AnyRecord>& records) {
          return itemsExist(records, *lookupStore);
        });
      }
    }
    lookups.emplace(
        std::move(askers), listed, kLookupRun, kLookupRunsAhead,
        [&](std::string_view text, AnyRecord& record) { makeListedRecordInto(text, it, record); });
  }
  download.wait();
  checkError(download.outcome.requestError, "syncItems Get");
  checkError(download.outcome.readError, "syncItems ReadAll");
  checkError(download.unlisted, "syncItems Unmarshal");
  const std::deque<std::string_view>& objects = listed.records();
  if (objects.empty()) return;

  const std::optional<std::vector<std::string>>& types = store.lookupTypes(it.index());
  const std::vector<std::string> lookupTypes = types ? *types : std::vector<std::string>{};
  ItemFetcher fetcher(tr, kItemConnections);
  InsertBatch batch(store, log);
  try {
    syncListed(objects, store, batch, fetcher, lookups, lookupTypes, settings, it, queryUrl);
  } catch (...) {
    // The records before the failing step are inserted and reported before
    // its failure is; a failure of theirs comes first and replaces it.
    batch.flush();
    throw;
  }
}

}  // namespace

void syncAll(Transport& tr, ServiceConfiguration settings, const ReportSink& sink) {
  SyslogWriter log(std::string(kSyslogTag), sink.socketPaths);
  // One connection to the target for the whole pass, made at its first
  // statement; it is closed when the pass ends, by a failure too, so the next
  // pass starts on a fresh one.
  PassStore store(settings);
  // Connections that only look listed records up, ahead of the pass; each
  // connects at its first statement and closes with the pass.
  std::vector<std::unique_ptr<PassStore>> lookupConnections;
  std::vector<PassStore*> lookupStores;
  for (std::size_t i = 0; i < kLookupConnections; ++i) {
    lookupConnections.push_back(std::make_unique<PassStore>(settings));
    lookupStores.push_back(lookupConnections.back().get());
  }
  // The lists, asked for ahead on connections of their own beside the item
  // requests' (the transport and its first helpers).
  std::vector<std::string> listUrls;
  forEachKind([&]<class R>(std::type_identity<R>) {
    listUrls.push_back(serverUrl(settings, RecordTraits<R>::kListPath));
  });
  std::vector<Transport*> listTransports;
  for (std::size_t i = 0; i <= kListsAhead; ++i) {
    Transport* helper = tr.helper(kItemConnections - 1 + i);
    if (helper == nullptr) {
      listTransports = {&tr};  // one list at a time, on the transport itself
      break;
    }
    listTransports.push_back(helper);
  }
  ListPrefetch lists(std::move(listUrls), std::move(listTransports));
  // The recovery step runs before the writer above is closed.
  recoverAndLog(
      kSyslogTag,
      [&] {
        std::size_t index = 0;
        forEachKind([&]<class R>(std::type_identity<R>) {
          log.send(Severity::kInformational, RecordTraits<R>::kProgressReport);
          syncKind(tr, lists.take(index++), store, lookupStores, settings, AnyRecord(R{}),
                   RecordTraits<R>::kItemPathPrefix, sink);
        });
      },
      sink.socketPaths);
}

MaybeError syncItems(Transport& tr, const ServiceConfiguration& settings, const AnyRecord& it,
                     std::string_view queryListUrl, std::string_view queryUrl,
                     const ReportSink& sink) {
  PassStore store(settings);
  ListPrefetch list({serverUrl(settings, queryListUrl)}, {&tr});
  syncKind(tr, list.take(0), store, {}, settings, it, queryUrl, sink);
  return std::nullopt;
}

}  // namespace repl::client
