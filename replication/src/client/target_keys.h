// The identities of one kind's records that the target holds, read at once,
// so that listed records are found held or missing in memory rather than by
// a statement per run. Used only for a kind whose lookup compares each key
// column for equality with a uuid read through uuid_in or with a time, on
// columns of type uuid, timestamp or timestamptz: there the database's
// equality is that of the values' bytes.
//
// The key columns are copied out in binary (binary_copy_reader.h), in the
// order of the key columns (the order of the target's index on them, read
// through it where the table's pages are known visible), into a compact set
// of sorted keys (sorted_keys.h), so each held value is the database's own.
// Times are held with their sign bit turned over, so that their bytes sort
// as the times do; keys that come in another order are given up. A
// listed key is turned into the bytes that the text the lookup would send
// reads as (key_bytes.h: from the record's values where they say the text
// exactly), and only when that text is in a form the database reads plainly:
// a uuid of 36 characters in either case, a time of a year from 0001 to 9999
// with a valid date, a time of day below 24:00:00, no fraction beyond
// microseconds and an offset below 15 hours (the database ignores the offset
// for a column without time zone). A run with any other key gets no answer,
// and the pass asks the database, which then fails where it fails.
//
// The answers are those of the moment the keys were read; the pass uses them
// only until its first insert into the kind, like other answers asked ahead.
//
// held() may be called from several threads at once; the keys are read on a
// thread of the object's own, which the destructor waits for. `store` must
// outlive the object and be used by nothing else meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/key_bytes.h"
#include "client/sorted_keys.h"
#include "client/store.h"
#include "common/kind.h"
#include "common/thread_annotations.h"

namespace repl::client {

class TargetKeys {
 public:
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
  // Starts reading the keys of `kind`; nothing when
  // its identity can't be compared in memory on this target (a text key, a
  // column of another type, or the database couldn't say). Keys beyond
  // `maxKeyBytes` are not kept: the copy is given up, as if it had failed.
  static std::unique_ptr<TargetKeys> start(PassStore& store, Kind kind,
                                           std::size_t maxKeyBytes = kNoLimit);
  ~TargetKeys();
  TargetKeys(const TargetKeys&) = delete;
  TargetKeys& operator=(const TargetKeys&) = delete;

  // Whether the target held each of the records (all of the kind), once the
  // keys are read; nothing when reading them failed or a record's key is
  // outside the forms above.
  std::optional<std::vector<bool>> held(const std::vector<AnyRecord>& records);

  using Form = KeyForm;

 private:
  TargetKeys(PassStore& store, std::string copyStatement, std::vector<Form> forms,
             std::size_t maxKeyBytes);
  void read(PassStore& store, const std::string& copyStatement);

  // Turns the sign bit of each time of `key` over.
  void turnTimesOver(std::string& key) const;

  const std::vector<Form> forms_;
  const std::size_t width_;  // bytes of one key
  const std::size_t maxKeyBytes_;
  Mutex mutex_;
  std::condition_variable readDone_;
  bool done_ GUARDED_BY(mutex_) = false;
  bool usable_ GUARDED_BY(mutex_) = false;
  // Filled by the reading thread before done_, read-only afterwards.
  SortedKeys keys_;
  std::thread reader_;
};

}  // namespace repl::client
