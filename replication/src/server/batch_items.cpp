#include "server/batch_items.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <utility>

#include "server/encoding.h"
#include "server/extensions.h"
#include "server/request_path.h"

namespace repl::server {
namespace {

Error malformed(std::string text) { return Error{std::move(text), ErrorCode::kBadRequest}; }

template <class R>
StatusOr<std::string> itemPathOf(const boost::json::value& element, std::size_t index) {
  const boost::json::object* record = element.if_object();
  if (record == nullptr) return malformed(fmt::format("record {} is not an object", index));
  std::string path(RecordTraits<R>::kItemPathPrefix);
  bool first = true;
  for (std::string_view name : RecordTraits<R>::kItemPathFields) {
    const boost::json::value* member = record->if_contains(name);
    const boost::json::string* text = member != nullptr ? member->if_string() : nullptr;
    if (text == nullptr) {
      return malformed(
          fmt::format("record {}: member \"{}\" is missing or not a string", index, name));
    }
    if (!first) path.push_back('/');
    path.append(text->data(), text->size());
    first = false;
  }
  return cleanPath(path);
}

// One element of a text array literal: quoted, with '"' and '\' escaped. A
// parameter travels as a C string, so the item route's value ends at its
// first NUL byte; the element does too.
void appendArrayElement(std::string& literal, std::string_view value) {
  value = value.substr(0, value.find('\0'));
  literal.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
}

// The record ordinal a batch row carries in its last column (from 1).
std::size_t ordinalOf(const QueryResult& rows, int row) {
  std::string_view text = rows.value(row, rows.columnCount() - 1);
  std::size_t ordinal = 0;
  std::from_chars(text.data(), text.data() + text.size(), ordinal);
  return ordinal;
}

}  // namespace

StatusOr<std::vector<std::string>> readBatchBody(Kind kind, std::string_view body) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(body, error);
  if (error) return malformed("invalid JSON: " + error.message());
  const boost::json::array* records = parsed.if_array();
  if (records == nullptr) return malformed("the body is not a JSON array");
  if (records->empty()) return malformed("the array holds no record");
  if (records->size() > kBatchMaxRecords) {
    return Error{
        fmt::format("{} records, more than the {} of a batch", records->size(), kBatchMaxRecords),
        ErrorCode::kTooLarge};
  }
  std::vector<std::string> paths;
  paths.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    StatusOr<std::string> path = visitKind(
        kind, [&]<class R>(std::type_identity<R>) { return itemPathOf<R>((*records)[i], i); });
    if (!path) return std::move(path).error();
    paths.push_back(std::move(path).value());
  }
  return paths;
}

std::vector<TextParam> batchParameters(const std::vector<std::vector<TextParam>>& records) {
  std::vector<TextParam> arrays;
  if (records.empty()) return arrays;
  for (std::size_t position = 0; position < records.front().size(); ++position) {
    std::string literal = "{";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) literal.push_back(',');
      const TextParam& value = records[i][position];
      if (value) {
        appendArrayElement(literal, *value);
      } else {
        literal += "NULL";
      }
    }
    literal.push_back('}');
    arrays.emplace_back(std::move(literal));
  }
  return arrays;
}

StatusOr<std::string> buildBatchJSON(const QueryResult& rows, Kind kind, std::size_t records,
                                     std::size_t answerBound) {
  const int itemColumns = rows.columnCount() - 1;
  std::string out = "[";
  int row = 0;
  for (std::size_t record = 1; record <= records; ++record) {
    const int begin = row;
    while (row < rows.rowCount() && ordinalOf(rows, row) == record) ++row;
    StatusOr<std::string> element = buildJSON(rows, kind, RowSpan{begin, row, itemColumns});
    if (!element) return element.error();
    if (record > 1) out.push_back(',');
    out += element.value();
    if (out.size() >= answerBound) break;
  }
  out.push_back(']');
  return out;
}

}  // namespace repl::server
