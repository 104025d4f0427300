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

template <class R>
MaybeError scanInto(const QueryResult& rows, int row, R& record) {
  for (int column = 0; column < rows.columnCount(); ++column) {
    std::string_view name = rows.columnName(column);
    const Field<R>* field = nullptr;
    for (const Field<R>& candidate : RecordTraits<R>::kFields) {
      if (!candidate.column.empty() && candidate.column == name) field = &candidate;
    }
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
    Result<FieldValue> value = convertValue(rows.value(row, column), field->type());
    if (!value) return scanError(value.error().text);
    setField(record, field->name, std::move(value).value());
  }
  return std::nullopt;
}

}  // namespace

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
