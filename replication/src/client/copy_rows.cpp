/*
 * Turns a kind's bound inserts into rows of a binary COPY stream. forKind takes the insert
 * statements apart, asks the database for the column types and settles an encoding for each
 * parameter, or returns nothing when some part doesn't fit. append then finds the insert by its
 * statement text and writes the parameters in those encodings. A caller puts begin, the rows and
 * end into one string, in that order; a row that can't be written is cut off again, so the rows
 * before it stay usable.
 */
#include "client/copy_rows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "client/base64_digit.h"
#include "client/big_endian.h"
#include "client/key_bytes.h"
#include "client/named_params.h"
#include "client/uuid_bytes.h"
#include "common/records.h"

namespace repl::client {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The items of a parenthesised list, split at its commas outside parentheses
// and quotes; nothing when the text isn't one.
std::optional<std::vector<std::string_view>> listItems(std::string_view list) {
  list = trimmed(list);
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') return std::nullopt;
  list = list.substr(1, list.size() - 2);
  std::vector<std::string_view> items;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    // A doubled quote inside a literal flips this twice, so 'it''s' is still read as one literal.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    // Catches text whose outer parentheses aren't a pair: "(a) + (b)" loses its first and last
    // character and becomes "a) + (b", where the depth falls to -1.
    if (c == ')' && --depth < 0) return std::nullopt;
    if (c == ',' && depth == 0) {
      items.push_back(trimmed(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0 || quoted) return std::nullopt;
  // The last item has no comma after it. An empty list "()" gives one empty item, which itemOf
  // refuses.
  items.push_back(trimmed(list.substr(start)));
  return items;
}

// The value an insert's item takes: a named parameter alone, or one that
// the database decodes from base64.
struct Item {
  std::string_view name;
  bool base64 = false;
};

std::optional<Item> itemOf(std::string_view item) {
  constexpr std::string_view kDecodeStart = "decode(:", kDecodeEnd = ", 'base64')";
  bool base64 = false;
  if (item.starts_with(kDecodeStart) && item.ends_with(kDecodeEnd)) {
    // Starts one character before the end of kDecodeStart to keep the colon, so both forms go
    // through the same name check: "decode(:data, 'base64')" becomes ":data".
    item = item.substr(kDecodeStart.size() - 1,
                       item.size() - kDecodeStart.size() - kDecodeEnd.size() + 1);
    base64 = true;
  }
  if (item.size() < 2 || item.front() != ':') return std::nullopt;
  for (char c : item.substr(1)) {
    // Refuses anything but a bare name: an item such as ":a + 1" or ":a::text" is an expression
    // for the database to work out, which COPY can't do.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return Item{item.substr(1), base64};
}

// Pairs the record's field type with the column's type as the database names it. A text field fits
// several columns, so the column decides between uuid, text and bytea; a type not listed, such as
// a varchar, gives nothing.
std::optional<CopyRows::Encoding> encodingOf(FieldType field, const std::string& column,
                                             bool base64) {
  using Encoding = CopyRows::Encoding;
  if (base64) {
    if (field == FieldType::kText && column == "bytea") return Encoding::kBase64;
    return std::nullopt;
  }
  switch (field) {
    case FieldType::kText:
      if (column == "uuid") return Encoding::kUuid;
      if (column == "text") return Encoding::kText;
      // Without base64 decoding in the insert, a bytea column takes raw bytes, and append then
      // insists that the parameter was bound as binary.
      if (column == "bytea") return Encoding::kBytes;
      return std::nullopt;
    case FieldType::kTime:
      if (column == "timestamp without time zone") return Encoding::kTime;
      if (column == "timestamp with time zone") return Encoding::kTimeWithZone;
      return std::nullopt;
    case FieldType::kBoolean:
      if (column == "boolean") return Encoding::kBoolean;
      return std::nullopt;
    case FieldType::kInteger:
      if (column == "integer") return Encoding::kInt4;
      if (column == "bigint") return Encoding::kInt8;
      return std::nullopt;
  }
  return std::nullopt;
}

// Canonical base64 only (no white space, padding to whole quartets, unused
// bits zero), which every decoder reads alike.
bool appendBase64Decoded(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // Counts at most two '=' as padding; in "A===" the third stays among the digits.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t digits = text.size() - padding;
  uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = base64Digit(text[i]);
    if (digit < 0) return false;
    // Older bits may fall off the top, as only the low `held` bits are still needed. "AAE=" has
    // the digits 0, 0, 4: the second completes byte 0, the third completes byte 1 and leaves two
    // zero bits.
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // The bits left over must be zero: "AB==" leaves 0001 after its one byte and is refused, though
  // a lenient decoder would read it like "AA==".
  return (bits & ((1u << held) - 1)) == 0;
}

// A parameter's bytes in its column's binary form; false where they aren't
// read plainly.
bool appendBytes(std::string_view text, CopyRows::Encoding encoding, std::string& data) {
  using Encoding = CopyRows::Encoding;
  switch (encoding) {
    case Encoding::kUuid:
      return uuidBytes(text, data);
    case Encoding::kText:
      // PostgreSQL's text type can't hold a NUL byte.
      if (text.find('\0') != std::string_view::npos) return false;
      data.append(text);
      return true;
    case Encoding::kTime:
      return plainKeyBytes(KeyForm::kTime, text, data);
    case Encoding::kTimeWithZone:
      return plainKeyBytes(KeyForm::kTimeWithZone, text, data);
    case Encoding::kBoolean:
      // As parameterText writes them.
      if (text != "true" && text != "false") return false;
      data += text == "true" ? '\1' : '\0';
      return true;
    case Encoding::kInt4:
    case Encoding::kInt8: {
      int64_t number = 0;
      const char* end = text.data() + text.size();
      if (text.empty() || std::from_chars(text.data(), end, number).ptr != end) {
        return false;
      }
      if (encoding == Encoding::kInt8) {
        appendBigEndian(static_cast<uint64_t>(number), 8, data);
        return true;
      }
      // An int4 field has room for 32 bits only, so the range is checked before the cast could
      // drop the upper ones.
      if (number < INT32_MIN || number > INT32_MAX) return false;
      appendBigEndian(static_cast<uint32_t>(static_cast<int32_t>(number)), 4, data);
      return true;
    }
    case Encoding::kBase64:
      return appendBase64Decoded(text, data);
    case Encoding::kBytes:
      data.append(text);
      return true;
  }
  return false;
}

// Appends one parameter's length and bytes (a missing one as NULL).
bool appendValue(const TextParam& param, CopyRows::Encoding encoding, std::string& data) {
  if (!param) {
    // A length of -1 marks NULL and no bytes follow it; an empty value has length 0 instead.
    appendBigEndian(0xffffffffu, 4, data);
    return true;
  }
  const std::size_t lengthAt = data.size();
  // The length stands before the bytes but is known only after them, so its four bytes are
  // reserved here and filled in below, highest first: 16 goes as 00 00 00 10.
  data.append(4, '\0');
  // On failure a half-written value may stay in `data`; append cuts it off with the rest of the
  // row.
  if (!appendBytes(*param, encoding, data)) return false;
  const std::size_t length = data.size() - lengthAt - 4;
  if (length > INT32_MAX) return false;
  for (int i = 0; i < 4; ++i) {
    data[lengthAt + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
  }
  return true;
}

}  // namespace

namespace {

// "insert into T (columns) values (items)", in either case.
struct InsertParts {
  // Views into the insert statement, not copies, so its text must outlive them.
  std::vector<std::string_view> columns, items;
};

std::optional<InsertParts> insertParts(std::string_view insert, std::string_view table) {
  // Lowering ASCII letters keeps the length, so positions found in `lower` hold in `insert` too.
  // The lists are cut from `insert`, since `lower` is gone after the return.
  std::string lower(insert);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The space at the end keeps a table's name from matching a longer one that starts with it.
  const std::string prefix = "insert into " + std::string(table) + " ";
  const std::size_t values = lower.find(") values (");
  if (!lower.starts_with(prefix) || values == std::string::npos) return std::nullopt;
  std::optional<std::vector<std::string_view>> columns =
      listItems(insert.substr(prefix.size(), values + 1 - prefix.size()));
  // Begins at the opening parenthesis and runs to the end of the statement, so a tail such as "on
  // conflict do nothing" makes listItems refuse it.
  std::optional<std::vector<std::string_view>> items =
      listItems(insert.substr(values + std::string_view(") values ").size()));
  if (!columns || !items || columns->size() != items->size()) return std::nullopt;
  return InsertParts{std::move(*columns), std::move(*items)};
}

}  // namespace

StatusOr<std::optional<CopyRows>> CopyRows::forKind(Kind kind, Database& db) {
  using Answer = StatusOr<std::optional<CopyRows>>;
  return visitKind(kind, [&]<class R>(std::type_identity<R>) -> Answer {
    const std::string_view table = RecordTraits<R>::kTable;
    // The kind's insert, and the one that takes a bytes member as its bytes.
    std::vector<std::string_view> statements{RecordTraits<R>::kInsertStatement};
    if (!kindInfo(kind).bytesInsertStatement.empty()) {
      statements.push_back(kindInfo(kind).bytesInsertStatement);
    }
    std::vector<InsertParts> parts;
    for (std::string_view statement : statements) {
      std::optional<InsertParts> statementParts = insertParts(statement, table);
      // The first statement is compared with itself and sets the column list; another must name
      // the same columns in the same order, because one COPY statement serves them all.
      if (!statementParts || statementParts->columns != (parts.empty() ? statementParts->columns
                                                                       : parts.front().columns)) {
        return Answer(std::nullopt);
      }
      parts.push_back(std::move(*statementParts));
    }
    const std::vector<std::string_view>& columns = parts.front().columns;
    std::string columnList;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columnList += (i > 0 ? ", " : "") + std::string(columns[i]);
    }
    // Selecting the columns in the insert's order makes (*types)[i] the type of columns[i], and so
    // of item i.
    StatusOr<std::vector<std::string>> types =
        db.columnTypes("select " + columnList + " from " + std::string(table));
    if (!types) return std::move(types).error();
    if (types->size() != columns.size()) return Answer(std::nullopt);

    // Each item is one parameter, in order: $1.. of the bound statement.
    std::vector<Insert> inserts;
    for (std::size_t s = 0; s < statements.size(); ++s) {
      // append looks for this rewritten text in the bound statement, so both must come from the
      // same rewriting or no row is ever made.
      Insert insert{rewriteNamedParameters(statements[s]).text, {}};
      for (std::size_t i = 0; i < parts[s].items.size(); ++i) {
        const std::optional<Item> item = itemOf(parts[s].items[i]);
        if (!item) return Answer(std::nullopt);
        const Field<R>* field = fieldForParameter<R>(item->name);
        if (field == nullptr) return Answer(std::nullopt);
        const std::optional<Encoding> encoding =
            encodingOf(field->type(), (*types)[i], item->base64);
        if (!encoding) return Answer(std::nullopt);
        insert.columns.push_back(*encoding);
      }
      inserts.push_back(std::move(insert));
    }
    return Answer(
        CopyRows("COPY " + std::string(table) + " (" + columnList + ") FROM STDIN (FORMAT binary)",
                 std::move(inserts)));
  });
}

void CopyRows::begin(std::string& data) {
  // The length is given because the signature ends in a NUL byte, which a view made from the bare
  // literal would lose: 6 letters and 5 control bytes make 11.
  constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
  data.append(kSignature);
  data.append(8, '\0');  // no flags, no header extension
}

// A field count of -1, where the next row's count would stand, ends the data.
void CopyRows::end(std::string& data) { data.append("\xff\xff", 2); }

bool CopyRows::append(const BoundStatement& bound, std::string& data) const {
  const Insert* insert = nullptr;
  for (const Insert& candidate : inserts_) {
    if (candidate.text == bound.text) insert = &candidate;
  }
  if (insert == nullptr || bound.params.size() != insert->columns.size()) return false;
  const std::size_t rowAt = data.size();
  // Each row starts with its number of fields in two bytes, so a row of 9 columns begins 00 09.
  appendBigEndian(insert->columns.size(), 2, data);
  for (std::size_t i = 0; i < insert->columns.size(); ++i) {
    // A value goes as its bytes exactly where the column takes bytes.
    const bool binary =
        std::find(bound.binary.begin(), bound.binary.end(), i) != bound.binary.end();
    // Refuses a mismatch either way: raw bytes for a column read from text, or text for a column
    // that takes raw bytes.
    if (binary != (insert->columns[i] == Encoding::kBytes) ||
        !appendValue(bound.params[i], insert->columns[i], data)) {
      // Drops the field count and the values already written, so the caller can go on with the
      // data as it was.
      data.resize(rowAt);
      return false;
    }
  }
  return true;
}

}  // namespace repl::client
