// Keys and certificates read from PEM text, as both programs load them at
// start: a key pair (a certificate, the chain that follows it in its file, and
// the private key that belongs to it) and the certificates of an authority
// file. Blocks of other labels and blocks that don't parse are skipped.
// The OpenSSL objects are reference-counted; once loaded they are only read,
// so they may be shared by any number of connections.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace repl {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct KeyPair {
  // The certificate first, then the file's further certificates in file order.
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Every block labelled CERTIFICATE that parses as one, in order.
std::vector<X509Ptr> certificatesFromPem(std::string_view pem);

// Every certificate of `certPem`, and the first private key (of any label
// ending in "PRIVATE KEY") of `keyPem`, which must belong to the first
// certificate.
StatusOr<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem);

// The same, read from two files; the error names a file that can't be read.
StatusOr<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace repl
