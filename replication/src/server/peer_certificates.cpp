#include "server/peer_certificates.h"

namespace repl::server {

PeerCertificates::PeerCertificates(SSL* ssl)
    : leaf_(SSL_get1_peer_certificate(ssl)),
      presented_(X509_chain_up_ref(SSL_get_peer_cert_chain(ssl))) {}

std::vector<CertificateChain> PeerCertificates::verifiedChains(
    const std::vector<X509*>& anchors) const {
  if (!leaf_) return {};
  return repl::verifiedChains(leaf_.get(), presented_.get(), anchors);
}

}  // namespace repl::server
