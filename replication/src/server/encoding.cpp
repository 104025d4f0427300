#include "server/encoding.h"

#include <fmt/format.h>

#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/binary_time.h"
#include "common/field_type_names.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "server/labels.h"

namespace repl::server {
namespace {

// The value in the field's type, from PostgreSQL's text form.
StatusOr<FieldValue> convertValue(std::string_view text, FieldType type) {
  switch (type) {
    case FieldType::kText:
      return FieldValue(std::string(text));
    case FieldType::kTime: {
      StatusOr<Time> time = parsePostgresTimestamp(text);
      if (!time) return Error{fmt::format("converting {:?} to time: {}", text, time.error().text)};
      return FieldValue(time.value());
    }
    case FieldType::kBoolean:
      if (text == "t") return FieldValue(true);
      if (text == "f") return FieldValue(false);
      return Error{fmt::format("converting {:?} to bool: invalid syntax", text)};
    case FieldType::kInteger: {
      int64_t number = 0;
      auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (errc != std::errc() || end != text.data() + text.size() || text.empty()) {
        return Error{fmt::format("converting {:?} to int64: invalid syntax", text)};
      }
      return FieldValue(number);
    }
  }
  return Error{"unknown field type"};
}

// Types whose binary form is read here (the database's fixed type ids).
constexpr Oid kByteaType = 17;
constexpr Oid kTextType = 25;
constexpr Oid kTimestampType = 1114;
constexpr Oid kUuidType = 2950;
// The times read from their binary form: the years 0001 to 9999, in
// microseconds since 2000-01-01. Any other time, infinity included, is left
// to the text form, whose reading (and failure) is the rule.
constexpr int64_t kFirstBinaryTime =
    (Time::kZeroUnixSeconds - kDatabaseEpochUnixSeconds) * kMicrosPerSecond;  // 0001-01-01T00:00:00
constexpr int64_t kEndOfBinaryTimes =
    (kEndOfFourDigitYearsUnixSeconds - kDatabaseEpochUnixSeconds) * kMicrosPerSecond;

int64_t bigEndian64(std::string_view bytes) {
  uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return static_cast<int64_t>(value);
}

bool withinBinaryTimes(std::string_view bytes) {
  if (bytes.size() != 8) return false;
  const int64_t micros = bigEndian64(bytes);
  return micros >= kFirstBinaryTime && micros < kEndOfBinaryTimes;
}

// The database's text form (DateStyle ISO) of a time without zone given in
// binary: "infinity", or the proleptic Gregorian date and time, the fraction
// without its trailing zeros, and " BC" for the years before 1. For the times
// outside the years 0001-9999, whose reading (and failure) their text decides.
std::string timestampText(int64_t micros) {
  if (micros == std::numeric_limits<int64_t>::max()) return "infinity";
  if (micros == std::numeric_limits<int64_t>::min()) return "-infinity";
  int64_t seconds = micros / kMicrosPerSecond;
  int64_t fraction = micros % kMicrosPerSecond;
  if (fraction < 0) {
    fraction += kMicrosPerSecond;
    --seconds;
  }
  Time instant;
  instant.unixSeconds = seconds + kDatabaseEpochUnixSeconds;
  instant.nanos = static_cast<int32_t>(fraction * 1000);
  instant.offsetSeconds = 0;  // a time without zone reads as UTC
  const CivilTime civil = toCivil(instant);
  const bool beforeChrist = civil.year <= 0;
  const int64_t year = beforeChrist ? 1 - civil.year : civil.year;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, civil.month,
                                 civil.day, civil.hour, civil.minute, civil.second);
  if (fraction != 0) {
    std::string digits = fmt::format("{:06}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  if (beforeChrist) text += " BC";
  return text;
}

// Writes a binary value that readableInBinary admitted into the field, as
// its text form would read: a uuid as its 36-character text, a time without
// zone as read at offset zero, a text as its bytes. Writing in place keeps
// the field's room from row to row.
template <class R>
void assignBinary(R& record, const Field<R>& field, std::string_view bytes, Oid type) {
  if (const auto* text = std::get_if<std::string R::*>(&field.member)) {
    std::string& out = record.*(*text);
    if (type != kUuidType) {
      out.assign(bytes);
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.resize(36);
    char* at = out.data();
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
      const auto byte = static_cast<unsigned char>(bytes[i]);
      *at++ = kHex[byte >> 4];
      *at++ = kHex[byte & 15];
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return;
  }
  if (const auto* time = std::get_if<Time R::*>(&field.member)) {
    const int64_t micros = bigEndian64(bytes);  // within the binary times: no overflow
    int64_t seconds = micros / kMicrosPerSecond;
    int64_t fraction = micros % kMicrosPerSecond;
    if (fraction < 0) {
      fraction += kMicrosPerSecond;
      --seconds;
    }
    Time& out = record.*(*time);
    out.unixSeconds = seconds + kDatabaseEpochUnixSeconds;
    out.nanos = static_cast<int32_t>(fraction * 1000);
    out.offsetSeconds = 0;  // as a time without zone reads
  }
}

template <class R>
const Field<R>* fieldOfColumn(std::string_view name) {
  const Field<R>* field = nullptr;
  for (const Field<R>& candidate : RecordTraits<R>::kFields) {
    if (!candidate.column.empty() && candidate.column == name) field = &candidate;
  }
  return field;
}

// Whether the column's type has a binary form read here for its field.
template <class R>
bool columnReadableInBinary(const QueryResult& rows, int column) {
  const Field<R>* field = fieldOfColumn<R>(rows.columnName(column));
  if (field == nullptr) return false;
  const Oid type = rows.columnType(column);
  if (field->type() == FieldType::kText) {
    return type == kUuidType || type == kTextType || type == kByteaType;
  }
  return field->type() == FieldType::kTime && type == kTimestampType;
}

template <class R>
bool describedReadableInBinaryAs(const QueryResult& description) {
  for (int column = 0; column < description.columnCount(); ++column) {
    if (!columnReadableInBinary<R>(description, column)) return false;
  }
  return true;
}

template <class R>
bool readableInBinaryAs(const QueryResult& rows, int columns) {
  for (int column = 0; column < columns; ++column) {
    if (!rows.isBinary(column)) return false;
    if (!columnReadableInBinary<R>(rows, column)) return false;
    if (rows.columnType(column) != kTimestampType) continue;
    for (int row = 0; row < rows.rowCount(); ++row) {
      if (!rows.isNull(row, column) && !withinBinaryTimes(rows.value(row, column))) return false;
    }
  }
  return true;
}

template <class R>
std::size_t indexOfField(const Field<R>& field) {
  return static_cast<std::size_t>(&field - RecordTraits<R>::kFields.data());
}

// The bytes of a bytea value in its text form: hex ("\x4142"), or the escape
// form (a byte as it is, "\\" for a backslash, "\ooo" in octal).
StatusOr<std::string> byteaOfText(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  if (text.starts_with("\\x")) {
    if (text.size() % 2 != 0) return Error{"a bytea's hex text of odd length"};
    bytes.reserve(text.size() / 2 - 1);
    for (std::size_t i = 2; i < text.size(); i += 2) {
      const int high = nibble(text[i]), low = nibble(text[i + 1]);
      if (high < 0 || low < 0) return Error{"a bytea's hex text holds a non-hex digit"};
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      bytes.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                        (text[i + 3] - '0')));
      i += 3;
    } else {
      return Error{"a bytea's escaped text holds a stray backslash"};
    }
  }
  return bytes;
}

// Where a record's large values are kept while it is written: by field index,
// the values left in their rows, and the bytea values that came as text,
// made bytes.
struct LargeValues {
  std::vector<std::optional<LargeText>> values;
  std::deque<std::string> decoded;  // never moved once added
};

// Reads the rows of one result into records of kind R; each column's field
// and form are found once, for all the rows. With `large`, a text of
// ItemEncoder::kLargeValue bytes or more, and every bytea, is left where it
// lies and named there instead of copied into the record; without it a bytea
// is copied in its base64 form.
template <class R>
class RowReader {
 public:
  explicit RowReader(const QueryResult& rows) : RowReader(rows, rows.columnCount()) {}
  // Reads only the first `columns` columns.
  RowReader(const QueryResult& rows, int columns, LargeValues* large = nullptr)
      : rows_(rows), large_(large) {
    for (int column = 0; column < columns; ++column) {
      columns_.push_back({fieldOfColumn<R>(rows.columnName(column)), rows.isBinary(column),
                          rows.columnType(column)});
    }
  }

  // Sets every column's field of `record` from row `row`; the fields of no
  // column are left as they are.
  Status read(int row, R& record) const {
    for (int column = 0; column < static_cast<int>(columns_.size()); ++column) {
      const Column& at = columns_[static_cast<std::size_t>(column)];
      if (at.field == nullptr) {
        return Error{fmt::format("missing destination name {} in *{}", rows_.columnName(column),
                                 RecordTraits<R>::kReportName)};
      }
      auto scanError = [&](std::string_view what) {
        return Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column,
                                 rows_.columnName(column), what)};
      };
      if (rows_.isNull(row, column)) {
        return scanError(fmt::format("converting NULL to {} is unsupported",
                                     fieldTypeName(at.field->type(), TypeWords::kConversion)));
      }
      std::string_view text = rows_.value(row, column);
      if (at.type == kByteaType || (large_ != nullptr && text.size() >= ItemEncoder::kLargeValue)) {
        if (const auto* member = std::get_if<std::string R::*>(&at.field->member)) {
          StatusOr<std::string> bytes = at.type != kByteaType || at.binary
                                            ? StatusOr<std::string>(std::string())
                                            : byteaOfText(text);
          if (!bytes) return scanError(bytes.error().text);
          if (at.type == kByteaType && !at.binary) text = keep(std::move(bytes).value(), record);
          keepLarge(*at.field, record.*(*member), text, at.type == kByteaType);
          continue;
        }
      }
      if (large_ != nullptr) large_->values[indexOfField(*at.field)].reset();
      std::string timeText;
      if (at.binary) {
        if (at.type != kTimestampType || withinBinaryTimes(text)) {
          assignBinary(record, *at.field, text, at.type);
          continue;
        }
        timeText = timestampText(bigEndian64(text));
        text = timeText;
      }
      StatusOr<FieldValue> value = convertValue(text, at.field->type());
      if (!value) return scanError(value.error().text);
      std::visit(
          [&](auto member) {
            using T = std::remove_reference_t<decltype(record.*member)>;
            record.*member = std::get<T>(std::move(value).value());
          },
          at.field->member);
    }
    return okStatus();
  }

 private:
  struct Column {
    const Field<R>* field;  // nullptr: the kind has no field for it
    bool binary;
    Oid type;
  };

  // Bytes decoded from a text form, kept beside the record for as long as
  // they are named.
  std::string_view keep(std::string bytes, R&) const {
    if (large_ == nullptr) {
      scratch_ = std::move(bytes);
      return scratch_;
    }
    large_->decoded.push_back(std::move(bytes));
    return large_->decoded.back();
  }

  // A large text or a bytea's bytes: named where they lie, or, without
  // room for that, copied (a bytea as its base64 form).
  void keepLarge(const Field<R>& field, std::string& member, std::string_view bytes,
                 bool bytea) const {
    if (large_ != nullptr) {
      member.clear();
      large_->values[indexOfField(field)] =
          LargeText{bytea ? LargeText::Form::kBase64 : LargeText::Form::kText, bytes};
      return;
    }
    member.clear();
    if (bytea) {
      appendDatabaseBase64(member, bytes);
    } else {
      member.assign(bytes);
    }
  }

  const QueryResult& rows_;
  LargeValues* large_;
  mutable std::string scratch_;
  std::vector<Column> columns_;
};

// Fills `record` from every row in turn (the last row's values win); the
// first row that can't be read ends it.
template <class R>
Status readEveryRow(const QueryResult& rows, R& record, RowSpan span) {
  const RowReader<R> reader(rows, span.columns);
  for (int row = span.begin; row < span.end; ++row) {
    if (Status read = reader.read(row, record); !read.ok()) return read;
  }
  return okStatus();
}

RowSpan wholeResult(const QueryResult& rows) { return {0, rows.rowCount(), rows.columnCount()}; }

}  // namespace

Database::Values listValues(const QueryResult& description, Kind kind) {
  const bool binary = visitKind(kind, [&]<class R>(std::type_identity<R>) {
    return describedReadableInBinaryAs<R>(description);
  });
  return binary ? Database::Values::kBinary : Database::Values::kText;
}

bool readableInBinary(const QueryResult& rows, Kind kind) {
  return readableInBinary(rows, kind, rows.columnCount());
}

bool readableInBinary(const QueryResult& rows, Kind kind, int columns) {
  return visitKind(
      kind, [&]<class R>(std::type_identity<R>) { return readableInBinaryAs<R>(rows, columns); });
}

ListElementEncoder::ListElementEncoder(Kind kind) : record_(emptyRecord(kind)) {}

Status ListElementEncoder::append(const QueryResult& rows, std::string& out) {
  // Each row is read into the one record and written at once, so no list of
  // records is held beside the rows and the text. Every row sets the same
  // fields, so a record used again holds nothing of the row before.
  return std::visit(
      [&]<class R>(R& record) -> Status {
        const RowReader<R> reader(rows);
        for (int row = 0; row < rows.rowCount(); ++row) {
          if (Status read = reader.read(row, record); !read.ok()) {
            return labelled(labels::kScan, read.error());
          }
          if (!encoderError_.ok()) continue;
          if (!first_) out.push_back(',');
          const std::size_t before = out.size();
          if (Status written = appendRecordJson(out, record_); !written.ok()) {
            encoderError_ = labelled(labels::kEncode, written.error());
          } else if (row == 0) {
            // The records of a list are much alike: room for all of the
            // part's at once.
            out.reserve(before + 2 +
                        (out.size() - before + 1) * static_cast<std::size_t>(rows.rowCount()));
          }
          first_ = false;
        }
        return okStatus();
      },
      record_);
}

StatusOr<std::string> buildListJSON(const QueryResult& rows, Kind kind) {
  ListElementEncoder encoder(kind);
  std::string out = "[";
  if (Status appended = encoder.append(rows, out); !appended.ok()) return appended.error();
  // The whole result has arrived before the first row is read, so there is no
  // error left for the end of the rows ("rows.Err").
  if (Status encoded = encoder.finish(); !encoded.ok()) return encoded.error();
  out.push_back(']');
  return out;
}

StatusOr<std::string> buildJSON(const QueryResult& rows, Kind kind) {
  return buildJSON(rows, kind, wholeResult(rows));
}

StatusOr<std::string> buildJSON(const QueryResult& rows, Kind kind, RowSpan span) {
  std::string text;
  JsonPieces out(text, nullptr);
  if (Status written = writeItemJson(rows, kind, span, out); !written.ok()) return written.error();
  return text;
}

Status writeItemJson(const QueryResult& rows, Kind kind, RowSpan span, JsonPieces& out) {
  ItemEncoder encoder(kind);
  for (int row = span.begin; row < span.end; ++row) {
    if (Status read = encoder.read(rows, row, span.columns); !read.ok()) return read;
  }
  return encoder.write(out);
}

struct ItemEncoder::Large : LargeValues {};

ItemEncoder::ItemEncoder(Kind kind)
    : kind_(kind), record_(emptyRecord(kind)), large_(std::make_unique<Large>()) {
  large_->values.resize(visitKind(
      kind, []<class R>(std::type_identity<R>) { return RecordTraits<R>::kFields.size(); }));
}

ItemEncoder::~ItemEncoder() = default;

Status ItemEncoder::read(const QueryResult& rows, int row, int columns) {
  return std::visit(
      [&]<class R>(R& record) -> Status {
        const RowReader<R> reader(rows, columns, large_.get());
        if (Status read = reader.read(row, record); !read.ok()) {
          return labelled(labels::kScan, read.error());
        }
        return okStatus();
      },
      record_);
}

Status ItemEncoder::write(JsonPieces& out) {
  Status written = writeRecordJson(out, record_, large_->values);
  record_ = emptyRecord(kind_);
  for (std::optional<LargeText>& value : large_->values) value.reset();
  large_->decoded.clear();
  if (!written.ok()) return labelled(labels::kEncode, written.error());
  return okStatus();
}

}  // namespace repl::server
