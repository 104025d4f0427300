/*
 * Holds its own references to the handshake's certificates and builds the chains under a
 * once_flag, so requests arriving together wait for one verification.
 */
#include "server/peer_certificates.h"

namespace repl::server {

PeerCertificates::PeerCertificates(SSL* ssl)
    : leaf_(SSL_get1_peer_certificate(ssl)),
      presented_(X509_chain_up_ref(SSL_get_peer_cert_chain(ssl))) {}

const std::vector<CertificateChain>& PeerCertificates::verifiedChains(
    const std::vector<X509*>& anchors) const {
  std::call_once(verified_, [&] {
    // Without a client certificate, chains_ stays empty.
    if (leaf_) chains_ = repl::verifiedChains(leaf_.get(), presented_.get(), anchors);
  });
  return chains_;
}

}  // namespace repl::server
