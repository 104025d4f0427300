#include "server/encoding.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"
#include "server/check_error.h"

namespace repl::server {
namespace {

std::string_view typeName(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "string";
    case FieldType::kTime:
      return "time";
    case FieldType::kBoolean:
      return "bool";
    case FieldType::kInteger:
      return "int64";
  }
  return "";
}

// The value in the field's type, from PostgreSQL's text form.
Result<FieldValue> convertValue(std::string_view text, FieldType type) {
  switch (type) {
    case FieldType::kText:
      return FieldValue(std::string(text));
    case FieldType::kTime: {
      Result<Time> time = parsePostgresTimestamp(text);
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
constexpr Oid kTextType = 25;
constexpr Oid kTimestampType = 1114;
constexpr Oid kUuidType = 2950;
// The times read from their binary form: the years 0001 to 9999, in
// microseconds since 2000-01-01. Any other time, infinity included, is left
// to the text form, whose reading (and failure) is the rule.
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kDatabaseEpochUnixSeconds = 946684800;
constexpr int64_t kFirstBinaryTime =
    (Time::kZeroUnixSeconds - kDatabaseEpochUnixSeconds) * kMicrosPerSecond;  // 0001-01-01T00:00:00
constexpr int64_t kEndOfBinaryTimes =
    (253402300800 - kDatabaseEpochUnixSeconds) * kMicrosPerSecond;  // 10000-01-01T00:00:00

int64_t bigEndian64(std::string_view bytes) {
  uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return static_cast<int64_t>(value);
}

// The value in the field's type, from a binary form that readableInBinary
// admitted: what the text form gives for the same value.
FieldValue convertBinary(std::string_view bytes, Oid type) {
  if (type == kUuidType) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
      const auto byte = static_cast<unsigned char>(bytes[i]);
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
    return FieldValue(std::move(text));
  }
  if (type == kTimestampType) {
    const int64_t micros = bigEndian64(bytes);  // within the binary times: no overflow
    int64_t seconds = micros / kMicrosPerSecond;
    int64_t fraction = micros % kMicrosPerSecond;
    if (fraction < 0) {
      fraction += kMicrosPerSecond;
      --seconds;
    }
    Time time;
    time.unixSeconds = seconds + kDatabaseEpochUnixSeconds;
    time.nanos = static_cast<int32_t>(fraction * 1000);
    time.offsetSeconds = 0;  // as a time without zone reads
    return FieldValue(time);
  }
  return FieldValue(std::string(bytes));  // text: the same bytes as its text form
}

template <class R>
const Field<R>* fieldOfColumn(std::string_view name) {
  const Field<R>* field = nullptr;
  for (const Field<R>& candidate : RecordTraits<R>::kFields) {
    if (!candidate.column.empty() && candidate.column == name) field = &candidate;
  }
  return field;
}

template <class R>
bool readableInBinaryAs(const QueryResult& rows) {
  for (int column = 0; column < rows.columnCount(); ++column) {
    if (!rows.isBinary(column)) return false;
    const Field<R>* field = fieldOfColumn<R>(rows.columnName(column));
    if (field == nullptr) return false;
    const Oid type = rows.columnType(column);
    if (field->type() == FieldType::kText && (type == kUuidType || type == kTextType)) continue;
    if (field->type() != FieldType::kTime || type != kTimestampType) return false;
    for (int row = 0; row < rows.rowCount(); ++row) {
      if (rows.isNull(row, column)) continue;
      std::string_view bytes = rows.value(row, column);
      if (bytes.size() != 8) return false;
      const int64_t micros = bigEndian64(bytes);
      if (micros < kFirstBinaryTime || micros >= kEndOfBinaryTimes) return false;
    }
  }
  return true;
}

template <class R>
MaybeError scanInto(const QueryResult& rows, int row, R& record) {
  for (int column = 0; column < rows.columnCount(); ++column) {
    std::string_view name = rows.columnName(column);
    const Field<R>* field = fieldOfColumn<R>(name);
    if (field == nullptr) {
      return Error{
          fmt::format("missing destination name {} in *{}", name, RecordTraits<R>::kReportName)};
    }
    auto scanError = [&](std::string_view what) {
      return Error{
          fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column, name, what)};
    };
    if (rows.isNull(row, column)) {
      return scanError(
          fmt::format("converting NULL to {} is unsupported", typeName(field->type())));
    }
    if (rows.isBinary(column)) {
      setField(record, field->name,
               convertBinary(rows.value(row, column), rows.columnType(column)));
      continue;
    }
    Result<FieldValue> value = convertValue(rows.value(row, column), field->type());
    if (!value) return scanError(value.error().text);
    setField(record, field->name, std::move(value).value());
  }
  return std::nullopt;
}

}  // namespace

bool readableInBinary(const QueryResult& rows, const AnyRecord& kind) {
  return std::visit([&]<class R>(const R&) { return readableInBinaryAs<R>(rows); }, kind);
}

MaybeError scanRow(const QueryResult& rows, int row, AnyRecord& record) {
  return std::visit([&](auto& typed) { return scanInto(rows, row, typed); }, record);
}

Result<std::string> buildListJSON(const QueryResult& rows, const AnyRecord& kind) {
  // Each row is read into a record of its own and written at once, so no
  // list of records is held beside the rows and the text. A row that can't
  // be read fails the whole answer even after the encoder has failed at an
  // earlier one, as when every row is read before anything is written.
  std::string out;
  MaybeError encoderError;
  out.push_back('[');
  for (int row = 0; row < rows.rowCount(); ++row) {
    AnyRecord record = emptyRecordOfKind(kind.index());
    checkError(scanRow(rows, row, record), "rows.Scan");
    if (encoderError) continue;
    if (row > 0) out.push_back(',');
    const std::size_t before = out.size();
    encoderError = appendRecordJson(out, record);
    if (row == 0 && !encoderError) {
      // The records of a list are much alike: room for all of them at once.
      out.reserve(2 + (out.size() - before + 1) * static_cast<std::size_t>(rows.rowCount()));
    }
  }
  // The whole result has arrived before the first row is read, so there is no
  // error left for the end of the rows ("rows.Err").
  if (encoderError) return *std::move(encoderError);
  out.push_back(']');
  return out;
}

Result<std::string> buildJSON(const QueryResult& rows, const AnyRecord& kind) {
  AnyRecord target = emptyRecordOfKind(kind.index());
  for (int row = 0; row < rows.rowCount(); ++row) {
    checkError(scanRow(rows, row, target), "rows.Scan");
  }
  return recordJson(target);
}

std::optional<std::string> quietJSON(const QueryResult& rows, const AnyRecord& kind) {
  AnyRecord target = emptyRecordOfKind(kind.index());
  for (int row = 0; row < rows.rowCount(); ++row) {
    if (scanRow(rows, row, target)) return std::nullopt;
  }
  Result<std::string> json = recordJson(target);
  if (!json) return std::nullopt;
  return std::move(json).value();
}

}  // namespace repl::server
