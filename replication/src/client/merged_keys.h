// Whether the target holds the records of a run, found by merging the run's
// keys, sorted, with the target's keys between the run's least and greatest
// read in the same order: where the list comes in key order, each run spans
// a small part of the key space, and the target walks that part of its index
// once instead of probing it for every key. Used only for a kind whose key
// columns compare as uuids and times (client/key_columns.h: their bytes
// order them as the database does, in every database and collation), on a
// target whose table has an index on those columns in that order.
//
// Each run is one short statement of its own ("where (keys) between (least)
// and (greatest) order by keys limit N"), so runs go side by side on their
// askers' connections, no snapshot is held for long, and the memory is a
// run's. A run whose part of the key space holds more of the target's keys
// than the limit (a list in the database's order spans it all) is answered
// by `otherwise`, and so is every later run once two did.
//
// The answers are those of the moment each run's keys were read; the pass
// uses them only until its first insert into the kind, like other answers
// asked ahead.
//
// held() may be called from several threads at once, each with a connection
// of its own.
#pragma once

#include <atomic>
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

namespace repl::client {

class MergedKeys : public HeldLookup {
 public:
  // The target's keys a run may span, as a multiple of its own, beyond a few.
  static constexpr std::size_t kSpanFactor = 4;
  static constexpr std::size_t kSpanSlack = 64;

  // The merge of `kind`'s runs on the target `store` reaches (asked there
  // at once); nothing where its keys can't be merged there.
  static std::unique_ptr<MergedKeys> start(Kind kind, PassStore& store,
                                           std::unique_ptr<HeldLookup> otherwise);

  std::optional<std::vector<bool>> held(std::size_t run, const std::vector<AnyRecord>& records,
                                        PassStore& connection) override;

 private:
  MergedKeys(std::vector<KeyForm> forms, std::string spanStatement,
             std::unique_ptr<HeldLookup> otherwise);

  // -1, 0 or 1 as key `a` sorts before, with or after `b` in the target's order.
  int compare(std::string_view a, std::string_view b) const;
  // Whether each of `keys` (width_ bytes each) is held; nothing when the
  // target's keys between the least and the greatest couldn't be read or
  // are more than `limit`.
  std::optional<std::vector<bool>> merge(const std::string& keys, std::size_t limit,
                                         PassStore& connection) const;

  const std::vector<KeyForm> forms_;
  const std::size_t width_;  // bytes of one key
  const std::string spanStatement_;
  const std::unique_ptr<HeldLookup> otherwise_;
  std::atomic<std::size_t> tooWide_{0};  // runs whose span held too many keys
};

}  // namespace repl::client
