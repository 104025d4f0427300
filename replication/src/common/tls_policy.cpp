/*
 * Applies the settings in turn and stops at the first one OpenSSL refuses, leaving the earlier
 * ones in place.
 */
#include "common/tls_policy.h"

namespace repl {

bool applyTlsPolicy(SSL_CTX* context, TlsSide side) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_cipher_list(context, kTls12Suites) != 1) return false;
  if (side == TlsSide::kServer) SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return true;
}

}  // namespace repl
