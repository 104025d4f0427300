#include "client/merged_keys.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "client/key_columns.h"

namespace repl::client {
namespace {

// How long an asker waits for the runs before its own to be merged: they are
// asked about at the same time on other threads, and only a run that
// couldn't be made at all never comes.
constexpr std::chrono::milliseconds kTurnWait{200};
// Runs out of order after which the list is taken for one in the database's
// order, and every later run goes to the other way at once.
constexpr std::size_t kUnorderedRunsToGiveUp = 2;

std::string joined(const std::vector<std::string>& names, std::string_view separator,
                   std::string_view prefix = "") {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i > 0 ? std::string(separator) : "") + std::string(prefix) + names[i];
  }
  return text;
}

// Whether the table has a plain btree index whose first columns are the key
// columns in their order: without one, each chunk would sort the table.
bool orderedByAnIndex(Kind kind, const std::vector<std::string>& columns, PassStore& store) {
  StatusOr<QueryResult> found = store.database().query(
      "select 1 from pg_index i join pg_class c on c.oid = i.indexrelid join pg_am am on am.oid "
      "= c.relam where i.indrelid = to_regclass($1) and am.amname = 'btree' and i.indisvalid "
      "and i.indpred is null and (select array_agg(a.attname::text order by k.n) from "
      "unnest(i.indkey::int2[]) with ordinality as k(attnum, n) join pg_attribute a on "
      "a.attrelid = i.indrelid and a.attnum = k.attnum where k.n <= $2) = $3::text[]",
      {TextParam(std::string(kindInfo(kind).table)), TextParam(std::to_string(columns.size())),
       TextParam("{" + joined(columns, ",") + "}")});
  return found && found.value().rowCount() > 0;
}

}  // namespace

std::unique_ptr<MergedKeys> MergedKeys::start(Kind kind, PassStore& store,
                                              std::unique_ptr<HeldLookup> otherwise,
                                              std::size_t chunkKeys) {
  const StatusOr<std::vector<std::string>>& types = store.lookupTypes(kind);
  if (!types) return nullptr;
  std::optional<KeyColumns> keys = keyColumns(kind, *types);
  if (!keys) return nullptr;
  const std::string columns = joined(keys->names, ", ");
  const std::string select = "select " + columns + " from " + std::string(kindInfo(kind).table);
  StatusOr<std::vector<std::string>> columnTypes = store.database().columnTypes(select);
  if (!columnTypes || columnTypes.value() != keys->columnTypes) return nullptr;
  if (!orderedByAnIndex(kind, keys->names, store)) return nullptr;
  const std::string order = " order by " + columns + " limit " + std::to_string(chunkKeys);
  std::vector<std::string> parameters;
  for (std::size_t i = 1; i <= keys->names.size(); ++i) parameters.push_back(std::to_string(i));
  const std::string after = " where (" + columns + ") > (" + joined(parameters, ", ", "$") + ")";
  return std::unique_ptr<MergedKeys>(new MergedKeys(std::move(keys->forms), select + order,
                                                    select + after + order, chunkKeys,
                                                    std::move(otherwise)));
}

MergedKeys::MergedKeys(std::vector<KeyForm> forms, std::string firstChunk, std::string nextChunk,
                       std::size_t chunkKeys, std::unique_ptr<HeldLookup> otherwise)
    : forms_(std::move(forms)),
      width_([&] {
        std::size_t width = 0;
        for (KeyForm form : forms_) width += keyWidth(form);
        return width;
      }()),
      firstChunk_(std::move(firstChunk)),
      nextChunk_(std::move(nextChunk)),
      chunkKeys_(chunkKeys),
      otherwise_(std::move(otherwise)) {}

int MergedKeys::compare(std::string_view a, std::string_view b) const {
  // A uuid sorts by its bytes; a time is a big-endian signed count, which
  // sorts by its bytes once its sign bit is turned over.
  std::size_t at = 0;
  for (KeyForm form : forms_) {
    const std::size_t width = keyWidth(form);
    std::size_t from = at;
    if (form != KeyForm::kUuid) {
      const unsigned char x = static_cast<unsigned char>(a[at]) ^ 0x80;
      const unsigned char y = static_cast<unsigned char>(b[at]) ^ 0x80;
      if (x != y) return x < y ? -1 : 1;
      ++from;
    }
    if (const int order = std::memcmp(a.data() + from, b.data() + from, at + width - from)) {
      return order < 0 ? -1 : 1;
    }
    at += width;
  }
  return 0;
}

std::optional<std::vector<bool>> MergedKeys::held(std::size_t run,
                                                  const std::vector<AnyRecord>& records,
                                                  PassStore& connection) {
  // The run's keys, made before its turn, beside the other askers'.
  std::string keys;
  keys.reserve(records.size() * width_);
  bool inOrder = true;
  std::string key;
  for (const AnyRecord& record : records) {
    if (!recordKeyBytes(forms_, record, key)) {
      inOrder = false;
      break;
    }
    if (!keys.empty() && compare(std::string_view(keys).substr(keys.size() - width_), key) > 0) {
      inOrder = false;
    }
    keys.append(key);
  }

  std::optional<std::vector<bool>> merged;
  {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kTurnWait;
    while (!givenUp_ && nextRun_ < run) {
      if (!lock.waitUntil(merged_, deadline)) break;
    }
    nextRun_ = std::max(nextRun_, run + 1);
    if (!inOrder && ++unorderedRuns_ >= kUnorderedRunsToGiveUp) givenUp_ = true;
    if (inOrder && !givenUp_ && !keys.empty() &&
        (lastMerged_.empty() ||
         compare(lastMerged_, std::string_view(keys).substr(0, width_)) <= 0)) {
      merged = merge(keys, connection);
      if (!merged) givenUp_ = true;
    }
  }
  merged_.notify_all();
  if (merged) return merged;
  return otherwise_ ? otherwise_->held(run, records, connection) : std::nullopt;
}

std::optional<std::vector<bool>> MergedKeys::merge(const std::string& keys, PassStore& connection) {
  const std::size_t count = keys.size() / width_;
  std::vector<bool> held(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = std::string_view(keys).substr(i * width_, width_);
    for (;;) {
      if (cursor_ * width_ < chunk_.size()) {
        const int order = compare(std::string_view(chunk_).substr(cursor_ * width_, width_), key);
        if (order < 0) {
          ++cursor_;
          continue;
        }
        held[i] = order == 0;
        break;
      }
      if (chunkRead_ && exhausted_) break;
      if (!readChunk(connection)) return std::nullopt;
    }
  }
  lastMerged_.assign(keys, keys.size() - width_, width_);
  return held;
}

bool MergedKeys::readChunk(PassStore& connection) {
  BoundStatement statement{chunkRead_ ? nextChunk_ : firstChunk_, {}, {}};
  if (chunkRead_) {
    // From the last key read on, each column's bytes as its binary value.
    const std::string_view last = std::string_view(chunk_).substr(chunk_.size() - width_);
    std::size_t at = 0;
    for (KeyForm form : forms_) {
      statement.binary.push_back(statement.params.size());
      statement.params.emplace_back(std::string(last.substr(at, keyWidth(form))));
      at += keyWidth(form);
    }
  }
  StatusOr<QueryResult> rows =
      connection.database().queryBound(statement, Database::Values::kBinary);
  if (!rows) return false;
  const QueryResult& result = rows.value();
  std::string read;
  read.reserve(static_cast<std::size_t>(result.rowCount()) * width_);
  for (int row = 0; row < result.rowCount(); ++row) {
    for (std::size_t column = 0; column < forms_.size(); ++column) {
      const std::string_view value = result.value(row, static_cast<int>(column));
      if (value.size() != keyWidth(forms_[column])) return false;
      read.append(value);
    }
  }
  chunkRead_ = true;
  exhausted_ = static_cast<std::size_t>(result.rowCount()) < chunkKeys_;
  if (read.empty()) {
    exhausted_ = true;  // nothing after the last key read: keep it to compare with
    cursor_ = chunk_.size() / width_;
    return true;
  }
  chunk_ = std::move(read);
  cursor_ = 0;
  return true;
}

}  // namespace repl::client
