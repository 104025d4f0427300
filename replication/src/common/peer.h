// Peer authorization: whether a client's verified certificate chains carry a
// listed name. Every certificate of every chain counts (intermediates and the
// authority too), by the last common name of its subject, compared exactly.
//
// OpenSSL builds one verified chain during a handshake; a certificate that
// verifies along several paths (a cross-signed intermediate) has several.
// `verifiedChains` therefore verifies the presented certificates once per
// trust anchor of the pool and returns every chain that verifies.
// Stateless; thread-safe as long as the certificates are only read.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/key_material.h"
#include "common/status.h"

namespace repl {

// A verified chain: the client's certificate first, a pool certificate last.
using CertificateChain = std::vector<X509Ptr>;

bool stringInSlice(std::string_view a, const std::vector<std::string>& list);

// The last common name of the certificate's subject; empty when it has none.
std::string lastCommonName(X509* cert);

// Every chain from `leaf` (through the `presented` certificates, which may be
// null) to one of the `anchors`, verified at the current time for TLS client
// authentication. Empty when none verifies.
std::vector<CertificateChain> verifiedChains(X509* leaf, STACK_OF(X509) * presented,
                                             const std::vector<X509*>& anchors);

// No error when a certificate of one of the chains carries a name listed in
// `settings.ValidPeers`; otherwise a refused error, "No valid certificate received
// from peer!".
Status CheckPeer(const std::vector<CertificateChain>& chains, const ServiceConfiguration& settings);

}  // namespace repl
