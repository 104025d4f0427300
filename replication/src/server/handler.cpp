#include "server/handler.h"

#include <utility>

#include "common/config.h"
#include "common/database.h"
#include "common/failure.h"
#include "common/memory.h"
#include "server/batch_items.h"
#include "server/content_coding.h"
#include "server/encoding.h"
#include "server/extensions.h"
#include "server/labels.h"
#include "server/report_and_raise.h"
#include "server/server_metrics.h"
#include "server/streamed_list.h"

namespace repl::server {
namespace {

constexpr unsigned kPeerRefused = 403;
constexpr unsigned kFailed = 500;
// A list answer at least this large gives its freed memory back at once.
constexpr std::size_t kLargeAnswer = std::size_t{4} << 20;

// A request that failed: a refused peer is answered 403, any other failure
// 500 unless a step already chose its status (a batch body's 400 or 413).
void failedAnswer(ErrorCode failure, ReplicationAnswer& answer) {
  if (answer.status == 200) answer.status = failure == ErrorCode::kRefused ? kPeerRefused : kFailed;
  answer.body.clear();
}

template <class R>
std::string_view queryOf(bool list) {
  return list ? RecordTraits<R>::kListQuery : RecordTraits<R>::kItemQuery;
}

}  // namespace

ReplicationHandler::ReplicationHandler(const std::vector<X509*>& anchors,
                                       std::string configurationPath,
                                       ConnectionPool::Limits sources)
    : anchors_(anchors),
      configuration_(std::move(configurationPath)),
      pool_(std::make_unique<ConnectionPool>(kIdleConnections, sources)) {}

ReplicationAnswer ReplicationHandler::answer(std::size_t kind, bool list,
                                             const std::string& decodedPath,
                                             const PeerCertificates& peer) const {
  ReplicationAnswer answer;
  const std::optional<ErrorCode> failed = recoverAndLogFailure(
      kSyslogTag, [&] { answer.body = answerOrRaise(kind, list, decodedPath, peer); });
  if (failed) failedAnswer(*failed, answer);
  if (list && answer.body.size() >= kLargeAnswer) {
    // The rows of a large list were freed into this worker thread's own
    // malloc arena, where they would stay: with many workers, the server's
    // size would grow by a list's rows for each worker that ever served one.
    giveBackFreedMemory();
  }
  return answer;
}

std::string ReplicationHandler::answerOrRaise(std::size_t kind, bool list,
                                              const std::string& decodedPath,
                                              const PeerCertificates& peer) const {
  // A file caught half-written fails this request only; the next one reads
  // it afresh.
  const std::shared_ptr<const ServiceConfiguration> current =
      reportAndRaise(configuration_.current(), labels::kConfiguration);
  const ServiceConfiguration& settings = *current;

  admitPeer(peer, settings);

  // A new connection is made at its first statement: an unreachable server
  // or a refused login shows up under "db.Query". So "sql.Open" has nothing
  // to check.
  ConnectionPool::Lease db = reportAndRaise(pool_->acquire(settings), labels::kQuery);

  AnyRecord target = emptyRecordOfKind(kind);
  std::string_view statement =
      std::visit([&]<class R>(const R&) { return queryOf<R>(list); }, target);
  std::vector<TextParam> params;
  if (!list) {
    std::optional<std::vector<std::string>> captures = itemPaths_.captures(kind, decodedPath);
    if (!captures) raiseFailure(itemPaths_.outOfRangeText(kind));
    params = reportAndRaise(itemPaths_.parameters(kind, *captures), itemPaths_.timeLabel(kind));
  }
  QueryResult rows = list ? listRows(db, statement, target)
                          : reportAndRaise(db.query(statement, params), labels::kQuery);

  Result<std::string> json = list ? buildListJSON(rows, target) : buildJSON(rows, target);
  return reportAndRaise(std::move(json), labels::kEncode);
}

void ReplicationHandler::admitPeer(const PeerCertificates& peer,
                                   const ServiceConfiguration& settings) const {
  MaybeError refused = CheckPeer(peer.verifiedChains(anchors_), settings);
  if (refused) serverMetrics().peerRefused();
  reportAndRaise(refused, labels::kCheckPeer);
}

std::shared_ptr<const ServiceConfiguration> ReplicationHandler::admitToExtensions(
    const PeerCertificates& peer) const {
  std::shared_ptr<const ServiceConfiguration> current =
      reportAndRaise(configuration_.current(), labels::kConfiguration);
  if (!current->ProtocolExtensions) return nullptr;
  admitPeer(peer, *current);
  return current;
}

QueryResult ReplicationHandler::listRows(ConnectionPool::Lease& db, std::string_view statement,
                                         const AnyRecord& target) const {
  // A list's values are asked for in binary, which the database sends at a
  // fraction of the cost of their text, whenever its column types read
  // exactly as their text would (a time outside the years 0001-9999 is read
  // through its text form): the statement's description says so before it
  // runs, so every list runs once. Only when the description failed (its
  // statement's own run then reports why) is a result of other types asked
  // for again as text.
  Result<QueryResult> description = db.database().describe(statement);
  const bool binary = !description || describedReadableInBinary(description.value(), target);
  QueryResult rows = reportAndRaise(
      db.query(statement, {}, binary ? Database::Values::kBinary : Database::Values::kText),
      labels::kQuery);
  if (binary && !describedReadableInBinary(rows, target)) {
    rows = reportAndRaise(db.query(statement, {}), labels::kQuery);
  }
  return rows;
}

std::optional<ReplicationAnswer> ReplicationHandler::answerExtension(
    Route::Extension extension, std::size_t kind, std::string_view body,
    const PeerCertificates& peer) const {
  ReplicationAnswer answer;
  bool offered = true;
  const std::optional<ErrorCode> failed = recoverAndLogFailure(kSyslogTag, [&] {
    const std::shared_ptr<const ServiceConfiguration> current = admitToExtensions(peer);
    if (!current) {
      offered = false;
      return;
    }
    answer.body = extension == Route::Extension::kDiscovery
                      ? discoveryDocument()
                      : batchOrRaise(kind, body, *current, answer);
  });
  if (!offered) return std::nullopt;
  if (failed) failedAnswer(*failed, answer);
  if (answer.body.size() >= kLargeAnswer) giveBackFreedMemory();
  return answer;
}

std::string ReplicationHandler::batchOrRaise(std::size_t kind, std::string_view body,
                                             const ServiceConfiguration& settings,
                                             ReplicationAnswer& answer) const {
  std::variant<std::vector<std::string>, BatchRefusal> read = readBatchBody(kind, body);
  if (const BatchRefusal* refusal = std::get_if<BatchRefusal>(&read)) {
    answer.status = refusal->status;
    reportAndRaise(refusal->error, labels::kBatchBody);
  }
  // Each record's keys are read as its item path would be, in order: the
  // first record the item route would refuse fails the batch the same way.
  const std::vector<std::string>& paths = std::get<std::vector<std::string>>(read);
  std::vector<std::vector<TextParam>> records;
  records.reserve(paths.size());
  for (const std::string& path : paths) {
    std::optional<std::vector<std::string>> captures = itemPaths_.captures(kind, path);
    if (!captures) raiseFailure(itemPaths_.outOfRangeText(kind));
    records.push_back(
        reportAndRaise(itemPaths_.parameters(kind, *captures), itemPaths_.timeLabel(kind)));
  }

  ConnectionPool::Lease db = reportAndRaise(pool_->acquire(settings), labels::kQuery);
  AnyRecord target = emptyRecordOfKind(kind);
  std::string_view statement =
      std::visit([&]<class R>(const R&) { return RecordTraits<R>::kBatchItemQuery; }, target);
  QueryResult rows = reportAndRaise(db.query(statement, batchParameters(records)), labels::kQuery);
  return reportAndRaise(buildBatchJSON(rows, target, records.size(), kBatchAnswerBound),
                        labels::kEncode);
}

ReplicationHandler::ListReply ReplicationHandler::answerList(
    std::size_t kind, std::string_view rawQuery, std::string_view acceptEncoding, bool headOnly,
    const PeerCertificates& peer, StreamedAnswer& stream) const {
  ListReply reply;
  bool offered = true;
  const std::optional<ErrorCode> failed = recoverAndLogFailure(kSyslogTag, [&] {
    const std::shared_ptr<const ServiceConfiguration> current = admitToExtensions(peer);
    if (!current) {
      offered = false;
      return;
    }
    const ListSince since = sinceOfQuery(rawQuery);
    if (std::holds_alternative<MalformedSince>(since)) {
      serverMetrics().listAnswered(ServerMetrics::ListAnswer::kRefused);
      reply =
          ListReply{ListReply::Kind::kRefused, {409, "the position is not one of this server's"}};
      return;
    }
    ListRequest request{kind, std::nullopt, chooseContentCoding(acceptEncoding), headOnly};
    if (const ListPosition* position = std::get_if<ListPosition>(&since)) request.since = *position;
    ConnectionPool::Lease db = reportAndRaise(pool_->acquire(*current), labels::kQuery);
    ListReading reading = streamListOrRaise(db, request, stream);
    if (reading.outcome == ListReading::Outcome::kRefused) {
      reply = ListReply{ListReply::Kind::kRefused, {409, std::move(reading.refusal)}};
      return;
    }
    if (reading.outcome == ListReading::Outcome::kGone) {
      // The connection went away, or the spool couldn't take the list: a
      // spool that failed is reported, one that was full is counted.
      reportAndRaise(stream.spoolFailure(), labels::kSpool);
      if (stream.spoolRefused()) serverMetrics().spoolOverflowed();
      stream.end(StreamedAnswer::End::kBrokenOff);
      return;
    }
    stream.end(StreamedAnswer::End::kWhole);
  });
  if (!offered) return ListReply{ListReply::Kind::kAlive, {}};
  if (failed) {
    if (stream.begun()) {
      stream.end(StreamedAnswer::End::kBrokenOff);
      return ListReply{};
    }
    reply = ListReply{ListReply::Kind::kWhole, {}};
    failedAnswer(*failed, reply.whole);
  }
  return reply;
}

ReplicationHandler::ListReply ReplicationHandler::refuseList(const PeerCertificates& peer) const {
  ListReply reply{ListReply::Kind::kBusy, {}};
  bool offered = true;
  const std::optional<ErrorCode> failed =
      recoverAndLogFailure(kSyslogTag, [&] { offered = admitToExtensions(peer) != nullptr; });
  if (!offered) return ListReply{ListReply::Kind::kAlive, {}};
  if (failed) {
    reply.kind = ListReply::Kind::kWhole;
    failedAnswer(*failed, reply.whole);
  }
  return reply;
}

std::optional<ReplicationHandler::QuickItem> ReplicationHandler::quickItem(
    std::size_t kind, const std::string& decodedPath, const PeerCertificates& peer) const {
  Result<std::shared_ptr<const ServiceConfiguration>> current = configuration_.current();
  if (!current) return std::nullopt;
  const ServiceConfiguration& settings = *current.value();
  if (CheckPeer(peer.verifiedChains(anchors_), settings)) return std::nullopt;
  std::optional<std::vector<std::string>> captures = itemPaths_.captures(kind, decodedPath);
  if (!captures) return std::nullopt;
  Result<std::vector<TextParam>> params = itemPaths_.parameters(kind, *captures);
  if (!params) return std::nullopt;
  std::optional<ConnectionPool::Lease> lease = pool_->acquireIdle(settings);
  if (!lease) return std::nullopt;
  AnyRecord target = emptyRecordOfKind(kind);
  std::string_view statement =
      std::visit([&]<class R>(const R&) { return queryOf<R>(false); }, target);
  return QuickItem{std::move(*lease), statement, std::move(params).value()};
}

std::optional<std::string> ReplicationHandler::quickItemBody(std::size_t kind,
                                                             const QueryResult& rows) const {
  return quietJSON(rows, emptyRecordOfKind(kind));
}

}  // namespace repl::server
