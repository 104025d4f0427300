// Whether the target holds the records of a list that comes in key order,
// found by merging the list with the target's keys read in the same order: a
// full list walks the target's index once instead of probing it for each
// key. Used only for a kind whose key columns compare as uuids and times
// (client/key_columns.h: their bytes order them as the database does, in
// every database and collation), on a target whose table has an index on
// those columns in that order.
//
// The target's keys are read in chunks, each one short statement of its own
// from the last key read on ("where (keys) > (last) order by keys limit N"),
// so no snapshot is held for long and the memory is one chunk's. A run is
// merged only when its keys are in order and none is below the last key
// merged; any other run, and every run once the list has shown itself
// unordered (a server that sends the database's order), is answered by
// `otherwise`. Runs are merged in the order of their numbers: an asker waits
// a little for the runs before its own, and one that comes too late is left
// to `otherwise`.
//
// A key is held when a chunk read at its turn holds it, so the answers are
// those of the moment each chunk was read; the pass uses them only until its
// first insert into the kind, like other answers asked ahead.
//
// held() may be called from several threads at once, each with a connection
// of its own; the merge itself takes one at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/held_lookup.h"
#include "client/key_bytes.h"
#include "client/store.h"
#include "common/kind.h"
#include "common/thread_annotations.h"

namespace repl::client {

class MergedKeys : public HeldLookup {
 public:
  // Target keys read per statement.
  static constexpr std::size_t kChunkKeys = 16384;

  // The merge of `kind`'s lists on the target `store` reaches (asked there
  // at once); nothing where its keys can't be merged there.
  static std::unique_ptr<MergedKeys> start(Kind kind, PassStore& store,
                                           std::unique_ptr<HeldLookup> otherwise,
                                           std::size_t chunkKeys = kChunkKeys);

  std::optional<std::vector<bool>> held(std::size_t run, const std::vector<AnyRecord>& records,
                                        PassStore& connection) override;

 private:
  MergedKeys(std::vector<KeyForm> forms, std::string firstChunk, std::string nextChunk,
             std::size_t chunkKeys, std::unique_ptr<HeldLookup> otherwise);

  // -1, 0 or 1 as key `a` sorts before, with or after `b` in the target's order.
  int compare(std::string_view a, std::string_view b) const;
  // Whether each of `keys` (in order, none below the last merged) is held;
  // nothing when the target couldn't be read.
  std::optional<std::vector<bool>> merge(const std::string& keys, PassStore& connection)
      REQUIRES(mutex_);
  // The next chunk of the target's keys; false when reading it failed.
  bool readChunk(PassStore& connection) REQUIRES(mutex_);

  const std::vector<KeyForm> forms_;
  const std::size_t width_;  // bytes of one key
  const std::string firstChunk_, nextChunk_;
  const std::size_t chunkKeys_;
  const std::unique_ptr<HeldLookup> otherwise_;

  Mutex mutex_;
  std::condition_variable merged_;
  std::size_t nextRun_ GUARDED_BY(mutex_) = 0;  // runs below have had their turn
  std::size_t unorderedRuns_ GUARDED_BY(mutex_) = 0;
  bool givenUp_ GUARDED_BY(mutex_) = false;
  std::string lastMerged_ GUARDED_BY(mutex_);  // the last listed key merged
  std::string chunk_ GUARDED_BY(mutex_);       // target keys, width_ bytes each
  std::size_t cursor_ GUARDED_BY(mutex_) = 0;  // the first key of the chunk not passed
  bool chunkRead_ GUARDED_BY(mutex_) = false;  // a chunk has been read
  bool exhausted_ GUARDED_BY(mutex_) = false;  // the chunk read holds the target's last key
};

}  // namespace repl::client
