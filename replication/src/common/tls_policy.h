// The TLS policy both programs hold to: TLS 1.2 or newer; under TLS 1.2 only
// suites with an ephemeral elliptic-curve key exchange (forward secrecy) and
// an AEAD cipher (AES-GCM or ChaCha20-Poly1305), for ECDSA and RSA keys alike;
// TLS 1.3 with OpenSSL's own suites. A server context also picks the suite by
// its own order of preference, not the client's.
// Stateless; thread-safe (each call changes only the context it is given).
#pragma once

#include <openssl/ssl.h>

namespace repl {

// The TLS 1.2 suites, in the server's order of preference.
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

enum class TlsSide { kServer, kClient };

// False when OpenSSL refused a setting (the context is then unusable).
bool applyTlsPolicy(SSL_CTX* context, TlsSide side);

}  // namespace repl
