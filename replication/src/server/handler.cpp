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
#include "server/pushed_items.h"
#include "server/report_and_raise.h"
#include "server/server_metrics.h"
#include "server/streamed_list.h"
#include "server/whole_list.h"

namespace repl::server {
namespace {

constexpr unsigned kAnswered = 200;
// An answer of at least this many bytes as sent gives the memory freed
// while it was made back at once: a batch's answer (up to about 1 MiB of
// text, its coder's room, its rows) leaves that room free in the heap its
// worker used, and with eight heaps shared by the workers, what they kept
// free grew with every initial sync served.
constexpr std::size_t kLargeAnswer = std::size_t{256} << 10;

// The answer of a request that failed: the status its failure's code calls
// for, and an empty body.
ReplicationAnswer failedAnswer(const Error& failure) {
  switch (failure.code) {
    case ErrorCode::kRefused:
      return ReplicationAnswer{403, {}, nullptr};
    case ErrorCode::kBadRequest:
      return ReplicationAnswer{400, {}, nullptr};
    case ErrorCode::kTooLarge:
      return ReplicationAnswer{413, {}, nullptr};
    default:
      return ReplicationAnswer{500, {}, nullptr};
  }
}

ReplicationAnswer answerOf(std::shared_ptr<AnswerBody> body) {
  const ContentCoding coding = body->coding();
  if (body->spooled()) return ReplicationAnswer{kAnswered, {}, std::move(body), coding};
  return ReplicationAnswer{kAnswered, std::move(body->text()), nullptr, coding};
}

ReplicationAnswer answerOf(StatusOr<std::shared_ptr<AnswerBody>> body) {
  if (!body) return failedAnswer(body.error());
  return answerOf(std::move(body).value());
}

void giveBackAfter(const ReplicationAnswer& answer) {
  // The rows of a large answer were freed into this worker thread's own
  // malloc arena, where they would stay: with many workers, the server's
  // size would grow by a list's rows for each worker that ever served one.
  if (answer.size() >= kLargeAnswer) giveBackFreedMemory();
}

}  // namespace

ReplicationHandler::ReplicationHandler(const std::vector<X509*>& anchors,
                                       std::string configurationPath,
                                       ConnectionPool::Limits sources, AnswerSpooling spooling)
    : anchors_(anchors),
      configuration_(std::move(configurationPath)),
      pool_(std::make_unique<ConnectionPool>(kIdleConnections, sources)),
      spooling_(std::move(spooling)) {}

ReplicationAnswer ReplicationHandler::answer(Kind kind, bool list, const std::string& decodedPath,
                                             const PeerCertificates& peer) const {
  ReplicationAnswer answer = answerOf(recoverAndLog(kSyslogTag, [&] {
    return list ? listOrRaise(kind, peer) : itemOrRaise(kind, decodedPath, peer);
  }));
  giveBackAfter(answer);
  return answer;
}

ReplicationHandler::Body ReplicationHandler::listOrRaise(Kind kind,
                                                         const PeerCertificates& peer) const {
  const std::shared_ptr<const ServiceConfiguration> settings = admit(peer);
  Body body = newBody();
  {
    ConnectionPool::Lease db = reportAndRaise(pool_->acquire(*settings), labels::kQuery);
    writeWholeListOrRaise(db, kind, *body);
  }
  reportAndRaise(body->finish());
  return body;
}

ReplicationHandler::Body ReplicationHandler::itemOrRaise(Kind kind, const std::string& decodedPath,
                                                         const PeerCertificates& peer) const {
  const std::shared_ptr<const ServiceConfiguration> settings = admit(peer);
  ConnectionPool::Lease db = reportAndRaise(pool_->acquire(*settings), labels::kQuery);
  const ItemQuery query = itemQueryOrRaise(kind, decodedPath);
  // A kind whose values come in binary is asked again for text when they
  // don't read as their text would.
  const Database::Values values =
      kindInfo(kind).itemValuesInBinary ? Database::Values::kBinary : Database::Values::kText;
  QueryResult rows =
      reportAndRaise(db.query(query.statement, query.params, values), labels::kQuery);
  if (values == Database::Values::kBinary && !readableInBinary(rows, kind)) {
    rows = reportAndRaise(db.query(query.statement, query.params), labels::kQuery);
  }
  return encodedItemOrRaise(kind, rows);
}

ReplicationHandler::Body ReplicationHandler::encodedItemOrRaise(Kind kind,
                                                                const QueryResult& rows) const {
  Body body = newBody();
  reportAndRaise(
      writeItemJson(rows, kind, RowSpan{0, rows.rowCount(), rows.columnCount()}, body->pieces()));
  reportAndRaise(body->finish());
  return body;
}

std::shared_ptr<const ServiceConfiguration> ReplicationHandler::admit(
    const PeerCertificates& peer) const {
  // A file caught half-written fails this request only; the next one reads
  // it afresh.
  std::shared_ptr<const ServiceConfiguration> current =
      reportAndRaise(configuration_.current(), labels::kConfiguration);
  admitPeer(peer, *current);
  // A new connection is made at its first statement: an unreachable server
  // or a refused login shows up under "db.Query". So "sql.Open" has nothing
  // to check.
  return current;
}

void ReplicationHandler::admitPeer(const PeerCertificates& peer,
                                   const ServiceConfiguration& settings) const {
  Status refused = CheckPeer(peer.verifiedChains(anchors_), settings);
  if (!refused.ok()) serverMetrics().peerRefused();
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

ItemQuery ReplicationHandler::itemQueryOrRaise(Kind kind, std::string_view path) const {
  std::optional<StatusOr<ItemQuery>> query = itemPaths_.query(kind, path);
  // No step failed: the request's edge alone reports it.
  if (!query) raiseFailure(itemPaths_.outOfRangeText(kind));
  return reportAndRaise(std::move(*query), itemPaths_.timeLabel(kind));
}

std::optional<ReplicationAnswer> ReplicationHandler::answerExtension(
    Route::Extension extension, Kind kind, std::string_view body, std::string_view acceptEncoding,
    const PeerCertificates& peer) const {
  const bool batch = extension == Route::Extension::kBatchItems;
  const ContentCoding coding =
      batch ? chooseContentCoding(acceptEncoding) : ContentCoding::kIdentity;
  StatusOr<std::optional<Body>> answered = recoverAndLog(
      kSyslogTag, [&] { return extensionOrRaise(extension, kind, body, coding, peer); });
  if (answered && !answered.value()) return std::nullopt;
  ReplicationAnswer answer =
      answered ? answerOf(std::move(*answered.value())) : failedAnswer(answered.error());
  answer.negotiated = batch && answer.status == kAnswered;
  giveBackAfter(answer);
  return answer;
}

std::optional<ReplicationHandler::Body> ReplicationHandler::extensionOrRaise(
    Route::Extension extension, Kind kind, std::string_view body, ContentCoding coding,
    const PeerCertificates& peer) const {
  const std::shared_ptr<const ServiceConfiguration> current = admitToExtensions(peer);
  if (!current) return std::nullopt;
  if (extension == Route::Extension::kDiscovery) {
    Body document = newBody();
    document->text() = discoveryDocument();
    return document;
  }
  return batchOrRaise(kind, body, coding, *current);
}

ReplicationHandler::Body ReplicationHandler::batchOrRaise(
    Kind kind, std::string_view body, ContentCoding coding,
    const ServiceConfiguration& settings) const {
  const std::vector<std::string> paths =
      reportAndRaise(readBatchBody(kind, body), labels::kBatchBody);
  // Each record's keys are read as its item path would be, in order: the
  // first record the item route would refuse fails the batch the same way.
  std::vector<std::vector<TextParam>> records;
  records.reserve(paths.size());
  for (const std::string& path : paths) records.push_back(itemQueryOrRaise(kind, path).params);

  ConnectionPool::Lease db = reportAndRaise(pool_->acquire(settings), labels::kQuery);
  BatchRun run = runBatch(db, kind, batchParameters(records), records.size(), kBatchAnswerBound,
                          [&] { return newBody(coding); });
  reportAndRaise(run.ran, labels::kQuery);
  reportAndRaise(run.written);
  return run.body;
}

ReplicationHandler::ListReply ReplicationHandler::answerList(Kind kind, std::string_view rawQuery,
                                                             std::string_view acceptEncoding,
                                                             bool headOnly,
                                                             const PeerCertificates& peer,
                                                             StreamedAnswer& stream) const {
  StatusOr<ListReply> reply = recoverAndLog(kSyslogTag, [&] {
    return streamedListOrRaise(kind, rawQuery, acceptEncoding, headOnly, peer, stream);
  });
  if (reply) return std::move(reply).value();
  if (stream.begun()) {
    stream.end(StreamedAnswer::End::kBrokenOff);
    return ListReply{};
  }
  return ListReply{ListReply::Kind::kWhole, failedAnswer(reply.error())};
}

ReplicationHandler::ListReply ReplicationHandler::streamedListOrRaise(
    Kind kind, std::string_view rawQuery, std::string_view acceptEncoding, bool headOnly,
    const PeerCertificates& peer, StreamedAnswer& stream) const {
  const std::shared_ptr<const ServiceConfiguration> current = admitToExtensions(peer);
  if (!current) return ListReply{ListReply::Kind::kAlive, {}};
  const ListSince since = sinceOfQuery(rawQuery);
  if (std::holds_alternative<MalformedSince>(since)) {
    serverMetrics().listAnswered(ServerMetrics::ListAnswer::kRefused);
    return ListReply{ListReply::Kind::kRefused,
                     {409, "the position is not one of this server's", nullptr}};
  }
  ListRequest request{kind, std::nullopt, chooseContentCoding(acceptEncoding), headOnly};
  if (const ListPosition* position = std::get_if<ListPosition>(&since)) {
    request.since = *position;
    if (asksForPushedItems(rawQuery)) request.pushedItems = &itemPaths_;
  }
  ConnectionPool::Lease db = reportAndRaise(pool_->acquire(*current), labels::kQuery);
  ListReading reading = streamListOrRaise(db, request, stream);
  if (reading.outcome == ListReading::Outcome::kRefused) {
    return ListReply{ListReply::Kind::kRefused, {409, std::move(reading.refusal), nullptr}};
  }
  if (reading.outcome == ListReading::Outcome::kGone) {
    // The connection went away, or the spool couldn't take the list: a
    // spool that failed is reported, one that was full is counted.
    reportAndRaise(stream.spoolFailure(), labels::kSpool);
    if (stream.spoolRefused()) serverMetrics().spoolOverflowed();
    stream.end(StreamedAnswer::End::kBrokenOff);
    return ListReply{};
  }
  stream.end(StreamedAnswer::End::kWhole);
  return ListReply{};
}

ReplicationHandler::ListReply ReplicationHandler::refuseList(const PeerCertificates& peer) const {
  StatusOr<bool> offered =
      recoverAndLog(kSyslogTag, [&] { return admitToExtensions(peer) != nullptr; });
  if (!offered) return ListReply{ListReply::Kind::kWhole, failedAnswer(offered.error())};
  return ListReply{offered.value() ? ListReply::Kind::kBusy : ListReply::Kind::kAlive, {}};
}

std::optional<ReplicationHandler::QuickItem> ReplicationHandler::quickItem(
    Kind kind, const std::string& decodedPath, const PeerCertificates& peer) const {
  StatusOr<std::shared_ptr<const ServiceConfiguration>> current = configuration_.current();
  if (!current) return std::nullopt;
  const ServiceConfiguration& settings = *current.value();
  if (!CheckPeer(peer.verifiedChains(anchors_), settings).ok()) return std::nullopt;
  std::optional<StatusOr<ItemQuery>> query = itemPaths_.query(kind, decodedPath);
  if (!query || !query->ok()) return std::nullopt;
  std::optional<ConnectionPool::Lease> lease = pool_->acquireIdle(settings);
  if (!lease) return std::nullopt;
  ItemQuery item = std::move(*query).value();
  return QuickItem{
      std::move(*lease), item.statement, std::move(item.params),
      kindInfo(kind).itemValuesInBinary ? Database::Values::kBinary : Database::Values::kText};
}

ReplicationHandler::QuickBody ReplicationHandler::quickItemBody(Kind kind,
                                                                const QueryResult& rows) const {
  if (rows.columnCount() > 0 && rows.isBinary(0) && !readableInBinary(rows, kind)) return {};
  for (int row = 0; row < rows.rowCount(); ++row) {
    for (int column = 0; column < rows.columnCount(); ++column) {
      if (rows.value(row, column).size() >= ItemEncoder::kLargeValue) return QuickBody{{}, true};
    }
  }
  StatusOr<std::string> json = buildJSON(rows, kind);
  if (!json) return {};
  return QuickBody{std::move(json).value(), false};
}

ReplicationAnswer ReplicationHandler::itemAnswerOf(Kind kind, const QueryResult& rows) const {
  ReplicationAnswer answer =
      answerOf(recoverAndLog(kSyslogTag, [&] { return encodedItemOrRaise(kind, rows); }));
  giveBackAfter(answer);
  return answer;
}

}  // namespace repl::server
