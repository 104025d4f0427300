#include "client/target_keys.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include "client/named_params.h"

namespace repl::client {

namespace {

constexpr std::string_view kCopySignature{"PGCOPY\n\377\r\n\0", 11};
constexpr int64_t kMicrosPerSecond = 1000000;
// 2000-01-01, the database's epoch, in days since 1970-01-01.
constexpr int64_t kDatabaseEpochDays = 10957;

std::size_t widthOf(TargetKeys::Form form) { return form == TargetKeys::Form::kUuid ? 16 : 8; }

uint32_t readUint32(const char* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

// The value of each hexadecimal digit; -1 for any other byte.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<int8_t>(c - 'A' + 10);
  return values;
}();

// Where each byte's two digits stand in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr std::array<uint8_t, 16> kUuidDigitsAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                   19, 21, 24, 26, 28, 30, 32, 34};

// Without a branch per digit: the digits of listed keys are random.
bool uuidBytes(std::string_view text, std::string& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  char bytes[16];
  int invalid = 0;
  for (std::size_t i = 0; i < kUuidDigitsAt.size(); ++i) {
    const int high = kHexValues[static_cast<unsigned char>(text[kUuidDigitsAt[i]])];
    const int low = kHexValues[static_cast<unsigned char>(text[kUuidDigitsAt[i] + 1])];
    invalid |= high | low;  // negative once any of them is no digit
    bytes[i] = static_cast<char>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
  }
  if (invalid < 0) return false;
  out.append(bytes, sizeof bytes);
  return true;
}

// Reads exactly `count` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool leapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t daysInMonth(int64_t year, int64_t month) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
bool timeBytes(std::string_view text, bool withZone, std::string& out) {
  int64_t year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  std::size_t at = 19;
  int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t count = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
      const int digit = text[at] - '0';
      if (count < 6) {
        micros = micros * 10 + digit;
      } else if (digit != 0 || count >= 9) {
        return false;  // the database would round it
      }
    }
    if (count == 0) return false;
    for (; count < 6; ++count) micros *= 10;
  }
  int64_t offsetSeconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int64_t offsetHours, offsetMinutes;
    if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offsetMinutes) || offsetHours > 14 || offsetMinutes > 59) {
      return false;
    }
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at != text.size()) return false;

  const int64_t days = daysFromCivil(year, month, day) - kDatabaseEpochDays;
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  if (withZone) seconds -= offsetSeconds;
  const uint64_t value = static_cast<uint64_t>(seconds * kMicrosPerSecond + micros);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return true;
}

// Whether the lookup compares `column` with `compared` ("uuid_in($1)", "$2"),
// as "column=compared" standing on its own.
bool lookupCompares(std::string_view lookup, std::string_view column, std::string_view compared) {
  const std::string wanted = std::string(column) + "=" + std::string(compared);
  for (std::size_t at = lookup.find(wanted); at != std::string_view::npos;
       at = lookup.find(wanted, at + 1)) {
    const bool startsAlone = at == 0 || lookup[at - 1] == ' ';
    const std::size_t end = at + wanted.size();
    const bool endsAlone = end == lookup.size() || lookup[end] == ' ';
    if (startsAlone && endsAlone) return true;
  }
  return false;
}

struct KindKeys {
  std::string select;  // the key columns of the table, in the lookup's order
  std::vector<TargetKeys::Form> forms;
  std::vector<std::string> columnTypes;  // what the columns must be
};

std::optional<KindKeys> kindKeys(std::size_t kind, const std::vector<std::string>& parameterTypes) {
  return std::visit(
      [&]<class R>(const R&) -> std::optional<KindKeys> {
        using Traits = RecordTraits<R>;
        if (parameterTypes.size() != Traits::kExistsParams.size()) return std::nullopt;
        KindKeys keys{"select ", {}, {}};
        for (std::size_t i = 0; i < Traits::kExistsParams.size(); ++i) {
          const Field<R>* field = findField<R>(Traits::kExistsParams[i]);
          if (field == nullptr) return std::nullopt;
          const std::string number = std::to_string(i + 1);
          const std::string& type = parameterTypes[i];
          if (type == "cstring" &&
              lookupCompares(Traits::kExistsQuery, field->column, "uuid_in($" + number + ")")) {
            keys.forms.push_back(TargetKeys::Form::kUuid);
            keys.columnTypes.push_back("uuid");
          } else if ((type == "timestamp without time zone" ||
                      type == "timestamp with time zone") &&
                     lookupCompares(Traits::kExistsQuery, field->column, "$" + number)) {
            keys.forms.push_back(type == "timestamp with time zone"
                                     ? TargetKeys::Form::kTimeWithZone
                                     : TargetKeys::Form::kTime);
            keys.columnTypes.push_back(type);
          } else {
            return std::nullopt;
          }
          if (i > 0) keys.select += ", ";
          keys.select += field->column;
        }
        keys.select += " from " + std::string(Traits::kTable);
        return keys;
      },
      emptyRecordOfKind(kind));
}

// The bytes that timeBytes gives for the text the lookup sends for `time`,
// read from the time itself: the text shows the time in its own offset, its
// fraction without trailing zeros and its offset as whole minutes ("Z" at
// zero). False where the text would be refused, or would not be written.
bool timeValueBytes(const Time& time, bool withZone, std::string& out) {
  if (time.nanos < 0 || time.nanos > 999999999 || time.nanos % 1000 != 0) return false;
  // 10000-01-01T00:00:00, the first time whose text has a fifth year digit.
  constexpr int64_t kEndOfFourDigitYears = 253402300800;
  const int64_t local = time.unixSeconds + time.offsetSeconds;
  if (local < Time::kZeroUnixSeconds || local >= kEndOfFourDigitYears) return false;
  int64_t shownOffset = 0;
  if (time.offsetSeconds != 0) {
    const int64_t magnitude = std::abs(static_cast<int64_t>(time.offsetSeconds));
    if (magnitude / 3600 > 14) return false;
    shownOffset = (magnitude / 60) * 60 * (time.offsetSeconds < 0 ? -1 : 1);
  }
  int64_t seconds = local - kDatabaseEpochDays * 86400;
  if (withZone) seconds -= shownOffset;
  const uint64_t value = static_cast<uint64_t>(seconds * kMicrosPerSecond + time.nanos / 1000);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return true;
}

// One key column of a record: from the field's value where that reads as
// its text would (a uuid's text, a time), else through the text itself.
template <class R>
bool fieldKeyBytes(const R& record, const Field<R>& field, TargetKeys::Form form,
                   std::string& out) {
  if (const auto* text = std::get_if<std::string R::*>(&field.member);
      text != nullptr && form == TargetKeys::Form::kUuid) {
    return uuidBytes(record.*(*text), out);
  }
  if (const auto* time = std::get_if<Time R::*>(&field.member);
      time != nullptr && form != TargetKeys::Form::kUuid) {
    return timeValueBytes(record.*(*time), form == TargetKeys::Form::kTimeWithZone, out);
  }
  Result<std::string> text = parameterText(getField(record, field));
  return text && plainKeyBytes(form, text.value(), out);
}

}  // namespace

bool recordKeyBytes(const std::vector<TargetKeys::Form>& forms, const AnyRecord& record,
                    std::string& key) {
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

bool plainKeyBytes(TargetKeys::Form form, std::string_view text, std::string& out) {
  if (form == TargetKeys::Form::kUuid) return uuidBytes(text, out);
  return timeBytes(text, form == TargetKeys::Form::kTimeWithZone, out);
}

std::unique_ptr<TargetKeys> TargetKeys::start(PassStore& store, std::size_t kind) {
  const std::optional<std::vector<std::string>>& types = store.lookupTypes(kind);
  if (!types) return nullptr;
  std::optional<KindKeys> keys = kindKeys(kind, *types);
  if (!keys) return nullptr;
  Result<std::vector<std::string>> columns = store.database().columnTypes(keys->select);
  if (!columns || columns.value() != keys->columnTypes) return nullptr;
  return std::unique_ptr<TargetKeys>(new TargetKeys(
      store, "COPY (" + keys->select + ") TO STDOUT (FORMAT binary)", std::move(keys->forms)));
}

TargetKeys::TargetKeys(PassStore& store, std::string copyStatement, std::vector<Form> forms)
    : forms_(std::move(forms)), width_([&] {
        std::size_t width = 0;
        for (Form form : forms_) width += widthOf(form);
        return width;
      }()) {
  reader_ = std::thread([this, &store, copy = std::move(copyStatement)] { read(store, copy); });
}

TargetKeys::~TargetKeys() { reader_.join(); }

void TargetKeys::read(PassStore& store, const std::string& copyStatement) {
  MaybeError failed = store.database().copyOut(
      copyStatement, [&](std::string_view data) { return readCopied(data); });
  const std::size_t rows = rows_.size() / width_;
  bool usable = !failed && copyStage_ == 2 && rows < std::numeric_limits<uint32_t>::max() / 4;
  if (usable) {
    std::size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    const std::hash<std::string_view> hash;
    for (std::size_t row = 0; row < rows; ++row) {
      std::size_t slot =
          hash(std::string_view(rows_).substr(row * width_, width_)) & (capacity - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (capacity - 1);
      slots_[slot] = static_cast<uint32_t>(row + 1);
    }
  } else {
    rows_.clear();
    rows_.shrink_to_fit();
  }
  partial_.clear();
  partial_.shrink_to_fit();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    usable_ = usable;
  }
  readDone_.notify_all();
}

// The binary copy: a signature, flags and a header extension, then each row
// as a count of fields and each field as a length (-1 for NULL) and its
// bytes, and -1 for a count at the end.
bool TargetKeys::readCopied(std::string_view data) {
  partial_.append(data);
  std::size_t at = 0;
  const std::size_t size = partial_.size();
  const char* bytes = partial_.data();
  if (copyStage_ == 0) {
    if (size < kCopySignature.size() + 8) return true;
    if (std::string_view(bytes, kCopySignature.size()) != kCopySignature) return false;
    const std::size_t extension = readUint32(bytes + kCopySignature.size() + 4);
    if (size < kCopySignature.size() + 8 + extension) return true;
    at = kCopySignature.size() + 8 + extension;
    copyStage_ = 1;
  }
  while (copyStage_ == 1 && at + 2 <= size) {
    const uint16_t count = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                                 static_cast<unsigned char>(bytes[at + 1]));
    if (count == 0xffff) {
      copyStage_ = 2;
      at += 2;
      break;
    }
    if (count != forms_.size()) return false;
    // A whole row first; a NULL key is equal to nothing, so its row is left out.
    std::size_t end = at + 2;
    bool whole = true, hasNull = false;
    for (std::size_t field = 0; field < count; ++field) {
      if (end + 4 > size) {
        whole = false;
        break;
      }
      const uint32_t length = readUint32(bytes + end);
      end += 4;
      if (length == 0xffffffff) {
        hasNull = true;
        continue;
      }
      if (length != widthOf(forms_[field])) return false;
      if (end + length > size) {
        whole = false;
        break;
      }
      end += length;
    }
    if (!whole) break;
    if (!hasNull) {
      for (std::size_t field = 0, value = at + 2; field < count; ++field) {
        const std::size_t length = widthOf(forms_[field]);
        rows_.append(bytes + value + 4, length);
        value += 4 + length;
      }
    }
    at = end;
  }
  partial_.erase(0, at);
  return copyStage_ != 2 || partial_.empty();
}

bool TargetKeys::contains(std::string_view key, std::size_t slot) const {
  const std::size_t mask = slots_.size() - 1;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t row = slots_[slot] - 1;
    if (std::memcmp(rows_.data() + row * width_, key.data(), width_) == 0) return true;
  }
  return false;
}

std::optional<std::vector<bool>> TargetKeys::held(const std::vector<AnyRecord>& records) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    readDone_.wait(lock, [&] { return done_; });
    if (!usable_) return std::nullopt;
  }
  // Every key and its first slot first, so that the probes can ask for the
  // memory of later keys ahead: a key's slot and its row lie far apart, and
  // almost every probe would otherwise wait for both.
  const std::size_t count = records.size();
  const std::size_t mask = slots_.size() - 1;
  std::string keys;
  keys.reserve(count * width_);
  std::vector<std::size_t> firstSlots(count);
  std::string key;
  key.reserve(width_);
  for (std::size_t i = 0; i < count; ++i) {
    if (!recordKeyBytes(forms_, records[i], key)) return std::nullopt;
    keys.append(key);
    firstSlots[i] = std::hash<std::string_view>()(key) & mask;
  }
  constexpr std::size_t kSlotsAhead = 16, kRowsAhead = 8;
  std::vector<bool> held(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kSlotsAhead < count) __builtin_prefetch(&slots_[firstSlots[i + kSlotsAhead]]);
    if (i + kRowsAhead < count) {
      const uint32_t ahead = slots_[firstSlots[i + kRowsAhead]];
      if (ahead != 0) __builtin_prefetch(rows_.data() + (ahead - 1) * width_);
    }
    held[i] = contains(std::string_view(keys).substr(i * width_, width_), firstSlots[i]);
  }
  return held;
}

}  // namespace repl::client
