/*
 * Reduces a record's lookup parameters to a hash and an optional time, and tests later records
 * against the pairs stored so far. Adding and asking build the key by the same walk over the
 * kind's parameters, paired by position with the database types given at construction, so both
 * sides agree on its layout. Times stay out of the hash, since a tolerance can't be hashed, and
 * are compared entry by entry among equal hashes. Every key is built in one shared scratch string.
 */
#include "client/identity_index.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace repl::client {

namespace {

constexpr unsigned char kNoDigit = 0xff;

constexpr std::array<unsigned char, 256> kDigitValues = [] {
  std::array<unsigned char, 256> values{};
  values.fill(kNoDigit);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<unsigned char>(c - 'A' + 10);
  return values;
}();

void appendLength(std::string& out, std::size_t length) {
  const auto value = static_cast<std::uint32_t>(length);
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// The text's hexadecimal digits (what uuid_in reads; anything else is left
// out), two to a byte, after their count.
void appendHexDigits(std::string& out, const std::string& text) {
  // The count is known only once the text has been read, so its four bytes are reserved here and
  // overwritten at the end. An offset is kept, not a pointer, because appending may move the
  // string.
  const std::size_t countAt = out.size();
  appendLength(out, 0);
  std::size_t digits = 0;
  unsigned high = 0;
  for (char c : text) {
    const unsigned char value = kDigitValues[static_cast<unsigned char>(c)];
    if (value == kNoDigit) continue;
    if (digits++ % 2 == 0) {
      high = value;
    } else {
      out += static_cast<char>(high << 4 | value);
    }
  }
  // An odd last digit fills the high half of its byte: "abc" gives the bytes ab c0 with count 3,
  // and only the count keeps it apart from "abc0".
  if (digits % 2 != 0) out += static_cast<char>(high << 4);
  const auto count = static_cast<std::uint32_t>(digits);
  std::memcpy(out.data() + countAt, &count, sizeof count);
}

bool withinAMicrosecond(const std::pair<int64_t, int32_t>& a,
                        const std::pair<int64_t, int32_t>& b) {
  // Far apart in seconds can't be equal; near, the difference fits in nanoseconds.
  if (a.first - b.first > 1 || b.first - a.first > 1) return false;
  // Works across a second's boundary: (5, 0) and (4, 999999500) give 1000000000 - 999999500 = 500,
  // a match.
  int64_t nanos = (a.first - b.first) * 1000000000 + (a.second - b.second);
  return std::llabs(nanos) <= 1000;
}

}  // namespace

IdentityIndex::KeyTime IdentityIndex::keyOf(const AnyRecord& record, std::string& exact) const {
  exact.clear();
  KeyTime time;
  static const std::string kNoType;
  std::visit(
      [&]<class R>(const R& typed) {
        const auto& names = RecordTraits<R>::kExistsParams;
        for (std::size_t i = 0; i < names.size(); ++i) {
          const std::string& type = i < types_.size() ? types_[i] : kNoType;
          const Field<R>& field = *findField<R>(names[i]);
          if (const auto* member = std::get_if<std::string R::*>(&field.member)) {
            const std::string& text = typed.*(*member);
            if (type == "cstring") {
              appendHexDigits(exact, text);
            } else if (type == "text" || type == "character varying") {
              appendLength(exact, text.size());
              exact += text;
            }
          } else if (const auto* timeMember = std::get_if<repl::Time R::*>(&field.member)) {
            const repl::Time* value = &(typed.*(*timeMember));
            if (type == "timestamp with time zone") {
              time = std::make_pair(value->unixSeconds, value->nanos);
            } else if (type == "timestamp without time zone") {
              // Adding the offset restores the time of day as written: 10:05:02+02:00 is the
              // instant 08:05:02 UTC, plus 7200 seconds.
              time = std::make_pair(value->unixSeconds + value->offsetSeconds, value->nanos);
            }
          }
        }
      },
      record);
  return time;
}

std::uint64_t IdentityIndex::hashOf(const AnyRecord& record, KeyTime& time) const {
  time = keyOf(record, scratch_);
  return std::hash<std::string_view>{}(scratch_);
}

void IdentityIndex::add(const AnyRecord& record) {
  KeyTime time;
  const std::uint64_t hash = hashOf(record, time);
  // Equal hashes stay side by side, each with its own time.
  entries_.emplace(hash, time);
}

bool IdentityIndex::mayHold(const AnyRecord& record) const {
  if (entries_.empty()) return false;
  KeyTime time;
  auto [first, last] = entries_.equal_range(hashOf(record, time));
  for (auto it = first; it != last; ++it) {
    // A time missing on either side can't rule the entry out, so the equal hash decides alone.
    if (!it->second || !time || withinAMicrosecond(*it->second, *time)) return true;
  }
  return false;
}

}  // namespace repl::client
