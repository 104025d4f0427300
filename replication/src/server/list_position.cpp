/*
 * Carries a list position between its dotted text form and numbers, finds it in a request's query,
 * and judges it against the current one. A client's text passes through sinceOfQuery and
 * parsePosition, which refuse malformed input. positionRefusal then decides whether the two
 * positions can be compared, and nothingEndedSince is meaningful only after it has refused
 * nothing. The functions share no mutable state.
 */
#include "server/list_position.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <vector>

#include "server/request_path.h"

namespace repl::server {
namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::size_t kNumbers = 8;

// Gives each number a single spelling: "0" passes, while "", "007", "+7" and anything past 64 bits
// yield nothing.
std::optional<std::uint64_t> strictNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (errc != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatPosition(const ListPosition& p) {
  return fmt::format("{}.{}.{}.{}.{}.{}.{}.{}.{}", kVersion, p.system, p.timeline, p.database,
                     p.created, p.xmin, p.xmax, p.running, p.lsn);
}

// The fields are taken in the order formatPosition writes them, which must also be the member
// order of ListPosition, so all three change together.
std::optional<ListPosition> parsePosition(std::string_view text) {
  if (text.size() > kPositionTextLimit) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    fields.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 1 + kNumbers || fields[0] != kVersion) return std::nullopt;
  std::array<std::uint64_t, kNumbers> numbers{};
  for (std::size_t i = 0; i < kNumbers; ++i) {
    std::optional<std::uint64_t> number = strictNumber(fields[i + 1]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  ListPosition position{numbers[0], numbers[1], numbers[2], numbers[3],
                        numbers[4], numbers[5], numbers[6], numbers[7]};
  // positionRefusal relies on this order: without it, its unsigned subtraction of since.xmin could
  // wrap around.
  if (position.xmin > position.xmax) return std::nullopt;
  return position;
}

ListSince sinceOfQuery(std::string_view rawQuery) {
  ListSince since;
  std::size_t seen = 0;
  // The last member sets start to size + 1, which ends the loop; an empty member, as after a
  // trailing '&', is skipped like any unknown name.
  for (std::size_t start = 0; start <= rawQuery.size() && !rawQuery.empty();) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view member = rawQuery.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = member.find('=');
    if (member.substr(0, equals) != "since") continue;
    // A repeated since is refused even when both values are equal, so neither silently wins.
    if (++seen > 1) return MalformedSince{};
    if (equals == std::string_view::npos) return MalformedSince{};
    StatusOr<std::string> value = percentDecodePath(member.substr(equals + 1));
    std::optional<ListPosition> position =
        value ? parsePosition(value.value()) : std::optional<ListPosition>();
    if (!position) return MalformedSince{};
    since = *position;
  }
  return since;
}

std::optional<std::string> positionRefusal(const ListPosition& since, const ListPosition& now,
                                           std::optional<std::int64_t> ageOfSinceXmin) {
  // Transaction ids and log positions are comparable only within one cluster and timeline, so this
  // comes before the numeric checks.
  if (since.system != now.system || since.timeline != now.timeline) {
    return "the position names another cluster or timeline";
  }
  if (since.database != now.database || since.created != now.created) {
    return "the position names another database";
  }
  if (since.xmax > now.xmax || since.lsn > now.lsn) {
    return "the position lies ahead of the current snapshot";
  }
  // since.xmin <= since.xmax <= now.xmax here.
  const std::uint64_t distance = now.xmax - since.xmin;
  // For since.xmin 900 and now.xmax 1000 the distance is 100: an age of 100 or more passes, while
  // 99, a negative or a missing age is refused below.
  if (distance >= kComparableIds) return "the position is too old";
  // The statement's next id has moved so far beyond the snapshot that the
  // 32-bit ages no longer reach back to the position.
  if (!ageOfSinceXmin || *ageOfSinceXmin < 0 ||
      static_cast<std::uint64_t>(*ageOfSinceXmin) < distance) {
    return "the position is too old";
  }
  return std::nullopt;
}

// A differing lsn or xmin alone doesn't count as a change here.
bool nothingEndedSince(const ListPosition& since, const ListPosition& now) {
  return since.xmax == now.xmax && since.running == now.running;
}

}  // namespace repl::server
