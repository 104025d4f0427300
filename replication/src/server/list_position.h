// A list position: the snapshot a streamed list was read in, in the database
// it was read from, as the "Repl-Position" header carries it and a client
// sends it back as "since":
//   v1.<system>.<timeline>.<database>.<created>.<xmin>.<xmax>.<running>.<lsn>
// all decimal: the cluster's system identifier, the timeline of its latest
// checkpoint, the database's oid and the id of the transaction that made its
// pg_database row, the snapshot's xmin and xmax as 64-bit transaction ids,
// the number of transactions it saw in progress, and the WAL position.
// And the rule that decides whether an incremental list since a position can
// be answered from the current snapshot, or is refused (409).
// Plain values and stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace repl::server {

struct ListPosition {
  std::uint64_t system = 0;
  std::uint64_t timeline = 0;
  std::uint64_t database = 0;
  std::uint64_t created = 0;
  std::uint64_t xmin = 0;
  std::uint64_t xmax = 0;
  std::uint64_t running = 0;
  std::uint64_t lsn = 0;

  bool operator==(const ListPosition&) const = default;
};

// A position's text is at most this long (and only [0-9a-z.-]).
inline constexpr std::size_t kPositionTextLimit = 256;

std::string formatPosition(const ListPosition& position);

// Strict: "v1" and exactly eight further fields, each decimal digits only (no
// sign, no leading zero but in "0" itself, no overflow of 64 bits), and an
// xmin not above the xmax. Nothing otherwise.
std::optional<ListPosition> parsePosition(std::string_view text);

// What a list request's query asks for: the full list (no "since"), the
// list since a position, or a "since" that is no position (malformed, given
// twice); other members are ignored.
struct MalformedSince {};
using ListSince = std::variant<std::monostate, ListPosition, MalformedSince>;
ListSince sinceOfQuery(std::string_view rawQuery);

// Ids closer than this below the current snapshot's xmax are compared
// exactly through age(); a position whose xmin is this far or farther below
// is refused as too old.
inline constexpr std::uint64_t kComparableIds = (std::uint64_t{1} << 31) - (std::uint64_t{1} << 28);

// Why the current snapshot (`now`) can't answer a list since `since`;
// nothing when it can. `ageOfSinceXmin` is age() of since's xmin taken as a
// 32-bit id, read in the same transaction as `now` (nothing when the
// database gave none): the incremental list compares every row's age(xmin)
// with it, so it must reach at least from since's xmin to now's xmax.
std::optional<std::string> positionRefusal(const ListPosition& since, const ListPosition& now,
                                           std::optional<std::int64_t> ageOfSinceXmin);

// Whether no transaction ended between the two snapshots, so that no row
// can be new: the same xmax and the same number in progress (an xmax that
// didn't move leaves only transactions of the earlier in-progress list
// running, so the same number means the same transactions).
bool nothingEndedSince(const ListPosition& since, const ListPosition& now);

}  // namespace repl::server
