// The client's TLS material, loaded once at start: the key pair it presents
// (its certificate, the chain after it, and the private key) and the pool of
// authorities trusted to have issued the server's certificate.
//
// Immutable once loaded. The OpenSSL objects are reference-counted and only
// read by the connections that use them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/peer.h"

namespace repl::client {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

struct KeyPair {
  // The client's own certificate first, then the rest of the file's
  // certificates in file order.
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Every PEM certificate of `certPem` in order, and the first PEM private key
// (of any kind) of `keyPem`, which must belong to the first certificate.
Result<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem);
// The same, read from two files.
Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// A pool holding every PEM certificate of `pem` that parses; other blocks are
// skipped. The pool's certificates are the trust anchors of the server check.
X509StorePtr certPoolFromPem(std::string_view pem);

// The whole content of a file; the error names the file and the cause.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace repl::client
