/*
 * Answers which records of a run the target holds with one ordered range read and one linear walk
 * over its rows. start() returns an object only after the key forms, the column types and an index
 * have all passed its checks, and builds the statement text that the runs share. held() packs a
 * run's keys into one buffer of equal slots, width_ bytes each, and merge() sorts those slots,
 * reads the span and compares the two. When merge() gives nothing, the run goes to otherwise_.
 * After construction only tooWide_ changes in the object itself, and it is atomic because threads
 * share it.
 */
#include "client/merged_keys.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/key_columns.h"

namespace repl::client {
namespace {

// Runs whose span held too many of the target's keys after which the list is
// taken for one in the database's order, and every later run goes to the
// other way at once.
constexpr std::size_t kTooWideToGiveUp = 2;

// The separator stands between names and the prefix before each one: "1" and "2" with ", " and "$"
// give "$1, $2". No names give an empty text.
std::string joined(const std::vector<std::string>& names, std::string_view separator,
                   std::string_view prefix = "") {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i > 0 ? std::string(separator) : "") + std::string(prefix) + names[i];
  }
  return text;
}

// Whether the table has a plain btree index whose first columns are the key
// columns in their order: without one, each span would be read by sorting
// the table.
bool orderedByAnIndex(Kind kind, const std::vector<std::string>& columns, PassStore& store) {
  // The index's leading columns, as many as the key has, are gathered in index order and must
  // equal the key's list exactly, so an index on (b, a) doesn't serve a key (a, b). Further
  // columns behind them do no harm. Partial and invalid indexes are passed over, as they can't
  // serve every span.
  StatusOr<QueryResult> found = store.database().query(
      "select 1 from pg_index i join pg_class c on c.oid = i.indexrelid join pg_am am on am.oid "
      "= c.relam where i.indrelid = to_regclass($1) and am.amname = 'btree' and i.indisvalid "
      "and i.indpred is null and (select array_agg(a.attname::text order by k.n) from "
      "unnest(i.indkey::int2[]) with ordinality as k(attnum, n) join pg_attribute a on "
      "a.attrelid = i.indrelid and a.attnum = k.attnum where k.n <= $2) = $3::text[]",
      {TextParam(std::string(kindInfo(kind).table)), TextParam(std::to_string(columns.size())),
       TextParam("{" + joined(columns, ",") + "}")});
  // A query that fails counts as no index, so start() gives up on merging rather than risk a sort
  // per run.
  return found && found.value().rowCount() > 0;
}

}  // namespace

// Takes `otherwise` over even when it returns nothing: a caller that gets null back no longer has
// that lookup.
std::unique_ptr<MergedKeys> MergedKeys::start(Kind kind, PassStore& store,
                                              std::unique_ptr<HeldLookup> otherwise) {
  const StatusOr<std::vector<std::string>>& types = store.lookupTypes(kind);
  if (!types) return nullptr;
  std::optional<KeyColumns> keys = keyColumns(kind, *types);
  if (!keys) return nullptr;
  const std::string columns = joined(keys->names, ", ");
  const std::string select = "select " + columns + " from " + std::string(kindInfo(kind).table);
  StatusOr<std::vector<std::string>> columnTypes = store.database().columnTypes(select);
  // merge() sends and compares raw bytes of fixed widths, so the target's real column types must
  // be exactly those the key forms stand for.
  if (!columnTypes || columnTypes.value() != keys->columnTypes) return nullptr;
  if (!orderedByAnIndex(kind, keys->names, store)) return nullptr;
  // $1.. the least key's columns, then the greatest's, then the limit.
  const std::size_t count = keys->names.size();
  std::vector<std::string> least, greatest;
  // With two key columns the least key takes $1 and $2, the greatest $3 and $4, and the limit $5.
  // merge() must add its parameters in this same order.
  for (std::size_t i = 1; i <= count; ++i) {
    least.push_back(std::to_string(i));
    greatest.push_back(std::to_string(count + i));
  }
  // The row comparison goes column by column, as the index and compare() do. For columns a and b
  // it reads "(a, b) >= ($1, $2) and (a, b) <= ($3, $4) order by a, b limit $5".
  const std::string span = select + " where (" + columns + ") >= (" + joined(least, ", ", "$") +
                           ") and (" + columns + ") <= (" + joined(greatest, ", ", "$") +
                           ") order by " + columns + " limit $" + std::to_string(2 * count + 1);
  return std::unique_ptr<MergedKeys>(
      new MergedKeys(std::move(keys->forms), span, std::move(otherwise)));
}

MergedKeys::MergedKeys(std::vector<KeyForm> forms, std::string spanStatement,
                       std::unique_ptr<HeldLookup> otherwise)
    : forms_(std::move(forms)),
      width_([&] {
        // Sums the member forms_, not the parameter, which has been moved from by now; this works
        // only while forms_ is declared before width_.
        std::size_t width = 0;
        for (KeyForm form : forms_) width += keyWidth(form);
        return width;
      }()),
      spanStatement_(std::move(spanStatement)),
      otherwise_(std::move(otherwise)) {}

// Both keys must be width_ bytes long; nothing here checks it.
int MergedKeys::compare(std::string_view a, std::string_view b) const {
  // A uuid sorts by its bytes; a time is a big-endian signed count, which
  // sorts by its bytes once its sign bit is turned over.
  std::size_t at = 0;
  for (KeyForm form : forms_) {
    const std::size_t width = keyWidth(form);
    std::size_t from = at;
    if (form != KeyForm::kUuid) {
      // As counts, -1 starts with 0xFF and 0 with 0x00, which plain bytes would put the wrong way
      // round; turned over they are 0x7F and 0x80, so -1 comes first.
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
  std::optional<std::vector<bool>> merged;
  // Runs already past this test when the count reaches its limit still finish their merge, so a
  // few more than two may be tried.
  if (tooWide_.load() < kTooWideToGiveUp && !records.empty()) {
    std::string keys;
    keys.reserve(records.size() * width_);
    std::string key;
    bool plain = true;
    for (const AnyRecord& record : records) {
      // One record whose key has no such bytes sends the whole run to the other way, without
      // counting as too wide.
      plain = plain && recordKeyBytes(forms_, record, key);
      if (!plain) break;
      keys.append(key);
    }
    if (plain) {
      // A run of 1000 records may span up to 4 * 1000 + 64 = 4064 of the target's keys.
      merged = merge(keys, kSpanFactor * records.size() + kSpanSlack, connection);
      // A read that failed counts here like a span that was too wide.
      if (!merged) ++tooWide_;
    }
  }
  if (merged) return merged;
  return otherwise_ ? otherwise_->held(run, records, connection) : std::nullopt;
}

// `keys` must hold at least one key, since the bounds come from the first and last of the order;
// held() never passes an empty run.
std::optional<std::vector<bool>> MergedKeys::merge(const std::string& keys, std::size_t limit,
                                                   PassStore& connection) const {
  const std::size_t count = keys.size() / width_;
  auto keyAt = [&](std::size_t i) { return std::string_view(keys).substr(i * width_, width_); };
  // The run's keys in the target's order (a list in key order gives them so).
  std::vector<std::size_t> order(count);
  // Positions are sorted instead of keys, so that each answer can be put back at its record's
  // place in the run.
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  if (!std::is_sorted(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare(keyAt(a), keyAt(b)) < 0;
      })) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare(keyAt(a), keyAt(b)) < 0; });
  }

  BoundStatement span{spanStatement_, {}, {}};
  for (std::string_view bound : {keyAt(order.front()), keyAt(order.back())}) {
    std::size_t at = 0;
    for (KeyForm form : forms_) {
      // The parameter's index is noted before it is added, marking it as binary. The limit added
      // after the loop is left out of that list and travels as text.
      span.binary.push_back(span.params.size());
      span.params.emplace_back(std::string(bound.substr(at, keyWidth(form))));
      at += keyWidth(form);
    }
  }
  // The one row beyond the limit tells a full span from a cut one: at a limit of 4064, 4065 rows
  // mean that keys may be missing, and the run gets no answer.
  span.params.emplace_back(std::to_string(limit + 1));
  StatusOr<QueryResult> rows = connection.database().queryBound(span, Database::Values::kBinary);
  if (!rows || static_cast<std::size_t>(rows.value().rowCount()) > limit) return std::nullopt;

  const QueryResult& result = rows.value();
  std::string held;  // the target's keys of the span, in order
  held.reserve(static_cast<std::size_t>(result.rowCount()) * width_);
  for (int row = 0; row < result.rowCount(); ++row) {
    for (std::size_t column = 0; column < forms_.size(); ++column) {
      const std::string_view value = result.value(row, static_cast<int>(column));
      // A value of another size would shift every key behind it in the buffer, so the run is given
      // up instead.
      if (value.size() != keyWidth(forms_[column])) return std::nullopt;
      held.append(value);
    }
  }
  std::vector<bool> answers(count, false);
  std::size_t cursor = 0;
  const std::size_t heldCount = held.size() / width_;
  // The cursor never goes back, as both sides ascend, and it stays on a match so that a repeated
  // key finds it again. Run keys 5, 2, 5, 4 against held 2, 3, 5 are visited as 2, 4, 5, 5 and
  // answered true, true, true, false in the run's own order.
  for (std::size_t i : order) {
    while (cursor < heldCount &&
           compare(std::string_view(held).substr(cursor * width_, width_), keyAt(i)) < 0) {
      ++cursor;
    }
    answers[i] = cursor < heldCount &&
                 compare(std::string_view(held).substr(cursor * width_, width_), keyAt(i)) == 0;
  }
  return answers;
}

}  // namespace repl::client
