/*
 * Builds the path under which a record's item is requested. itemPath puts the kind's prefix before
 * the result of itemPathKeys, which visits the concrete record type and joins one segment for each
 * field its traits name. A field that can't become a segment ends the walk, and its error is
 * returned in place of a path.
 */
#include "client/item_path.h"

#include <variant>

#include "common/time.h"

namespace repl::client {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 3339 as formatRfc3339 writes it, but "+00:00" in place of "Z".
StatusOr<std::string> itemPathTime(const Time& time) {
  StatusOr<std::string> text = formatRfc3339(time);
  if (!text) return text;
  std::string& s = text.value();
  // "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00". A time doesn't pass through
  // percentEncodeSegment, so its "+" and ":" stand in the path as they are.
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return text;
}

StatusOr<std::string> segmentText(const FieldValue& value) {
  if (const auto* time = std::get_if<Time>(&value)) return itemPathTime(*time);
  if (const auto* text = std::get_if<std::string>(&value)) return percentEncodeSegment(*text);
  return Error{"an item path holds only texts and times"};
}

template <class R>
StatusOr<std::string> itemPathKeysOf(const R& record) {
  std::string path;
  bool first = true;
  for (std::string_view name : RecordTraits<R>::kItemPathFields) {
    std::optional<FieldValue> value = getField(record, name);
    if (!value) return Error{"the record has no field " + std::string(name)};
    StatusOr<std::string> segment = segmentText(*value);
    if (!segment) return segment.error();
    // A flag rather than an empty path decides on the slash, so an empty first key keeps its
    // place: "" and "a" give "/a".
    if (!first) path += '/';
    first = false;
    path += segment.value();
  }
  return path;
}

}  // namespace

std::string percentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // The byte 0xC3 gives "%C3". The loop variable is unsigned so that c >> 4 stays within 0 to
      // 15.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

StatusOr<std::string> itemPathKeys(const AnyRecord& record) {
  return std::visit([](const auto& r) { return itemPathKeysOf(r); }, record);
}

StatusOr<std::string> itemPath(const AnyRecord& record) {
  StatusOr<std::string> keys = itemPathKeys(record);
  if (!keys) return keys;
  return std::string(kindInfo(kindOf(record)).itemPathPrefix) + keys.value();
}

}  // namespace repl::client
