// The pool of authorities trusted to have issued the server's certificate,
// built once at start from the authority file (the key pair the client
// presents is loaded by common/key_material.h).
//
// Immutable once built; the store is reference-counted and only read by the
// connections that use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/key_material.h"
#include "common/peer.h"
#include "common/status.h"

namespace repl::client {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A pool holding every PEM certificate of `pem` that parses; other blocks are
// skipped. The pool's certificates are the trust anchors of the server check.
X509StorePtr certPoolFromPem(std::string_view pem);

}  // namespace repl::client
