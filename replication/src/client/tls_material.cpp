#include "client/tls_material.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace repl::client {

X509StorePtr certPoolFromPem(std::string_view pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const X509Ptr& cert : certificatesFromPem(pem)) {
    X509_STORE_add_cert(store.get(), cert.get());  // a duplicate is no harm
  }
  // Every certificate of the pool is a trust anchor, whether self-signed or not.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_SERVER);
  ERR_clear_error();
  return store;
}

}  // namespace repl::client
