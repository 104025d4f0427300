// The handler of the fourteen replication routes. Per request, in order: read
// "server.json" afresh, check the peer's certificate names, take a database
// connection made with the file's parameters from the pool, run the kind's list query or (with the
// keys read from the path) its item query, and encode the rows as JSON. Every failure is reported
// (the step's label and text, then "Error: " and the same text) and answers
// with an empty body: 403 when the peer was refused, 500 otherwise; an item
// path that doesn't match leaves one report only.
// Thread-safe; any number of requests may run at once, each with its own
// configuration, database connection and answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/connection_pool.h"
#include "server/item_path.h"
#include "server/peer_certificates.h"

namespace repl::server {

struct ReplicationAnswer {
  unsigned status = 200;
  std::string body;  // the JSON text; empty after a failure
};

class ReplicationHandler {
 public:
  // Connections kept open between requests, at most.
  static constexpr std::size_t kIdleConnections = 32;

  // `anchors` are the pool's certificates; they must outlive the handler.
  ReplicationHandler(const std::vector<X509*>& anchors, std::string configurationPath);

  // Blocks on the database; run it off the network threads.
  ReplicationAnswer answer(std::size_t kind, bool list, const std::string& decodedPath,
                           const PeerCertificates& peer) const;

 private:
  std::string answerOrRaise(std::size_t kind, bool list, const std::string& decodedPath,
                            const PeerCertificates& peer, ReplicationAnswer& answer) const;

  const std::vector<X509*>& anchors_;
  std::string configurationPath_;
  ItemPathReader itemPaths_;
  std::unique_ptr<ConnectionPool> pool_ = std::make_unique<ConnectionPool>(kIdleConnections);
};

}  // namespace repl::server
