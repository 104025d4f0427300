#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

#include "common/tls_policy.h"

namespace repl::server {
namespace {

void throwIfZero(int status, const char* what) {
  if (status != 1) throw std::runtime_error(what);
}

// Enforces what OpenSSL's path validation doesn't: the usages and key type of
// the client's certificate. Called once per certificate of the chain.
int verifyClientCertificate(int preverified, X509_STORE_CTX* store) {
  if (preverified == 0) return 0;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  bool listsUsages = (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
  uint32_t usages = X509_get_extended_key_usage(certificate);
  if (listsUsages && (usages & (XKU_SSL_CLIENT | XKU_ANYEKU)) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (!listsUsages || (usages & XKU_SSL_CLIENT) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  int keyType = key == nullptr ? 0 : EVP_PKEY_get_base_id(key);
  if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Picks "http/1.1"; a client that offers only other protocols is refused.
int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kSupported[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kSupported, sizeof kSupported, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServerTls::ServerTls(const KeyPair& keyPair, std::vector<X509Ptr> pool)
    : context_(boost::asio::ssl::context::tls_server), pool_(std::move(pool)) {
  SSL_CTX* ctx = context_.native_handle();
  throwIfZero(applyTlsPolicy(ctx, TlsSide::kServer) ? 1 : 0, "TLS policy");
  throwIfZero(SSL_CTX_use_certificate(ctx, keyPair.chain.front().get()), "use certificate");
  for (size_t i = 1; i < keyPair.chain.size(); ++i) {
    // add1 takes its own reference.
    throwIfZero(static_cast<int>(SSL_CTX_add1_chain_cert(ctx, keyPair.chain[i].get())),
                "add chain certificate");
  }
  throwIfZero(SSL_CTX_use_PrivateKey(ctx, keyPair.key.get()), "use private key");

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* subjects = sk_X509_NAME_new_null();
  for (const X509Ptr& certificate : pool_) {
    X509_STORE_add_cert(store, certificate.get());
    sk_X509_NAME_push(subjects, X509_NAME_dup(X509_get_subject_name(certificate.get())));
    anchors_.push_back(certificate.get());
  }
  ERR_clear_error();                          // a certificate listed twice is not an error here
  SSL_CTX_set_client_CA_list(ctx, subjects);  // takes ownership

  // Every pool certificate is a trust anchor, self-signed or not; the usages
  // are checked by the callback instead of OpenSSL's purpose table.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     verifyClientCertificate);
  static const unsigned char kSessionContext[] = "SyncServer";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectApplicationProtocol, nullptr);
}

}  // namespace repl::server
