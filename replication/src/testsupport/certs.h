// Test certificates: keys and X.509 certificates made with the OpenSSL API
// and written as PEM files into a directory, for real TLS between the
// programs and for the peer checks.
//
// Not thread-safe: one TestPki per thread. Issued values are independent and
// may be read from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/peer.h"

namespace repl::testing {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Shared ownership (reference counts) of OpenSSL objects.
X509Ptr shareCert(X509* cert);
EvpPkeyPtr shareKey(EVP_PKEY* key);

struct CertSpec {
  enum Usage { kClientAuth, kServerAuth, kAnyPurpose, kNoExtension, kCodeSigningOnly };
  enum KeyType { kEcdsaP256, kRsa2048, kEd25519 };

  std::string commonName{};
  // Further common names after `commonName` in the subject; the last one is
  // the one that counts.
  std::vector<std::string> extraCommonNames{};
  // Extended key usages. kNoExtension (or an empty list) leaves the extension
  // out; kAnyPurpose is anyExtendedKeyUsage (2.5.29.37.0).
  std::vector<Usage> usages{kClientAuth, kServerAuth};
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  int notBeforeDaysFromNow = -1;
  int notAfterDaysFromNow = 30;
  KeyType key = kEcdsaP256;
  bool isCa = false;
  // When false, the subject carries no common name at all.
  bool withCommonName = true;
};

struct Issued {
  std::string certPath;   // the certificate, PEM
  std::string keyPath;    // its private key, PEM (PKCS#8, unencrypted)
  std::string chainPath;  // the certificate followed by its issuers, root left out
  X509Ptr cert;
  EvpPkeyPtr key;
  // The issuers above the certificate up to, not including, the root.
  std::vector<X509Ptr> intermediates;

  Issued() = default;
  Issued(const Issued& other);
  Issued& operator=(const Issued& other);
  Issued(Issued&&) = default;
  Issued& operator=(Issued&&) = default;
};

class TestPki {
 public:
  // Files go into `directory`, which must exist.
  explicit TestPki(std::string directory);

  // A self-signed authority (CA:TRUE, keyCertSign) named by wanted.commonName;
  // `name` names its files.
  Issued issueRoot(const std::string& name, CertSpec wanted);
  // A certificate signed by `issuer`. Files are named after wanted.commonName
  // (with a counter to keep them apart).
  Issued issue(const CertSpec& wanted, const Issued& issuer);
  // The same subject and key as `subjectCa`, signed by `otherIssuer`: the
  // second path of a cross-signed intermediate.
  Issued crossSign(const Issued& subjectCa, const Issued& otherIssuer);

  // Concatenates the PEM files at `paths` into a file `out` (a name inside the
  // directory, or an absolute path); returns the full path.
  std::string writeBundle(const std::vector<std::string>& paths, const std::string& out);

  const std::string& directory() const { return directory_; }

 private:
  Issued make(const CertSpec& wanted, const Issued* issuer, EvpPkeyPtr key,
              const std::string& name);
  std::string uniqueName(const std::string& base);

  std::string directory_;
  int counter_ = 0;
};

// What a client's test against a scripted loopback server needs: a root
// named `rootName`, a server certificate under it for 127.0.0.1 (named
// "server") and a client certificate under it (named "replica-client").
struct LoopbackCertificates {
  Issued root, server, client;
};
LoopbackCertificates issueLoopbackCertificates(TestPki& pki, const std::string& rootName);

// Reads the PEM certificate at `path` (the first one); throws on failure.
X509Ptr readCertificate(const std::string& path);

}  // namespace repl::testing
