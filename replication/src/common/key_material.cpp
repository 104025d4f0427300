/*
 * Turns PEM text into OpenSSL certificates and private keys. The text is first cut into labelled
 * blocks of DER bytes, which are then picked by label and parsed. A plain certificate list drops
 * what doesn't parse, while a key pair treats a malformed certificate as an error and also checks
 * that the key belongs to the first certificate. OpenSSL's per-thread error queue is cleared after
 * parsing, so that stale entries don't mislead later OpenSSL calls on the same thread.
 */
#include "common/key_material.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/file.h"

namespace repl {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY") and its DER bytes.
struct PemBlock {
  std::string type;
  // Binary data that may contain NUL bytes, hence built with an explicit length.
  std::string der;
};

// Every well-formed PEM block of `text`, in order. A block whose base64 is
// broken is skipped, like any text between blocks.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t typeEnd = text.find("-----", pos + kBegin.size());
    if (typeEnd == std::string_view::npos) break;
    std::string_view type = text.substr(pos + kBegin.size(), typeEnd - pos - kBegin.size());
    // The closing line must carry the same label, so an END line of another label doesn't close
    // the block.
    std::string endLine = "-----END " + std::string(type) + "-----";
    std::size_t end = text.find(endLine, typeEnd);
    if (end == std::string_view::npos) break;
    std::string_view whole = text.substr(pos, end + endLine.size() - pos);
    // Moves on before decoding, so a block that fails to decode is passed over and the search
    // continues behind it.
    pos = end + endLine.size();

    // The BIO reads `text` in place without copying it, so it must not outlive the view.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(whole.data(), static_cast<int>(whole.size())));
    // PEM_read_bio allocates these three. They start as null so that freeing them is harmless when
    // it fails.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
      blocks.push_back({name, std::string(reinterpret_cast<char*>(data), length)});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

// The certificate, when the whole of `der` is one.
X509Ptr parseCertificate(const std::string& der) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  // d2i_X509 moves the cursor past what it parsed; bytes left over mean the block is more than one
  // certificate, and it is rejected.
  if (cert && cursor != start + der.size()) cert.reset();
  return cert;
}

bool isPrivateKeyType(std::string_view type) {
  // The leading space makes the label end in whole words: "RSA PRIVATE KEY" (15 characters against
  // 12) matches, "XPRIVATE KEY" doesn't.
  static constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

}  // namespace

std::vector<X509Ptr> certificatesFromPem(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  for (const PemBlock& block : pemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    if (X509Ptr cert = parseCertificate(block.der)) certificates.push_back(std::move(cert));
  }
  return certificates;
}

StatusOr<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPair pair;
  for (const PemBlock& block : pemBlocks(certPem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block.der);
    if (!cert) return Error{"tls: failed to parse certificate: malformed certificate"};
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) return Error{"tls: failed to find any PEM data in certificate input"};

  std::vector<PemBlock> keyBlocks = pemBlocks(keyPem);
  // Points into keyBlocks, which must stay unchanged while it is used.
  const PemBlock* keyBlock = nullptr;
  for (const PemBlock& block : keyBlocks) {
    if (isPrivateKeyType(block.type)) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) return Error{"tls: failed to find any PEM data in key input"};
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  // Finds the key's type from the DER bytes, so the label isn't needed here.
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!pair.key) return Error{"tls: failed to parse private key"};
  // front() is valid because an empty chain has already returned.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error{"tls: private key does not match public key"};
  }
  return pair;
}

StatusOr<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  StatusOr<std::string> certPem = readWholeFile(certFile);
  if (!certPem) return certPem.error();
  StatusOr<std::string> keyPem = readWholeFile(keyFile);
  if (!keyPem) return keyPem.error();
  return x509KeyPair(certPem.value(), keyPem.value());
}

}  // namespace repl
