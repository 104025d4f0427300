// The target's answers for the runs of one list, asked ahead of the pass on
// threads of their own: while the list still arrives, and while the pass
// works through one run, the next ones are already asked about, several at
// once. Each thread asks in its own way, made to give exactly the pass's own
// answer: the set-based lookup (itemsExist) on a connection of its own, or
// the keys the target held when they were read at once (TargetKeys). An
// answer stops where a record can't be made or the list ends.
//
// An answer is only as fresh as the moment it was asked: the pass uses
// answers asked ahead only until its first insert into the kind, and stops
// the asking then (see stop()). At most `runsAhead` runs are asked about
// beyond the last one taken. Answers about a list that turns out to fail are
// never used; asking about it only reads the target.
//
// The owner's thread calls take/stop; the destructor stops and waits for the
// askers under way. What the askers use and `list` must outlive the
// LookupAhead, and be used by nothing else meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "client/list_stream.h"
#include "client/store.h"
#include "common/records.h"
#include "common/thread_annotations.h"

namespace repl::client {

class LookupAhead {
 public:
  // Makes a record from its published text into the one given (which may
  // hold an earlier record, whose room it may use); false when it can't.
  using MakeRecord = std::function<bool(std::string_view, AnyRecord&)>;
  // Whether the target holds each record of a run; nothing when it can't say.
  using AskRun = std::function<std::optional<std::vector<bool>>(const std::vector<AnyRecord>&)>;

  // One thread for each asker.
  LookupAhead(std::vector<AskRun> askers, ListStream& list, std::size_t runLength,
              std::size_t runsAhead, MakeRecord make);
  ~LookupAhead();
  LookupAhead(const LookupAhead&) = delete;
  LookupAhead& operator=(const LookupAhead&) = delete;

  // The answer for run `run` (records run * runLength onwards), once it is
  // in; nothing when its asker couldn't say or the asking was stopped first.
  std::optional<std::vector<bool>> take(std::size_t run);
  // Whether take(run) would answer at once.
  bool answered(std::size_t run);
  // No further run is asked about; statements under way finish.
  void stop();

 private:
  void work(const AskRun& ask);

  ListStream& list_;
  const std::size_t runLength_, runsAhead_;
  const MakeRecord make_;
  Mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t next_ GUARDED_BY(mutex_) = 0;   // the next run to ask about
  std::size_t taken_ GUARDED_BY(mutex_) = 0;  // runs below this are taken
  std::map<std::size_t, std::optional<std::vector<bool>>> answers_ GUARDED_BY(mutex_);
  const std::vector<AskRun> askers_;
  std::vector<std::thread> workers_;
};

}  // namespace repl::client
