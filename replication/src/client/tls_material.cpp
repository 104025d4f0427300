#include "client/tls_material.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace repl::client {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY") and its DER bytes.
struct PemBlock {
  std::string type;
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
    std::string endLine = "-----END " + std::string(type) + "-----";
    std::size_t end = text.find(endLine, typeEnd);
    if (end == std::string_view::npos) break;
    std::string_view whole = text.substr(pos, end + endLine.size() - pos);
    pos = end + endLine.size();

    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(whole.data(), static_cast<int>(whole.size())));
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

X509Ptr parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool isPrivateKeyType(std::string_view type) {
  static constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

}  // namespace

Result<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPair pair;
  for (const PemBlock& block : pemBlocks(certPem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block.der);
    ERR_clear_error();
    if (!cert) return Error{"failed to parse certificate: malformed certificate"};
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) return Error{"failed to find any PEM data in certificate input"};

  const PemBlock* keyBlock = nullptr;
  std::vector<PemBlock> keyBlocks = pemBlocks(keyPem);
  for (const PemBlock& block : keyBlocks) {
    if (isPrivateKeyType(block.type)) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) return Error{"failed to find any PEM data in key input"};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!pair.key) return Error{"failed to parse private key"};
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error{"private key does not match public key"};
  }
  return pair;
}

Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  Result<std::string> certPem = readWholeFile(certFile);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = readWholeFile(keyFile);
  if (!keyPem) return keyPem.error();
  return x509KeyPair(certPem.value(), keyPem.value());
}

X509StorePtr certPoolFromPem(std::string_view pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const PemBlock& block : pemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block.der);
    if (cert) X509_STORE_add_cert(store.get(), cert.get());  // a duplicate is no harm
  }
  // Every certificate of the pool is a trust anchor, whether self-signed or not.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_SERVER);
  ERR_clear_error();
  return store;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return Error{"read " + path + ": " + std::strerror(saved)};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace repl::client
