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

// True when `settings` asks for certificate verification of the peer.
bool verifiesPeer(const TlsSettings& settings, bool server);

}  // namespace varnconnect

#endif
