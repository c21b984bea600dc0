// TlsContext - builds the OpenSSL context of a link or listener from its TLS
// settings, and the small pieces of OpenSSL glue the links share.
#ifndef VARNCONNECT_TLSCONTEXT_H
#define VARNCONNECT_TLSCONTEXT_H

#include <openssl/ssl.h>

#include <string>

#include "ConfigFile.h"
#include "Failure.h"

namespace varnconnect {

// Creates a client or server context. On failure *out stays null.
Failure buildTlsContext(const TlsSettings& settings, bool server, SSL_CTX** out);

// A BIO over a socket descriptor that sends with MSG_NOSIGNAL, so a peer that
// has gone away shows up as an error instead of killing the process.
BIO* newSocketBio(int fd);

// Text of the first queued OpenSSL error (the queue is cleared), or `fallback`.
std::string takeTlsErrorText(const char* fallback);

// Cipher list (TLS 1.2) used when a configuration names none.
constexpr const char* kForwardSecretCiphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!DSS";

// True when `settings` asks for certificate verification of the peer. Switch
// values are already "", "0" or "1" (see normaliseSwitch).
bool verifiesPeer(const TlsSettings& settings, bool server);

// True when a client must find the host it connects to (name or address) in
// the server's certificate: whenever it verifies the peer, unless VerifyHost
// is explicitly off.
bool checksHostName(const TlsSettings& settings, bool server);

}  // namespace varnconnect

#endif
