// What a connection's client presented during its handshake, kept for the
// peer check of every replication request on that connection: its own
// certificate and the further certificates it sent.
// The chains are verified at the first request and kept for the connection's
// later requests (the certificates and the anchors don't change meanwhile).
// Thread-safe: shared by the connection's requests.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/peer.h"

namespace repl::server {

struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

class PeerCertificates {
 public:
  // Takes references to the certificates of a completed handshake.
  explicit PeerCertificates(SSL* ssl);

  // Every chain from the client's certificate to one of `anchors`, which
  // must be the same for every call on one object.
  const std::vector<CertificateChain>& verifiedChains(const std::vector<X509*>& anchors) const;

 private:
  X509Ptr leaf_;
  std::unique_ptr<STACK_OF(X509), X509StackFree> presented_;
  mutable std::once_flag verified_;
  mutable std::vector<CertificateChain> chains_;
};

}  // namespace repl::server
