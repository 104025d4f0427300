// The handler of the fourteen replication routes. Per request, in order: read
// "server.json" as it is now (see ConfigurationCache), check the peer's
// certificate names, take a database connection made with the file's
// parameters from the pool, run the kind's list query or (with the keys read
// from the path) its item query, and encode the rows as JSON. Every failure
// is reported (the step's label and text, then "Error: " and the same text)
// and answers with an empty body, its status following from the failure's
// code: 403 when the peer was refused, 500 otherwise; an item path that
// doesn't match leaves one report only.
//
// The extension routes (see extensions.h) take the same steps and report the
// same way; a batch body that can't be read fails under "batch.Unmarshal"
// (400, or 413 for too many records).
//
// Thread-safe; any number of requests may run at once, each with its own
// configuration, database connection and answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/kind.h"
#include "server/answer_body.h"
#include "server/configuration_cache.h"
#include "server/connection_pool.h"
#include "server/content_coding.h"
#include "server/item_path.h"
#include "server/peer_certificates.h"
#include "server/route_table.h"
#include "server/streamed_answer.h"

namespace repl::server {

struct ReplicationAnswer {
  unsigned status = 200;
  std::string body;  // the JSON text; empty after a failure, or when spooled
  // A body large enough to have gone to a spool (see AnswerBody); `body` is
  // then empty.
  std::shared_ptr<AnswerBody> spooled;
  // The body's content coding, and whether the request's Accept-Encoding
  // chose it (the answer then varies by that header, coded or not).
  ContentCoding coding = ContentCoding::kIdentity;
  bool negotiated = false;

  std::size_t size() const { return spooled ? spooled->size() : body.size(); }
};

class ReplicationHandler {
 public:
  // Connections kept open between requests, at most.
  static constexpr std::size_t kIdleConnections = 32;

  // `anchors` are the pool's certificates; they must outlive the handler.
  // `sources` bounds the source connections of every route; large answers
  // go to spools by `spooling`.
  ReplicationHandler(const std::vector<X509*>& anchors, std::string configurationPath,
                     ConnectionPool::Limits sources = {}, AnswerSpooling spooling = {});

  // The source connections' counts, for the metrics.
  ConnectionPool::Stats poolStats() const { return pool_->stats(); }

  // Blocks on the database; run it off the network threads.
  ReplicationAnswer answer(Kind kind, bool list, const std::string& decodedPath,
                           const PeerCertificates& peer) const;

  // A request on an extension route (`kind`, `body` and `acceptEncoding`, the
  // request's Accept-Encoding fields joined by ",", are read by the batch
  // route only, whose answer is coded as that header lets it be, as a
  // streamed list's is). Nothing when "server.json" switches the extensions
  // off: the request is then answered as the liveness route. Blocks on the
  // database.
  std::optional<ReplicationAnswer> answerExtension(Route::Extension extension, Kind kind,
                                                   std::string_view body,
                                                   std::string_view acceptEncoding,
                                                   const PeerCertificates& peer) const;

  // A request on a streamed list route (see streamed_list.h): `rawQuery`
  // may hold "since", `acceptEncoding` is the request's Accept-Encoding
  // fields joined by ",", `headOnly` for HEAD. Once its answer begins it
  // goes to `stream`, which this then ends, whole or broken off (after a
  // failure, reported). An answer that never began is returned whole: a
  // failure's (403, 500, empty body), a refused position's (409 and why),
  // or nothing when "server.json" switches the extensions off. Blocks on
  // the database and on the network's progress.
  struct ListReply {
    enum class Kind { kAlive, kWhole, kRefused, kStreamed, kBusy };
    Kind kind = Kind::kStreamed;
    ReplicationAnswer whole;  // kWhole, kRefused
  };
  ListReply answerList(Kind kind, std::string_view rawQuery, std::string_view acceptEncoding,
                       bool headOnly, const PeerCertificates& peer, StreamedAnswer& stream) const;
  // A streamed list request beyond the streams the server runs at once: the
  // same first steps (nothing when the extensions are off; a failure's 403
  // or 500), then kBusy, for the 503 that tells the client to read the kind
  // another way. Reads no database.
  ListReply refuseList(const PeerCertificates& peer) const;

  // An item request that can be answered without blocking: the file reads,
  // the peer is admitted, the path's keys read and an idle pooled connection
  // is at hand. Its statement is then run without waiting (see AsyncQuery)
  // and its rows made into the answer by quickItemBody. Nothing when any of
  // it fails or would block: answer() then does the whole request, with its
  // reports, so the answer is the same either way. A probe, so it says no
  // reason: the full request finds the failure again and reports it. Reports
  // nothing itself. Both take the item route's own steps (itemPaths_.query,
  // buildJSON), only quietly.
  struct QuickItem {
    ConnectionPool::Lease lease;
    std::string_view statement;
    std::vector<TextParam> params;
    Database::Values values;
  };
  std::optional<QuickItem> quickItem(Kind kind, const std::string& decodedPath,
                                     const PeerCertificates& peer) const;
  // What the rows make: the answer's body, when every row reads and encodes
  // and the answer is small; or, for a large one, that it is to be made by
  // itemAnswerOf on the workers.
  struct QuickBody {
    std::optional<std::string> body;
    bool large = false;
  };
  QuickBody quickItemBody(Kind kind, const QueryResult& rows) const;
  // The item route's answer made from its rows, as the route makes it (its
  // failures reported). Blocks on the spool's file; run it off the network
  // threads.
  ReplicationAnswer itemAnswerOf(Kind kind, const QueryResult& rows) const;

 private:
  // Each route's steps, top to bottom; a failure is raised (reported by the
  // step that failed) for the request's edge to answer.
  using Body = std::shared_ptr<AnswerBody>;
  Body listOrRaise(Kind kind, const PeerCertificates& peer) const;
  Body itemOrRaise(Kind kind, const std::string& decodedPath, const PeerCertificates& peer) const;
  Body encodedItemOrRaise(Kind kind, const QueryResult& rows) const;
  std::optional<Body> extensionOrRaise(Route::Extension extension, Kind kind, std::string_view body,
                                       ContentCoding coding, const PeerCertificates& peer) const;
  Body batchOrRaise(Kind kind, std::string_view body, ContentCoding coding,
                    const ServiceConfiguration& settings) const;
  Body newBody(ContentCoding coding = ContentCoding::kIdentity) const {
    return std::make_shared<AnswerBody>(spooling_, coding);
  }
  ListReply streamedListOrRaise(Kind kind, std::string_view rawQuery,
                                std::string_view acceptEncoding, bool headOnly,
                                const PeerCertificates& peer, StreamedAnswer& stream) const;

  // The configuration's and the peer's steps, which every route takes first.
  // A refused peer's failure carries kRefused, which its answer's 403 reads.
  std::shared_ptr<const ServiceConfiguration> admit(const PeerCertificates& peer) const;
  void admitPeer(const PeerCertificates& peer, const ServiceConfiguration& settings) const;
  // The same steps for an extension route: nothing, with no check and no
  // report, when "server.json" switches the extensions off.
  std::shared_ptr<const ServiceConfiguration> admitToExtensions(const PeerCertificates& peer) const;
  // The item query of a path as the item route reads it.
  ItemQuery itemQueryOrRaise(Kind kind, std::string_view path) const;

  const std::vector<X509*>& anchors_;
  ConfigurationCache configuration_;
  ItemPathReader itemPaths_;
  std::unique_ptr<ConnectionPool> pool_;
  const AnswerSpooling spooling_;
};

}  // namespace repl::server
