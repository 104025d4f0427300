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
// An identity's exact parts are laid out as bytes (a uuid's digits two to a
// byte, a text as it is, each after its length, so that no two identities'
// parts run together) and kept as a hash of those bytes: two identities
// whose hashes meet match, which errs on the side of "may be the same", and
// an entry costs no copy of its parts.
//
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  using KeyTime = std::optional<std::pair<int64_t, int32_t>>;
  // The parts compared exactly into `exact` (replacing what it held); the
  // time (seconds, nanoseconds) compared with the tolerance, none when the
  // identity has none or it matches all.
  KeyTime keyOf(const AnyRecord& record, std::string& exact) const;
  // The hash of an identity's exact parts; the hash table takes it as it is.
  struct SameHash {
    std::size_t operator()(std::uint64_t hash) const { return static_cast<std::size_t>(hash); }
  };
  std::uint64_t hashOf(const AnyRecord& record, KeyTime& time) const;

  std::vector<std::string> types_;
  mutable std::string scratch_;  // the exact parts of the identity at hand
  std::unordered_multimap<std::uint64_t, KeyTime, SameHash> entries_;
};

}  // namespace repl::client
