#include "client/key_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <variant>

#include "client/big_endian.h"
#include "client/named_params.h"
#include "client/uuid_bytes.h"
#include "common/binary_time.h"
#include "common/time.h"

namespace repl::client {
namespace {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with a two-digit hour,
// as the RFC 3339 reader reads it, within the plain forms.
bool timeTextBytes(std::string_view text, bool withZone, std::string& out) {
  constexpr std::size_t kAfterTwoDigitHour = 13;
  if (text.size() <= kAfterTwoDigitHour || text[kAfterTwoDigitHour] != ':') return false;
  StatusOr<Time> time = parseRfc3339(text);
  return time && timeValueBytes(time.value(), withZone, out);
}

// One key column of a record: from the field's value where that reads as
// its text would (a uuid's text, a time), else through the text itself.
template <class R>
bool fieldKeyBytes(const R& record, const Field<R>& field, KeyForm form, std::string& out) {
  if (const auto* text = std::get_if<std::string R::*>(&field.member);
      text != nullptr && form == KeyForm::kUuid) {
    return uuidBytes(record.*(*text), out);
  }
  if (const auto* time = std::get_if<Time R::*>(&field.member);
      time != nullptr && form != KeyForm::kUuid) {
    return timeValueBytes(record.*(*time), form == KeyForm::kTimeWithZone, out);
  }
  StatusOr<std::string> text = parameterText(getField(record, field));
  return text && plainKeyBytes(form, text.value(), out);
}

}  // namespace

// The text shows the time in its own offset, its fraction without trailing
// zeros and its offset as whole minutes ("Z" at zero).
bool timeValueBytes(const Time& time, bool withZone, std::string& out) {
  if (time.nanos < 0 || time.nanos > 999999999 || time.nanos % 1000 != 0) return false;
  const int64_t local = time.unixSeconds + time.offsetSeconds;
  if (local < Time::kZeroUnixSeconds || local >= kEndOfFourDigitYearsUnixSeconds) return false;
  int64_t shownOffset = 0;
  if (time.offsetSeconds != 0) {
    const int64_t magnitude = std::abs(static_cast<int64_t>(time.offsetSeconds));
    if (magnitude / 3600 > 14) return false;
    shownOffset = (magnitude / 60) * 60 * (time.offsetSeconds < 0 ? -1 : 1);
  }
  int64_t seconds = local - kDatabaseEpochUnixSeconds;
  if (withZone) seconds -= shownOffset;
  appendBigEndian(static_cast<uint64_t>(seconds * kMicrosPerSecond + time.nanos / 1000), 8, out);
  return true;
}

std::size_t keyWidth(KeyForm form) { return form == KeyForm::kUuid ? 16 : 8; }

bool recordKeyBytes(const std::vector<KeyForm>& forms, const AnyRecord& record, std::string& key) {
  key.clear();
  return std::visit(
      [&]<class R>(const R& typed) {
        const auto& names = RecordTraits<R>::kExistsParams;
        if (names.size() != forms.size()) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
          const Field<R>* field = findField<R>(names[i]);
          if (field == nullptr || !fieldKeyBytes(typed, *field, forms[i], key)) return false;
        }
        return true;
      },
      record);
}

bool plainKeyBytes(KeyForm form, std::string_view text, std::string& out) {
  if (form == KeyForm::kUuid) return uuidBytes(text, out);
  return timeTextBytes(text, form == KeyForm::kTimeWithZone, out);
}

}  // namespace repl::client
