/*
 * Carries one list request from its snapshot to its last byte. The first statement's row becomes a
 * CurrentSnapshot, which settles whether a position is refused, found unchanged or answered with
 * rows. Rows pass from the cursor through the encoder into a JSON string, then through BodyWriter,
 * whose coder fills a buffer handed to the stream in pieces. The head waits inside BodyWriter and
 * leaves with the first piece, so its contents must be settled before that.
 */
#include "server/streamed_list.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <utility>

#include "common/failure.h"
#include "server/encoding.h"
#include "server/labels.h"
#include "server/list_cursor.h"
#include "server/pushed_items.h"
#include "server/report_and_raise.h"
#include "server/server_metrics.h"

namespace repl::server {
namespace {

// The transaction's first statement, so its snapshot is the transaction's.
// $1: the position's xmin taken as a 32-bit id, for its age (NULL for a full
// list). age() counts from the transaction's next id as first read, which
// the rows' statement reads again.
constexpr std::string_view kPositionStatement =
    "select (select system_identifier from pg_control_system()), "
    "(select timeline_id from pg_control_checkpoint()), d.oid, d.xmin, "
    "pg_snapshot_xmin(s), pg_snapshot_xmax(s), (select count(*) from pg_snapshot_xip(s)), "
    "(case when pg_is_in_recovery() then pg_last_wal_replay_lsn() else pg_current_wal_lsn() "
    "end) - '0/0'::pg_lsn, age($1::xid) "
    "from pg_database d, pg_current_snapshot() s where d.datname = current_database()";
// Coded body gathered before it goes to the network as one piece.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// Takes only a whole, non-null decimal number. from_chars stops at the first foreign character, so
// "12a" yields 12 but is refused because the end pointer falls short of the text's end; empty
// text, a minus sign or a value past 64 bits sets the error code.
StatusOr<std::uint64_t> unsignedValue(const QueryResult& rows, int column) {
  const std::string_view text = rows.value(0, column);
  std::uint64_t value = 0;
  auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (rows.isNull(0, column) || errc != std::errc() || end != text.data() + text.size()) {
    return Error{fmt::format("the snapshot's {} reads {:?}", rows.columnName(column), text)};
  }
  return value;
}

struct CurrentSnapshot {
  ListPosition position;
  // Empty exactly when $1 was null, that is, for a full list.
  std::optional<std::int64_t> ageOfSinceXmin;
};

StatusOr<CurrentSnapshot> readSnapshot(const QueryResult& rows) {
  // Checked before any value is read, since the code below takes row 0 and columns 0 to 8 for
  // granted.
  if (rows.rowCount() != 1 || rows.columnCount() != 9) {
    return Error{"the snapshot's statement answered no row of the database"};
  }
  CurrentSnapshot now;
  // The identifier is unsigned in the control file and signed in SQL.
  std::int64_t system = 0;
  const std::string_view systemText = rows.value(0, 0);
  auto [end, errc] =
      std::from_chars(systemText.data(), systemText.data() + systemText.size(), system);
  if (errc != std::errc() || end != systemText.data() + systemText.size()) {
    return Error{fmt::format("the system identifier reads {:?}", systemText)};
  }
  // The cast wraps modulo 2^64, which restores the unsigned identifier: -1 becomes
  // 18446744073709551615.
  now.position.system = static_cast<std::uint64_t>(system);
  // The order must follow the statement's columns 1 to 7: column 1 fills fields[0], the timeline,
  // and column 7 fills fields[6], the lsn. A column added or moved in the statement has to be
  // moved here too.
  std::uint64_t* fields[] = {&now.position.timeline, &now.position.database, &now.position.created,
                             &now.position.xmin,     &now.position.xmax,     &now.position.running,
                             &now.position.lsn};
  for (int column = 1; column < 8; ++column) {
    StatusOr<std::uint64_t> value = unsignedValue(rows, column);
    if (!value) return value.error();
    *fields[column - 1] = value.value();
  }
  if (!rows.isNull(0, 8)) {
    std::int64_t age = 0;
    const std::string_view ageText = rows.value(0, 8);
    auto [ageEnd, ageErrc] = std::from_chars(ageText.data(), ageText.data() + ageText.size(), age);
    if (ageErrc != std::errc() || ageEnd != ageText.data() + ageText.size()) {
      return Error{fmt::format("the position's age reads {:?}", ageText)};
    }
    now.ageOfSinceXmin = age;
  }
  return now;
}

// The coded body on its way: begins the answer with its first piece.
class BodyWriter {
 public:
  BodyWriter(StreamedAnswer& stream, StreamedAnswer::Head head, ContentCoding coding)
      : stream_(stream), head_(std::move(head)), coder_(BodyCoder::make(coding)) {}
  // Before the first write: the body begins with `count` pushed items.
  void beginWithPushedItems(std::size_t count) { head_.pushedItems = count; }

  // False when the connection is gone.
  bool write(std::string_view json) {
    reportAndRaise(coder_->write(json, coded_), labels::kEncode);
    // Below kPieceBytes the coded bytes just stay in the buffer and the result is true without
    // touching the network, so a lost connection shows only at a flush.
    return coded_.size() < kPieceBytes || flush();
  }
  bool finish() {
    reportAndRaise(coder_->finish(coded_), labels::kEncode);
    return flush();
  }

 private:
  bool flush() {
    // The head is moved out here, once; changes to head_ after this would reach nobody.
    if (!stream_.begun()) stream_.begin(std::move(head_));
    std::string piece;
    // Leaves coded_ empty for the next piece while the full one is given away.
    piece.swap(coded_);
    return stream_.write(std::move(piece));
  }

  StreamedAnswer& stream_;
  StreamedAnswer::Head head_;
  std::unique_ptr<BodyCoder> coder_;
  std::string coded_;
};

}  // namespace

ListReading streamListOrRaise(ConnectionPool::Lease& db, const ListRequest& request,
                              StreamedAnswer& stream) {
  ReadOnlyTransaction transaction(db);
  std::vector<TextParam> sinceXmin;
  sinceXmin.emplace_back(std::nullopt);
  // Keeps the low 32 bits, dropping the epoch above them: 4294967396 (2^32 + 100) is sent as 100.
  if (request.since) sinceXmin[0] = std::to_string(request.since->xmin & 0xffffffffu);
  const QueryResult snapshotRow =
      reportAndRaise(db.database().queryPrepared(kPositionStatement, sinceXmin), labels::kQuery);
  const CurrentSnapshot now = reportAndRaise(readSnapshot(snapshotRow), labels::kQuery);

  ServerMetrics::ListAnswer counted = ServerMetrics::ListAnswer::kFull;
  bool unchanged = false;
  if (request.since) {
    // Decided before the stream is touched, so a refusal leaves the caller free to send another
    // answer.
    if (std::optional<std::string> refusal =
            positionRefusal(*request.since, now.position, now.ageOfSinceXmin)) {
      serverMetrics().listAnswered(ServerMetrics::ListAnswer::kRefused);
      return ListReading{ListReading::Outcome::kRefused, std::move(*refusal)};
    }
    unchanged = nothingEndedSince(*request.since, now.position);
    counted =
        unchanged ? ServerMetrics::ListAnswer::kUnchanged : ServerMetrics::ListAnswer::kIncremental;
  }
  serverMetrics().listAnswered(counted);

  StreamedAnswer::Head head{formatPosition(now.position),
                            std::string(contentCodingName(request.coding)), std::nullopt};
  if (request.headOnly) {
    transaction.commit();
    stream.begin(std::move(head));
    return ListReading{};
  }
  BodyWriter body(stream, std::move(head), request.coding);
  const ListReading gone{ListReading::Outcome::kGone, {}};
  if (unchanged) {
    transaction.commit();
    // Even the empty array goes through the coder, so that the body matches the coding named in
    // the head.
    if (!body.write("[]") || !body.finish()) return gone;
    return ListReading{};
  }

  const KindInfo& kind = kindInfo(request.kind);
  const std::string_view statement = request.since ? kind.incrementalListQuery : kind.listQuery;
  // Values in binary whenever the columns' types read exactly as their text
  // would, as the base list route decides.
  const QueryResult description = reportAndRaise(db.database().describe(statement), labels::kQuery);
  const Database::Values values = listValues(description, request.kind);
  std::vector<TextParam> params;
  // The age is present here: with a position given, $1 was not null.
  if (request.since) params.emplace_back(std::to_string(*now.ageOfSinceXmin));
  ListCursor cursor(db, statement, params);
  ListElementEncoder encoder(request.kind);
  std::string json = "[";
  // A list in three parts is written as "[" with the first rows, then the middle rows, then the
  // last rows with "]"; json is emptied between parts, so it holds one part at a time.
  for (bool firstPart = true; !cursor.ended(); firstPart = false) {
    const QueryResult rows = cursor.next(values);
    reportAndRaise(encoder.append(rows, json));
    if (cursor.ended()) {
      // Comes before the closing bracket, so an encoder's failure never leaves a complete-looking
      // array.
      reportAndRaise(encoder.finish());
      json.push_back(']');
    }
    if (firstPart && cursor.ended() && request.pushedItems != nullptr) {
      // The whole list is at hand: its records' items are read in its
      // snapshot, and go first.
      PushedItems items = readPushedItems(db, request.kind, json, *request.pushedItems);
      transaction.end();
      // Still in time, because nothing has been written before the first part is handled.
      body.beginWithPushedItems(items.count);
      if (!body.write(items.json) || !body.write(json) || !body.finish()) return gone;
      return ListReading{};
    }
    if (!json.empty() && !body.write(json)) return gone;
    json.clear();
  }
  transaction.commit();
  if (!body.finish()) return gone;
  return ListReading{};
}

}  // namespace repl::server
