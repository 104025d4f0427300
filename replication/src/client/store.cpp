/*
 * Turns records into SQL against the target and the answers back into flags. A record's identity
 * values become the parameters of its kind's lookup, and its fields those of the kind's insert. A
 * run of records is looked up in one statement: first with the keys as binary arrays and, where
 * the kind or a key rules that out, with the keys as text arrays cast to the types the database
 * inferred. Both ways answer row positions, which heldPositions turns into one flag per record.
 * The work for each kind is a template over RecordTraits, reached from an AnyRecord through
 * std::visit.
 */
#include "client/store.h"

#include <charconv>
#include <cstdlib>
#include <variant>

#include "client/check_error.h"
#include "client/copy_rows.h"
#include "client/key_arrays.h"
#include "client/key_columns.h"
#include "client/labels.h"
#include "client/named_params.h"

namespace repl::client {

namespace {

// The values come out in the order of kExistsParams, which is the order of $1, $2 and so on in the
// lookup. The first absent field or value without a text form ends it with that error.
template <class R>
StatusOr<std::vector<TextParam>> lookupParams(const R& record) {
  std::vector<TextParam> params;
  for (std::string_view name : RecordTraits<R>::kExistsParams) {
    std::optional<FieldValue> value = getField(record, name);
    if (!value) return Error{"the record has no field " + std::string(name)};
    StatusOr<std::string> text = parameterText(*value);
    if (!text) return text.error();
    params.emplace_back(std::move(text).value());
  }
  return params;
}

template <class R>
bool itemExistsIn(const R& record, Database& db) {
  std::vector<TextParam> params = checkError(lookupParams(record), labels::kLookup);
  QueryResult rows =
      checkError(db.queryPrepared(RecordTraits<R>::kExistsQuery, params), labels::kLookup);
  return rows.rowCount() >= 1;
}

// The kind's lookup turned into one statement over arrays of keys: $i of the
// lookup becomes the i-th element of a row of the arrays, converted to the
// type the database infers for $i, so that every key is read exactly as the
// lookup reads it. The statement answers the 1-based positions of the rows
// that the lookup finds.
template <class R>
std::string batchLookupStatement(const std::vector<std::string>& types) {
  // For example, uuid_in($1) with the inferred type cstring becomes uuid_in((k.p1)::cstring),
  // reading from unnest($1::text[]). `types` needs an entry for every number the lookup uses,
  // which itemsExistIn checks before calling.
  const std::size_t count = RecordTraits<R>::kExistsParams.size();
  std::string arrays, columns, condition;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) {
      arrays += ", ";
      columns += ", ";
    }
    arrays += "$" + std::to_string(i) + "::text[]";
    columns += "p" + std::to_string(i);
  }
  std::string_view lookup = RecordTraits<R>::kExistsQuery;
  for (std::size_t at = 0; at < lookup.size();) {
    if (lookup[at] == '$' && at + 1 < lookup.size() && lookup[at + 1] >= '0' &&
        lookup[at + 1] <= '9') {
      // Takes all the digits, so that $12 is parameter 12 and not $1 followed by a 2. A $ without
      // a digit after it is copied like any other character.
      std::size_t end = at + 1;
      std::size_t number = 0;
      while (end < lookup.size() && lookup[end] >= '0' && lookup[end] <= '9') {
        number = number * 10 + static_cast<std::size_t>(lookup[end] - '0');
        ++end;
      }
      condition += "(k.p" + std::to_string(number) + ")::" + types[number - 1];
      at = end;
    } else {
      condition += lookup[at++];
    }
  }
  // The ordinality column n numbers the rows from 1. There is no ORDER BY, so callers must go by
  // the positions answered and not by the order they come in.
  return "select k.n from unnest(" + arrays + ") with ordinality as k(" + columns +
         ", n) where exists (" + condition + ")";
}

// A text[] literal of quoted elements.
void appendArrayElement(std::string& array, const std::string& text) {
  // The array begins as "{", so a size above 1 means that an element is already there and a comma
  // is due. Quoting every element keeps an empty text, and the word NULL, ordinary values instead
  // of a syntax error and an SQL null.
  array += array.size() > 1 ? ",\"" : "\"";
  if (text.find_first_of("\"\\") == std::string::npos) {
    array += text;
  } else {
    for (char c : text) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
  }
  array += '"';
}

// Which rows of the set lookup's answer (1-based positions) the target holds.
std::vector<bool> heldPositions(const QueryResult& rows, std::size_t count) {
  // Positions absent from the answer stay false: 1 and 3 out of 3 give true, false, true. Text
  // that isn't a number leaves position at 0, which the range check drops.
  std::vector<bool> held(count, false);
  for (int row = 0; row < rows.rowCount(); ++row) {
    const std::string_view text = rows.value(row, 0);
    std::size_t position = 0;
    std::from_chars(text.data(), text.data() + text.size(), position);
    if (position >= 1 && position <= held.size()) held[position - 1] = true;
  }
  return held;
}

// The set lookup with the keys as binary arrays of their columns' types,
// where the kind's keys and this run's allow it.
std::optional<StatusOr<std::vector<bool>>> itemsExistByKeyArrays(
    Kind kind, const std::vector<std::string>& types, const std::vector<AnyRecord>& items,
    PassStore& store) {
  // No value means that nothing was sent and the text arrays are to be used. An error inside the
  // value means that the statement ran and failed, and itemsExistIn returns it without trying the
  // text form.
  const std::optional<KeyColumns> columns = keyColumns(kind, types);
  if (!columns) return std::nullopt;
  const std::optional<std::string> statement = keyArraysLookup(kind, columns->forms);
  if (!statement) return std::nullopt;
  std::optional<std::vector<std::string>> arrays = keyArrays(columns->forms, items);
  if (!arrays) return std::nullopt;
  BoundStatement lookup{*statement, {}, {}};
  for (std::string& array : *arrays) {
    // The size before the append is the index the array is about to get, so this line has to come
    // first.
    lookup.binary.push_back(lookup.params.size());
    lookup.params.emplace_back(std::move(array));
  }
  StatusOr<QueryResult> rows = store.database().queryBound(lookup);
  if (!rows) return StatusOr<std::vector<bool>>(std::move(rows).error());
  return StatusOr<std::vector<bool>>(heldPositions(rows.value(), items.size()));
}

template <class R>
StatusOr<std::vector<bool>> itemsExistIn(const std::vector<AnyRecord>& items, PassStore& store) {
  const std::size_t count = RecordTraits<R>::kExistsParams.size();
  const StatusOr<std::vector<std::string>>& types = store.lookupTypes(kKindOf<R>);
  if (!types) return types.error();
  // batchLookupStatement indexes the types by parameter number, so a differing count has to stop
  // here.
  if (types->size() != count) return Error{"the lookup's parameters are not the kind's keys"};
  if (std::optional<StatusOr<std::vector<bool>>> held =
          itemsExistByKeyArrays(kKindOf<R>, *types, items, store)) {
    return std::move(*held);
  }
  const std::string statement = batchLookupStatement<R>(*types);

  std::vector<std::string> arrays(count, "{");
  // Only a hint against regrowth; longer keys still fit.
  for (std::string& array : arrays) array.reserve(items.size() * 40);
  for (const AnyRecord& item : items) {
    // The kind was chosen from the first record, and std::get throws if a later one is of another
    // kind.
    StatusOr<std::vector<TextParam>> params = lookupParams(std::get<R>(item));
    if (!params) return std::move(params).error();
    for (std::size_t i = 0; i < count; ++i) appendArrayElement(arrays[i], *params.value()[i]);
  }
  std::vector<TextParam> params;
  for (std::string& array : arrays) params.emplace_back(std::move(array) + "}");
  StatusOr<QueryResult> rows = store.database().queryPrepared(statement, params);
  if (!rows) return std::move(rows).error();
  return heldPositions(rows.value(), items.size());
}

// The kind's insert with positional parameters, rewritten once.
template <class R>
const PositionalStatement& positionalInsert() {
  // Each kind instantiates its own static, so the reference stays valid until the program ends.
  // C++ runs the initialisation once even when threads arrive together.
  static const PositionalStatement statement =
      rewriteNamedParameters(RecordTraits<R>::kInsertStatement);
  return statement;
}

// The same of its bytes insert (empty for a kind without one).
template <class R>
const PositionalStatement& positionalBytesInsert() {
  static const PositionalStatement statement =
      rewriteNamedParameters(kindInfo(kKindOf<R>).bytesInsertStatement);
  return statement;
}

}  // namespace

StatusOr<std::vector<TextParam>> lookupParameters(const AnyRecord& item) {
  return std::visit([](const auto& r) { return lookupParams(r); }, item);
}

PassStore::PassStore(const ServiceConfiguration& settings)
    : db_(settings, {"synchronous_commit=off"}) {}

// An error is kept as well, so a kind whose types couldn't be had gives the same error for the
// rest of the store's life. An entry is assigned only while empty, so the reference holds as long
// as the store does.
const StatusOr<std::vector<std::string>>& PassStore::lookupTypes(Kind kind) {
  std::optional<StatusOr<std::vector<std::string>>>& types = types_[kind];
  if (!types) types = db_.parameterTypes(kindInfo(kind).existsQuery);
  return *types;
}

bool itemExists(const AnyRecord& item, PassStore& store) {
  return std::visit([&](const auto& r) { return itemExistsIn(r, store.database()); }, item);
}

StatusOr<std::vector<bool>> itemsExist(const std::vector<AnyRecord>& items, PassStore& store) {
  // front() below needs at least one record.
  if (items.empty()) return std::vector<bool>{};
  return std::visit([&]<class R>(const R&) { return itemsExistIn<R>(items, store); },
                    items.front());
}

// With 1000 rows in 10 pages at the last analysis and 20 blocks of 8192 bytes now, the answer is
// 100 * 20 = 2000; without an analysis the same 163840 bytes give 4096. to_regclass is null for an
// unknown table, which then matches no row and ends in the error below.
StatusOr<double> estimatedRows(Kind kind, PassStore& store) {
  StatusOr<QueryResult> estimate = store.database().query(
      "select case when c.relpages > 0 and c.reltuples > 0 then c.reltuples / c.relpages * "
      "(pg_relation_size(c.oid) / current_setting('block_size')::float8) else "
      "pg_relation_size(c.oid) / 40.0 end from pg_class c where c.oid = to_regclass($1)",
      {TextParam(std::string(kindInfo(kind).table))});
  if (!estimate) return std::move(estimate).error();
  if (estimate.value().rowCount() != 1 || estimate.value().isNull(0, 0)) {
    return Error{"the table has no estimate"};
  }
  return std::strtod(std::string(estimate.value().value(0, 0)).c_str(), nullptr);
}

StatusOr<BoundStatement> boundInsert(const AnyRecord& item, std::optional<std::string> bytes) {
  return std::visit(
      [&]<class R>(const R& record) -> StatusOr<BoundStatement> {
        const std::string_view member = kindInfo(kKindOf<R>).bytesMember;
        // Bytes given for a kind without a bytes member are ignored, and the plain insert is used.
        const PositionalStatement& statement =
            bytes && !member.empty() ? positionalBytesInsert<R>() : positionalInsert<R>();
        StatusOr<std::vector<TextParam>> params = bindNamedParameters(statement.names, record);
        if (!params) return params.error();
        BoundStatement bound{statement.text, std::move(params).value(), {}};
        if (!bytes || member.empty()) return bound;
        // Parameter i is bound to names[i], so one index serves the names, the values and the list
        // of binary parameters. The record's own value, bound above, is replaced. The loop ends at
        // the first match because the bytes have then been moved out.
        for (std::size_t i = 0; i < statement.names.size(); ++i) {
          if (fieldForParameter<R>(statement.names[i]) == nullptr ||
              fieldForParameter<R>(statement.names[i])->name != member) {
            continue;
          }
          bound.params[i] = std::move(*bytes);
          bound.binary.push_back(i);
          break;
        }
        return bound;
      },
      item);
}

void saveBoundInsert(const BoundStatement& insert, PassStore& store) {
  checkError(store.database().queryBound(insert), labels::kInsert);
}

Status sendAllOrNone(const std::vector<BoundStatement>& inserts, PassStore& store) {
  return store.database().sendAsOneTransaction(inserts);
}

Status finishAllOrNone(PassStore& store) { return store.database().finishTransaction(); }

Status sendCopy(const CopyRows& copy, std::string_view rows, PassStore& store) {
  return store.database().sendCopyIn(copy.statement(), rows);
}

Status finishCopy(PassStore& store) { return store.database().finishCopyIn(); }

}  // namespace repl::client
