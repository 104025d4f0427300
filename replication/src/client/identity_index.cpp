/*
 * Reduces a record to a key and tells whether an equal one may have been added before. keyOf
 * splits the identity into a string, which the hash map can look up, and a time, which it can't
 * because times match within a tolerance. mayHold therefore finds entries by string, then compares
 * times one by one.
 */
#include "client/identity_index.h"

#include <cstdlib>
#include <variant>

namespace repl::client {

namespace {

// Other characters are dropped and capitals lowered, so "{0B6F-8C}" and "0b6f8c" give the same
// digits.
void appendHexDigits(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out += c;
  }
}

bool withinAMicrosecond(const std::pair<int64_t, int32_t>& a,
                        const std::pair<int64_t, int32_t>& b) {
  // Far apart in seconds can't be equal; near, the difference fits in nanoseconds.
  if (a.first - b.first > 1 || b.first - a.first > 1) return false;
  // Neighbouring seconds can still match: 1 s 0 ns against 0 s 999999500 ns gives 500.
  int64_t nanos = (a.first - b.first) * 1000000000 + (a.second - b.second);
  return std::llabs(nanos) <= 1000;
}

}  // namespace

IdentityIndex::Key IdentityIndex::keyOf(const AnyRecord& record) const {
  Key key;
  key.exact.reserve(80);
  static const std::string kNoType;
  std::visit(
      [&]<class R>(const R& typed) {
        const auto& names = RecordTraits<R>::kExistsParams;
        for (std::size_t i = 0; i < names.size(); ++i) {
          const std::string& type = i < types_.size() ? types_[i] : kNoType;
          const Field<R>& field = *findField<R>(names[i]);
          // Added even when the parameter contributes nothing else; it keeps the texts "ab", "c"
          // apart from "a", "bc".
          key.exact += '\x1f';
          if (const auto* member = std::get_if<std::string R::*>(&field.member)) {
            const std::string& text = typed.*(*member);
            if (type == "cstring") {
              appendHexDigits(key.exact, text);
            } else if (type == "text" || type == "character varying") {
              key.exact += text;
            }
          } else if (const auto* timeMember = std::get_if<Time R::*>(&field.member)) {
            const Time* time = &(typed.*(*timeMember));
            if (type == "timestamp with time zone") {
              key.time = std::make_pair(time->unixSeconds, time->nanos);
            } else if (type == "timestamp without time zone") {
              // Shifts the instant to local clock time: 07:05 UTC with an offset of 3600 becomes
              // 08:05.
              key.time = std::make_pair(time->unixSeconds + time->offsetSeconds, time->nanos);
            }
          }
        }
      },
      record);
  return key;
}

void IdentityIndex::add(const AnyRecord& record) {
  Key key = keyOf(record);
  entries_.emplace(std::move(key.exact), key.time);
}

bool IdentityIndex::mayHold(const AnyRecord& record) const {
  if (entries_.empty()) return false;
  Key key = keyOf(record);
  auto [first, last] = entries_.equal_range(key.exact);
  for (auto it = first; it != last; ++it) {
    // A time absent on either side can't rule the match out.
    if (!it->second || !key.time || withinAMicrosecond(*it->second, *key.time)) return true;
  }
  return false;
}

}  // namespace repl::client
