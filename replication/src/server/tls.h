// The server's TLS settings, built once at start-up and shared read-only by
// every connection: its key pair, the pool of authorities that issue client
// certificates, and a client-certificate requirement stricter than OpenSSL's
// default purpose check. A client certificate is accepted only when
//   - it chains through the certificates the client sent to one of the pool's
//     (every pool certificate is a trust anchor), and every certificate of
//     that chain that lists extended key usages lists client authentication
//     or the any-purpose usage;
//   - the client's own certificate lists TLS client authentication itself
//     (without the extension, or with only other usages, it is refused);
//   - its key is an RSA or an ECDSA key.
// The certificate request names the pool's subjects; ALPN offers "http/1.1".
// Protocols and suites are the shared policy's (see common/tls_policy.h),
// with the server's order of preference.
// Immutable after construction; the context may be shared by any number of
// connections at once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/key_material.h"
#include "common/peer.h"
#include "common/status.h"

namespace repl::server {

class ServerTls {
 public:
  ServerTls(const KeyPair& keyPair, std::vector<X509Ptr> pool);

  boost::asio::ssl::context& context() { return context_; }
  // The pool's certificates, the trust anchors of a peer's verified chains.
  const std::vector<X509*>& anchors() const { return anchors_; }

 private:
  boost::asio::ssl::context context_;
  std::vector<X509Ptr> pool_;
  std::vector<X509*> anchors_;
};

}  // namespace repl::server
