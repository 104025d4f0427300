// The target's answers for the runs of one list, asked ahead of the pass on
// connections of their own: while the list still arrives, and while the pass
// works through one run, the database already looks up the next ones,
// several at once. Each answer is the set-based lookup (itemsExist) of the
// run's records, made exactly as the pass makes them, and stops where a
// record can't be made or the list ends.
//
// An answer is only as fresh as the moment its statement ran: the pass uses
// answers asked ahead only until its first insert into the kind, and stops
// the asking then (see stop()). At most `runsAhead` runs are asked about
// beyond the last one taken. Answers about a list that turns out to fail are
// never used; asking about it only reads the target.
//
// The owner's thread calls take/stop; the destructor stops and waits for the
// statements under way. `stores` and `list` must outlive the LookupAhead, and
// the stores be used by nothing else meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/list_stream.h"
#include "client/store.h"
#include "common/records.h"

namespace repl::client {

class LookupAhead {
 public:
  using MakeRecord = std::function<AnyRecord(const boost::json::object&)>;  // throws when it can't

  LookupAhead(const std::vector<PassStore*>& stores, ListStream& list, std::size_t runLength,
              std::size_t runsAhead, MakeRecord make);
  ~LookupAhead();
  LookupAhead(const LookupAhead&) = delete;
  LookupAhead& operator=(const LookupAhead&) = delete;

  // The answer for run `run` (records run * runLength onwards), once it is
  // in; nothing when its statement failed or the asking was stopped first.
  std::optional<std::vector<bool>> take(std::size_t run);
  // No further run is asked about; statements under way finish.
  void stop();

 private:
  void work(PassStore& store);

  ListStream& list_;
  const std::size_t runLength_, runsAhead_;
  const MakeRecord make_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t next_ = 0;   // the next run to ask about
  std::size_t taken_ = 0;  // runs below this are taken
  std::map<std::size_t, std::optional<std::vector<bool>>> answers_;
  std::vector<std::thread> workers_;
};

}  // namespace repl::client
