// The identities of the records a pass has inserted since it last asked the
// target about a run of listed records, so that a later listed record whose
// answer may have changed by those inserts is asked about again.
//
// The test errs only on the side of "may be the same": two keys the database
// would take as equal always match here. Keys read through uuid_in compare by
// their hexadecimal digits, texts byte for byte, a time by its instant for a
// column with time zone and by its date and time of day without one, within a
// microsecond either way (the database rounds fractions to microseconds).
// A parameter of any other type matches everything.
//
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/records.h"

namespace repl::client {

class IdentityIndex {
 public:
  // `types`: the database's types of the lookup parameters of the kind.
  explicit IdentityIndex(std::vector<std::string> types) : types_(std::move(types)) {}

  void add(const AnyRecord& record);
  bool mayHold(const AnyRecord& record) const;
  void clear() { entries_.clear(); }

 private:
  // The parts compared exactly, and the time (seconds, nanoseconds) compared
  // with the tolerance; no time when the identity has none or it matches all.
  struct Key {
    std::string exact;
    std::optional<std::pair<int64_t, int32_t>> time;
  };
  Key keyOf(const AnyRecord& record) const;

  std::vector<std::string> types_;
  std::unordered_multimap<std::string, std::optional<std::pair<int64_t, int32_t>>> entries_;
};

}  // namespace repl::client
