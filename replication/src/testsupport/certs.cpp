/*
 * Creates X.509 certificates and keys for tests and writes them as PEM files. issueRoot and issue
 * both end in make, which builds, signs and saves a certificate; crossSign instead gives an
 * existing CA's name and key a second certificate under another issuer. Each Issued carries the
 * intermediates above it, nearest issuer first and without the self-signed root, so a child's
 * chain is built from its issuer's alone. Copies share OpenSSL objects by reference count.
 * Failures throw std::runtime_error, and a counter in TestPki keeps file names distinct.
 */
#include "testsupport/certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace repl::testing {
namespace {

std::string opensslError(const std::string& what) {
  std::string text = what;
  unsigned long code;
  // Empties the thread's OpenSSL error queue, oldest error first, so that these errors don't turn
  // up in the message of a later failure.
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(opensslError(what));
}

// Each call makes a new key. A failed generation, or a type outside the switch, leaves the pointer
// null and throws.
EvpPkeyPtr generateKey(CertSpec::KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case CertSpec::kEcdsaP256:
      key = EVP_EC_gen("P-256");
      break;
    case CertSpec::kRsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case CertSpec::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key generation");
  return EvpPkeyPtr(key);
}

// Ed25519 signs without a separate digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
  return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the subject and issuer certificates from which values like "hash" and "keyid:always" are
// computed.
void addExtension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  check(extension != nullptr, "extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed, and before the check so that a throw doesn't
  // leak it.
  X509_EXTENSION_free(extension);
  check(added, "adding extension");
}

// Joins the names with commas: client and server authentication give "clientAuth,serverAuth". An
// empty result tells make to leave the extension out.
std::string extendedKeyUsage(const std::vector<CertSpec::Usage>& usages) {
  std::string value;
  for (CertSpec::Usage usage : usages) {
    const char* name = nullptr;
    switch (usage) {
      case CertSpec::kClientAuth:
        name = "clientAuth";
        break;
      case CertSpec::kServerAuth:
        name = "serverAuth";
        break;
      case CertSpec::kAnyPurpose:
        name = "anyExtendedKeyUsage";  // 2.5.29.37.0
        break;
      case CertSpec::kCodeSigningOnly:
        name = "codeSigning";
        break;
      case CertSpec::kNoExtension:
        // Wins over the other usages in the list, even those already gathered.
        return "";
    }
    if (!value.empty()) value += ",";
    value += name;
  }
  return value;
}

void writePem(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails late, as on a
  // full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM certificate");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no password callback, the key is written unencrypted.
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

// Compares names and key identifiers without verifying the signature. It tells a root, which
// chains leave out, from an intermediate.
bool selfIssued(X509* cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

void setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "random serial");
  // The serial stays below 2^127 and so fits in 16 octets without a leading zero octet.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr,
        "serial");
  BN_free(number);
}

std::string fileSafe(const std::string& name) {
  std::string safe;
  // "Test CA/1" becomes "Test_CA_1". Different names can end up equal, which uniqueName's number
  // resolves. The cast matters because std::isalnum is undefined for negative char values.
  for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return safe.empty() ? "noname" : safe;
}

// Writes the certificate, its key and its chain (the certificate and the
// intermediates above it) beside `base`, and names them in `issued`.
void writeFiles(Issued& issued, const std::string& base, X509* cert, EVP_PKEY* key) {
  issued.certPath = base + ".crt";
  issued.keyPath = base + ".key";
  issued.chainPath = base + "-chain.pem";
  // Reads issued.intermediates, so callers fill those first. The certificate and key come as
  // arguments because the callers move them into `issued` afterwards.
  std::string chain = certPem(cert);
  for (const X509Ptr& above : issued.intermediates) chain += certPem(above.get());
  writePem(issued.certPath, certPem(cert));
  writePem(issued.keyPath, keyPem(key));
  writePem(issued.chainPath, chain);
}

}  // namespace

// Returns a second owner of the same object, not a copy of it: a change made through one handle
// shows through the other. Null gives an empty handle.
X509Ptr shareCert(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

EvpPkeyPtr shareKey(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return EvpPkeyPtr(key);
}

Issued::Issued(const Issued& other)
    : certPath(other.certPath),
      keyPath(other.keyPath),
      chainPath(other.chainPath),
      cert(shareCert(other.cert.get())),
      key(shareKey(other.key.get())) {
  for (const X509Ptr& intermediate : other.intermediates) {
    intermediates.push_back(shareCert(intermediate.get()));
  }
}

Issued& Issued::operator=(const Issued& other) {
  // The copy is complete before anything is replaced, so a throw leaves this object as it was. The
  // assignment from the temporary needs the move assignment operator; without one this line would
  // call itself without end.
  if (this != &other) *this = Issued(other);
  return *this;
}

TestPki::TestPki(std::string directory) : directory_(std::move(directory)) {}

std::string TestPki::uniqueName(const std::string& base) {
  // The number is raised first, so the first name asked for, say "server", gives "server-1".
  return fileSafe(base) + "-" + std::to_string(++counter_);
}

Issued TestPki::issueRoot(const std::string& name, CertSpec wanted) {
  // Set whatever the caller asked for. `name` goes into the file names, while the subject takes
  // its common name from `wanted`.
  wanted.isCa = true;
  return make(wanted, nullptr, generateKey(wanted.key), uniqueName(name));
}

Issued TestPki::issue(const CertSpec& wanted, const Issued& issuer) {
  return make(wanted, &issuer, generateKey(wanted.key), uniqueName(wanted.commonName));
}

// A null issuer means self-signed: the certificate then serves as its own issuer and its key signs
// it.
Issued TestPki::make(const CertSpec& wanted, const Issued* issuer, EvpPkeyPtr key,
                     const std::string& name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  setRandomSerial(cert.get());
  // Offsets are in days of 86400 seconds and may be negative: a notAfter of -1 gives a certificate
  // that expired yesterday.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.notBeforeDaysFromNow * 86400L) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.notAfterDaysFromNow * 86400L),
        "validity");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Present even without a common name, so the subject is not empty in that case.
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Replication tests"), -1,
                                   -1, 0) == 1,
        "subject O");
  if (wanted.withCommonName) {
    std::vector<std::string> names{wanted.commonName};
    names.insert(names.end(), wanted.extraCommonNames.begin(), wanted.extraCommonNames.end());
    for (const std::string& cn : names) {
      check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()),
                                       static_cast<int>(cn.size()), -1, 0) == 1,
            "subject CN " + cn);
    }
  }
  X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
  // For a self-signed certificate this copies its own subject, which must therefore be complete by
  // now.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuerCert, cert.get(), nullptr, nullptr, 0);
  if (wanted.isCa) {
    addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    const bool rsa = EVP_PKEY_get_id(key.get()) == EVP_PKEY_RSA;
    addExtension(cert.get(), &context, NID_key_usage,
                 rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
  }
  const std::string usages = extendedKeyUsage(wanted.usages);
  if (!usages.empty()) addExtension(cert.get(), &context, NID_ext_key_usage, usages);
  std::string alternativeNames;
  for (const std::string& dns : wanted.dnsNames) {
    alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : wanted.ipAddresses) {
    alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!alternativeNames.empty()) {
    addExtension(cert.get(), &context, NID_subject_alt_name, alternativeNames);
  }
  // Hashes the certificate's public key, so it has to come after X509_set_pubkey.
  addExtension(cert.get(), &context, NID_subject_key_identifier, "hash");
  // A self-signed root names itself; the subject key identifier is already in place.
  addExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");

  // Signing comes last because the signature covers all that was set above. The digest follows the
  // signing key, not the certificate's own: an ECDSA leaf under an Ed25519 issuer is signed with a
  // null digest. X509_sign returns the signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), signingKey, digestFor(signingKey)) > 0, "signing");

  Issued issued;
  if (issuer != nullptr) {
    // With root, A, B and a leaf in a row, B holds {A}, so the leaf gets {B, A} and its chain file
    // reads leaf, B, A.
    if (!selfIssued(issuer->cert.get())) issued.intermediates.push_back(shareCert(issuerCert));
    for (const X509Ptr& above : issuer->intermediates) {
      issued.intermediates.push_back(shareCert(above.get()));
    }
  }
  writeFiles(issued, (std::filesystem::path(directory_) / name).string(), cert.get(), key.get());
  issued.cert = std::move(cert);
  issued.key = std::move(key);
  return issued;
}

// The result has the subject, key and subject key identifier of `subjectCa`, so certificates that
// CA has issued also chain through this one to the other issuer. Its validity is copied too.
Issued TestPki::crossSign(const Issued& subjectCa, const Issued& otherIssuer) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* original = subjectCa.cert.get();
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  setRandomSerial(cert.get());
  check(X509_set1_notBefore(cert.get(), X509_get0_notBefore(original)) == 1 &&
            X509_set1_notAfter(cert.get(), X509_get0_notAfter(original)) == 1,
        "validity");
  check(X509_set_subject_name(cert.get(), X509_get_subject_name(original)) == 1, "subject");
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(otherIssuer.cert.get())) == 1,
        "issuer");
  check(X509_set_pubkey(cert.get(), subjectCa.key.get()) == 1, "public key");
  // The same extensions (so the same subject key identifier), but the
  // authority key identifier names the new issuer.
  for (int i = 0; i < X509_get_ext_count(original); ++i) {
    X509_EXTENSION* extension = X509_get_ext(original, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_authority_key_identifier) {
      continue;
    }
    check(X509_add_ext(cert.get(), extension, -1) == 1, "copying extension");
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, otherIssuer.cert.get(), cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
  EVP_PKEY* signingKey = otherIssuer.key.get();
  check(X509_sign(cert.get(), signingKey, digestFor(signingKey)) > 0, "signing");

  Issued issued;
  for (const X509Ptr& above : otherIssuer.intermediates) {
    issued.intermediates.push_back(shareCert(above.get()));
  }
  if (!selfIssued(otherIssuer.cert.get())) {
    // Put in front of the issuers above it, which gives the same nearest-first order as in make.
    issued.intermediates.insert(issued.intermediates.begin(), shareCert(otherIssuer.cert.get()));
  }
  X509_NAME* subject = X509_get_subject_name(original);
  // The default stays if the subject has no common name. A CA named "Root" gives "Root-cross",
  // which fileSafe turns into "Root_cross" before the number is added.
  char cn[256] = "cross";
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  writeFiles(issued,
             (std::filesystem::path(directory_) / uniqueName(std::string(cn) + "-cross")).string(),
             cert.get(), subjectCa.key.get());
  issued.cert = std::move(cert);
  issued.key = shareKey(subjectCa.key.get());
  return issued;
}

std::string TestPki::writeBundle(const std::vector<std::string>& paths, const std::string& out) {
  std::filesystem::path target = out;
  // A relative target lands in the PKI's directory, whereas the input paths are opened as given.
  // The path returned is the resolved one.
  if (target.is_relative()) target = std::filesystem::path(directory_) / target;
  std::string text;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
    // Keeps one file's END line from running into the next file's BEGIN line.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  writePem(target.string(), text);
  return target.string();
}

X509Ptr readCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  // Takes the first certificate in the file, so a chain file yields the leaf.
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  check(cert != nullptr, "reading certificate " + path);
  return X509Ptr(cert);
}

LoopbackCertificates issueLoopbackCertificates(TestPki& pki, const std::string& rootName) {
  LoopbackCertificates issued;
  CertSpec rootSpec;
  rootSpec.commonName = rootName;
  rootSpec.isCa = true;
  issued.root = pki.issueRoot("root", rootSpec);
  CertSpec serverSpec;
  serverSpec.commonName = "server";
  serverSpec.usages = {CertSpec::kServerAuth};
  serverSpec.ipAddresses = {"127.0.0.1"};
  issued.server = pki.issue(serverSpec, issued.root);
  CertSpec clientSpec;
  clientSpec.commonName = "replica-client";
  clientSpec.usages = {CertSpec::kClientAuth};
  // Like the server's, issued directly by the root, so both have no intermediates and each chain
  // file holds one certificate.
  issued.client = pki.issue(clientSpec, issued.root);
  return issued;
}

}  // namespace repl::testing
