#include "client/lookup_ahead.h"

#include <algorithm>
#include <utility>

#include "common/failure.h"

namespace repl::client {

LookupAhead::LookupAhead(std::vector<AskRun> askers, ListStream& list, std::size_t runLength,
                         std::size_t runsAhead, MakeRecord make)
    : list_(list),
      runLength_(runLength),
      runsAhead_(runsAhead),
      make_(std::move(make)),
      askers_(std::move(askers)) {
  for (const AskRun& ask : askers_) workers_.emplace_back([this, &ask] { work(ask); });
}

LookupAhead::~LookupAhead() {
  stop();
  list_.end();  // a thread waiting for a record that won't be asked about
  for (std::thread& worker : workers_) worker.join();
}

void LookupAhead::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void LookupAhead::work(const AskRun& ask) {
  // Kept from run to run, so that each run's records reuse the room of the
  // last one's texts.
  std::vector<AnyRecord> records;
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && next_ >= taken_ + runsAhead_) lock.wait(changed_);
    if (stopping_) return;
    const std::size_t run = next_++;
    lock.unlock();

    // The run's records as they arrive; the list may end within the run, or
    // before it.
    const RunTexts read = list_.waitForRun(run * runLength_, runLength_);
    const std::vector<std::string_view>& listed = read.texts;
    // (A run that couldn't be read back is taken as the list's end here:
    // the pass reads it again at its turn.)
    const bool listEnded = listed.size() < runLength_;
    records.resize(listed.size());
    // The pass fails at a record that can't be made when its turn comes; the
    // answer covers the records before it, as the pass's own run does. This
    // thread is the asking's edge: what fails leaves the run to the pass.
    StatusOr<std::optional<std::vector<bool>>> held = statusOf([&] {
      std::size_t made = 0;
      while (made < listed.size() && make_(listed[made], records[made])) ++made;
      records.resize(made);
      return records.empty() ? std::nullopt : ask(records);
    });

    lock.lock();
    answers_.emplace(run, held ? std::move(held).value() : std::nullopt);
    changed_.notify_all();
    if (listEnded) return;  // every later run is empty
  }
}

bool LookupAhead::answered(std::size_t run) {
  if (workers_.empty()) return true;
  MutexLock lock(mutex_);
  return answers_.count(run) != 0 || (stopping_ && run >= next_);
}

std::optional<std::vector<bool>> LookupAhead::take(std::size_t run) {
  if (workers_.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  taken_ = std::max(taken_, run + 1);
  changed_.notify_all();
  while (answers_.count(run) == 0 && !(stopping_ && run >= next_)) lock.wait(changed_);
  auto found = answers_.find(run);
  if (found == answers_.end()) return std::nullopt;
  std::optional<std::vector<bool>> held = std::move(found->second);
  answers_.erase(found);
  return held;
}

}  // namespace repl::client
