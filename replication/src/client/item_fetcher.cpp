#include "client/item_fetcher.h"

#include "client/detaching_sink.h"

#include <algorithm>
#include <utility>

#include "client/item_batch.h"
#include "common/failure.h"

namespace repl::client {
namespace {

// The outcome of a request, with what it raised as the request's failure:
// the connection's thread is the request's edge.
template <class Request>
GetOutcome outcomeOf(Request&& request) {
  StatusOr<GetOutcome> outcome = statusOf(std::forward<Request>(request));
  if (outcome) return std::move(outcome).value();
  GetOutcome failed;
  failed.requestError = outcome.status();
  return failed;
}

// What an answer holds while it waits for the pass: its text, and its bytes
// when they came apart.
std::size_t heldSize(const GetOutcome& outcome) {
  return outcome.body.size() + (outcome.bytes ? outcome.bytes->size() : 0);
}

}  // namespace

ItemFetcher::ItemFetcher(std::vector<Transport*> transports, BatchWindow::Limits window)
    : window_(window) {
  busy_.assign(transports.size(), false);
  startable_.resize(transports.size());
  for (std::size_t slot = 0; slot < transports.size(); ++slot) {
    workers_.emplace_back([this, slot, transport = transports[slot]] { work(slot, transport); });
  }
}

ItemFetcher::~ItemFetcher() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    queued_.clear();
    gathered_.clear();
  }
  // Each worker waits on its own condition variable. One that is in a request finishes it before
  // it sees stopping_, so the join can last that long.
  for (std::condition_variable& startable : startable_) startable.notify_one();
  for (std::thread& worker : workers_) worker.join();
}

void ItemFetcher::route(Kind kind, std::optional<BatchRoute> batch, std::string_view bytesMember) {
  MutexLock lock(mutex_);
  const std::optional<double> earlier = batch ? batch->bytesPerRecord : std::nullopt;
  Route& route = routes_[kind];
  route.batch = std::move(batch);
  route.bytesMember = bytesMember;
  route.size = BatchWindow::KindSize(earlier);
}

ItemFetcher::Route& ItemFetcher::routeOf(Kind kind) {
  // A kind never routed goes one by one, its answers whole.
  return routes_.try_emplace(kind).first->second;
}

GetOutcome ItemFetcher::getItem(Transport& transport, const std::string& url,
                                const std::string& bytesMember) {
  if (bytesMember.empty()) return transport.get(url);
  DetachingSink sink(bytesMember, false);
  GetOutcome outcome = transport.get(url, sink);
  // A value not as the server writes it: the answer whole, as always.
  if (sink.failed()) return transport.get(url);
  outcome.body = sink.takeText();
  outcome.bytes = sink.takeBytes(0);
  return outcome;
}

std::optional<std::size_t> ItemFetcher::nextJob() const {
  for (std::size_t i = 0; i < queued_.size(); ++i) {
    const Job& job = queued_[i];
    if (!job.batch) return i;
    const Route& route = routes_.at(job.kind);
    // A batch that waits for its kind's first answer (the kind's size) lets
    // those of other kinds behind it go.
    if (route.batchesUnderWay >= route.size.batchesAtOnce()) continue;
    if (!window_.allows(batchesUnderWay_, underWayBytes_, route.size, route.batchesUnderWay,
                        job.ids.size(), heldBytes_)) {
      return std::nullopt;
    }
    return i;
  }
  return std::nullopt;
}

bool ItemFetcher::mayStart(std::size_t slot) const {
  if (queued_.empty() || busy_[slot] || !nextJob()) return false;
  for (std::size_t lower = 0; lower < slot; ++lower) {
    if (!busy_[lower]) return false;
  }
  return true;
}

void ItemFetcher::wakeNextStarter() {
  if (queued_.empty()) return;
  for (std::size_t slot = 0; slot < busy_.size(); ++slot) {
    if (!busy_[slot]) {
      startable_[slot].notify_one();
      return;
    }
  }
}

void ItemFetcher::work(std::size_t slot, Transport* transport) {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && !mayStart(slot)) lock.wait(startable_[slot]);
    if (stopping_) return;
    const auto at = queued_.begin() + static_cast<std::ptrdiff_t>(*nextJob());
    Job job = std::move(*at);
    queued_.erase(at);
    busy_[slot] = true;
    wakeNextStarter();  // more queued: the next idle connection starts one
    if (job.batch) {
      runBatch(std::move(job), *transport);
    } else if (auto found = wanted_.find(job.ids.front()); found != wanted_.end()) {
      const std::string url = found->second.itemUrl;
      const std::string member = routeOf(found->second.kind).bytesMember;
      lock.unlock();
      GetOutcome outcome = outcomeOf([&] { return getItem(*transport, url, member); });
      lock.lock();
      arrive(job.ids.front(), std::move(outcome));
    }
    busy_[slot] = false;
    // This connection is idle again; when a lower one is idle too, that one
    // starts the next request.
    if (!mayStart(slot)) wakeNextStarter();
  }
}

void ItemFetcher::runBatch(Job job, Transport& transport) {
  Route& route = routeOf(job.kind);
  if (!route.batch) return;
  // A batch gathered before the kind's size was known names no more records
  // than the window now allows; the rest go next.
  if (const std::size_t most = route.size.recordsPerBatch(route.batch->maxRecords);
      job.ids.size() > most) {
    queued_.push_front(Job{std::vector<std::size_t>(
                               job.ids.begin() + static_cast<std::ptrdiff_t>(most), job.ids.end()),
                           true, job.kind});
    job.ids.resize(most);
  }
  // Records dropped since they were queued are left out.
  std::vector<std::size_t> ids;
  std::vector<std::string_view> listed;
  for (std::size_t id : job.ids) {
    if (auto found = wanted_.find(id); found != wanted_.end()) {
      ids.push_back(id);
      listed.push_back(found->second.listed);
    }
  }
  if (ids.empty()) return;
  const std::string url = route.batch->url;
  const std::string body = batchItemsBody(job.kind, listed);
  const std::string member = route.bytesMember;
  GetOptions options;
  options.acceptEncoding = route.batch->acceptEncoding;
  const std::size_t expected = route.size.expectedBytes(ids.size());
  ++batchesUnderWay_;
  ++route.batchesUnderWay;
  underWayBytes_ += expected;
  // The caller's lock, let go while the batch is under way. A large answer's
  // bytes members are detached as it arrives; one that can't be fails the
  // batch, whose records then go one by one.
  mutex_.unlock();
  // Otherwise the answer is taken apart into its elements as it arrives,
  // never held whole.
  std::optional<DetachingSink> sink;
  std::optional<ListStream> elements;
  if (!member.empty()) {
    sink.emplace(member, true);
  } else {
    elements.emplace(ListStream::Keeping::kTakenApart);
  }
  GetOutcome posted = outcomeOf([&] {
    return transport.post(url, body, sink ? static_cast<BodySink&>(*sink) : *elements, options);
  });
  std::optional<std::vector<std::string>> answers;
  if (sink) {
    posted.body = sink->failed() ? std::string() : sink->takeText();
    if (!sink->failed()) answers = batchItemsAnswer(posted, ids.size());
  } else {
    answers = batchItemsAnswer(posted, *elements, ids.size());
  }
  mutex_.lock();
  --batchesUnderWay_;
  --route.batchesUnderWay;
  underWayBytes_ -= expected;
  if (answers) {
    std::size_t bytes = 0;
    for (const std::string& answer : *answers) bytes += answer.size();
    route.size.answered(answers->size(), bytes);
    window_.answered(posted.firstByte, BatchWindow::Clock::now());
  }
  settleBatch(job.kind, ids, std::move(answers), sink ? &*sink : nullptr);
}

void ItemFetcher::settleBatch(Kind kind, const std::vector<std::size_t>& ids,
                              std::optional<std::vector<std::string>> answers,
                              DetachingSink* detached) {
  const std::size_t answered = answers ? answers->size() : 0;
  for (std::size_t i = 0; i < answered; ++i) {
    GetOutcome outcome;
    outcome.status = 200;
    outcome.body = std::move((*answers)[i]);
    if (detached != nullptr) outcome.bytes = detached->takeBytes(i);
    arrive(ids[i], std::move(outcome));
  }
  std::vector<std::size_t> unanswered;
  for (std::size_t i = answered; i < ids.size(); ++i) {
    if (wanted_.count(ids[i]) != 0) unanswered.push_back(ids[i]);
  }
  if (unanswered.empty()) return;
  // Next in line: the rest of a short answer as a batch again, or the records
  // of a failed batch one by one, in their order.
  if (answers) {
    queued_.push_front(Job{std::move(unanswered), true, kind});
  } else {
    ++batchesRefused_;
    for (auto id = unanswered.rbegin(); id != unanswered.rend(); ++id) {
      queued_.push_front(Job{{*id}, false, kind});
    }
  }
}

void ItemFetcher::arrive(std::size_t id, GetOutcome outcome) {
  if (wanted_.count(id) == 0) return;
  heldBytes_ += heldSize(outcome);
  if (auto earlier = arrived_.find(id); earlier != arrived_.end()) {
    heldBytes_ -= heldSize(earlier->second);
  }
  arrived_.insert_or_assign(id, std::move(outcome));
  if (awaited_ == id) arrivedAwaited_.notify_one();
}

void ItemFetcher::queue(Kind kind, std::size_t id, std::string itemUrl, std::string_view listed) {
  MutexLock lock(mutex_);
  wanted_.insert_or_assign(id, Wanted{kind, std::move(itemUrl), listed});
  const Route& route = routeOf(kind);
  const std::size_t alone = batchItemsBodySize({listed});
  // A batch holds records of one kind.
  if (!gathered_.empty() && gatheredKind_ != kind) sealGathered();
  if (!route.batch || alone >= route.batch->maxBodyBytes) {
    queued_.push_back(Job{{id}, false, kind});
  } else {
    if (!gathered_.empty() && gatheredBytes_ + 1 + listed.size() >= route.batch->maxBodyBytes) {
      sealGathered();
    }
    gatheredKind_ = kind;
    gatheredBytes_ = gathered_.empty() ? alone : gatheredBytes_ + 1 + listed.size();
    gathered_.push_back(id);
    // Gathered up to the size the window knows for the kind, or to the
    // route's bound while it knows none (the batch is split when it goes).
    const std::size_t most = route.size.bytesPerRecord()
                                 ? route.size.recordsPerBatch(route.batch->maxRecords)
                                 : route.batch->maxRecords;
    if (gathered_.size() >= most) sealGathered();
  }
  wakeNextStarter();
}

void ItemFetcher::sealGathered() {
  if (gathered_.empty()) return;
  queued_.push_back(Job{std::move(gathered_), true, gatheredKind_});
  gathered_.clear();
  gatheredBytes_ = 0;
}

void ItemFetcher::sendGathered() {
  MutexLock lock(mutex_);
  sealGathered();
  wakeNextStarter();
}

GetOutcome ItemFetcher::take(std::size_t id) {
  MutexLock lock(mutex_);
  if (std::find(gathered_.begin(), gathered_.end(), id) != gathered_.end()) {
    sealGathered();
    wakeNextStarter();
  }
  awaited_ = id;
  while (arrived_.count(id) == 0) lock.wait(arrivedAwaited_);
  awaited_.reset();
  GetOutcome outcome = std::move(arrived_.at(id));
  arrived_.erase(id);
  wanted_.erase(id);
  heldBytes_ -= heldSize(outcome);
  wakeNextStarter();  // room in the window's budget
  return outcome;
}

// Leaves the outcome in place, so a take after true returns without waiting.
bool ItemFetcher::arrivedBy(std::size_t id, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  if (std::find(gathered_.begin(), gathered_.end(), id) != gathered_.end()) {
    sealGathered();
    wakeNextStarter();
  }
  awaited_ = id;
  // Asked once more after the deadline, as a wait that timed out may have
  // raced the answer.
  while (arrived_.count(id) == 0 && lock.waitUntil(arrivedAwaited_, deadline)) continue;
  const bool arrived = arrived_.count(id) != 0;
  awaited_.reset();
  return arrived;
}

void ItemFetcher::drop(std::size_t id) {
  MutexLock lock(mutex_);
  wanted_.erase(id);
  if (auto found = arrived_.find(id); found != arrived_.end()) {
    heldBytes_ -= heldSize(found->second);
    arrived_.erase(found);
    wakeNextStarter();
  }
  std::erase(gathered_, id);
  for (auto job = queued_.begin(); job != queued_.end(); ++job) {
    if (std::find(job->ids.begin(), job->ids.end(), id) == job->ids.end()) continue;
    std::erase(job->ids, id);
    if (job->ids.empty()) queued_.erase(job);
    break;
  }
}

std::optional<double> ItemFetcher::bytesPerRecord(Kind kind) const {
  MutexLock lock(mutex_);
  auto found = routes_.find(kind);
  if (found == routes_.end()) return std::nullopt;
  return found->second.size.bytesPerRecord();
}

std::size_t ItemFetcher::batchesRefused() const {
  MutexLock lock(mutex_);
  return batchesRefused_;
}

bool ItemFetcher::hasRoomAhead(std::size_t least) const {
  MutexLock lock(mutex_);
  if (wanted_.size() < least) return true;
  std::size_t perBatch = 0;
  for (const auto& [kind, route] : routes_) {
    if (route.batch) perBatch = std::max(perBatch, route.batch->maxRecords);
  }
  return wanted_.size() < (window_.wanted() + 1) * perBatch;
}

// Counts records from queue until take or drop, including those already arrived.
std::size_t ItemFetcher::outstanding() const {
  MutexLock lock(mutex_);
  return wanted_.size();
}

}  // namespace repl::client
