/*
 * Builds the two halves of a set lookup for a run of records of one kind: the statement, by
 * rewriting the kind's lookup over unnested arrays, and the arrays themselves in the database's
 * binary form. Both must be given the same forms in the same order, since the array at index 0 is
 * sent as $1 and read as k.p1. Either gives nothing rather than a partial result when the lookup
 * or a key doesn't fit.
 */
#include "client/key_arrays.h"

#include <cstdint>

#include "client/big_endian.h"

namespace repl::client {
namespace {

// The element types' object ids, as the arrays' binary form names them.
constexpr uint32_t kUuidOid = 2950;
constexpr uint32_t kTimestampOid = 1114;
constexpr uint32_t kTimestampWithZoneOid = 1184;

uint32_t elementOid(KeyForm form) {
  switch (form) {
    case KeyForm::kUuid:
      return kUuidOid;
    case KeyForm::kTime:
      return kTimestampOid;
    case KeyForm::kTimeWithZone:
      return kTimestampWithZoneOid;
  }
  return 0;
}

std::string_view arrayType(KeyForm form) {
  switch (form) {
    case KeyForm::kUuid:
      return "uuid[]";
    case KeyForm::kTime:
      return "timestamp[]";
    case KeyForm::kTimeWithZone:
      return "timestamptz[]";
  }
  return "";
}

// Replaces `from` by `to` where it stands on its own (not followed by a digit).
bool replaceParameter(std::string& text, std::string_view from, std::string_view to) {
  bool replaced = false;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    const std::size_t end = at + from.size();
    // A search for "$1" also finds the start of "$12", a different parameter; it is stepped over
    // so that it is still there when its own turn comes.
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, from.size(), to);
    at += to.size();
    replaced = true;
  }
  return replaced;
}

}  // namespace

std::optional<std::string> keyArraysLookup(Kind kind, const std::vector<KeyForm>& forms) {
  std::string condition(kindInfo(kind).existsQuery);
  std::string arrays, columns;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    const std::string column = "k.p" + number;
    const std::string parameter =
        forms[i] == KeyForm::kUuid ? "uuid_in($" + number + ")" : "$" + number;
    if (!replaceParameter(condition, parameter, column)) return std::nullopt;
    arrays += (i > 0 ? ", $" : "$") + number + "::" + std::string(arrayType(forms[i]));
    columns += "p" + number + ", ";
  }
  // The replacements hold no "$", so one left here is a parameter beyond the forms or one used in
  // a second way, such as a bare "$1" for a uuid.
  if (condition.find('$') != std::string::npos) return std::nullopt;
  // For a uuid and a time, "a=uuid_in($1) and b=$2" becomes "select k.n from unnest($1::uuid[],
  // $2::timestamp[]) with ordinality as k(p1, p2, n) where exists (a=k.p1 and b=k.p2)".
  return "select k.n from unnest(" + arrays + ") with ordinality as k(" + columns +
         "n) where exists (" + condition + ")";
}

std::optional<std::vector<std::string>> keyArrays(const std::vector<KeyForm>& forms,
                                                  const std::vector<AnyRecord>& records) {
  // One dimension, no nulls, the element type, the length, the lower bound 1;
  // then each element's length and bytes.
  std::vector<std::string> arrays(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // Three uuids take 20 + 3 * (4 + 16) = 80 bytes.
    arrays[i].reserve(20 + records.size() * (4 + keyWidth(forms[i])));
    appendBigEndian(1, 4, arrays[i]);
    appendBigEndian(0, 4, arrays[i]);
    appendBigEndian(elementOid(forms[i]), 4, arrays[i]);
    appendBigEndian(static_cast<uint32_t>(records.size()), 4, arrays[i]);
    appendBigEndian(1, 4, arrays[i]);
  }
  std::string key;
  for (const AnyRecord& record : records) {
    // One refused key gives up the whole run: leaving its record out would shift those after it,
    // and the positions answered would name the wrong records.
    if (!recordKeyBytes(forms, record, key)) return std::nullopt;
    std::size_t at = 0;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const std::size_t width = keyWidth(forms[i]);
      appendBigEndian(static_cast<uint32_t>(width), 4, arrays[i]);
      arrays[i].append(key, at, width);
      at += width;
    }
  }
  return arrays;
}

}  // namespace repl::client
