/*
 * Turns a link's or listener's TLS settings into an OpenSSL context, and supplies the socket BIO
 * and error-text helpers that the links share. buildTlsContext first checks that the
 * configuration's role matches the side asking for it. It then applies versions, ciphers,
 * certificate and trust, in that order, and the first failure frees the context. Numeric settings
 * arrive as decimal text, and number() reads them, treating empty text as 0. The socket BIO never
 * blocks and only flags retries, so any waiting is left to the code that drives the SSL object.
 */
#include "TlsContext.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace varnconnect {

namespace {

// Empty text gives 0, and so does text that atol cannot read as a number, so an unset value and
// "0" are treated alike.
long number(const std::string& text) { return text.empty() ? 0 : std::atol(text.c_str()); }

constexpr int kDefaultMinVersion = TLS1_2_VERSION;
// 112-bit security: no RSA or DH keys below 2048 bits, no SHA-1 signatures.
constexpr int kDefaultSecurityLevel = 2;

// Protocol bit values: 4 TLSv1.0, 8 TLSv1.1, 16 TLSv1.2, 32 TLSv1.3.
struct VersionBit {
    long bit;
    int version;
};
// Ordered from oldest to newest; lowestVersion and highestVersion depend on this order.
constexpr VersionBit kVersions[] = {
    {4, TLS1_VERSION}, {8, TLS1_1_VERSION}, {16, TLS1_2_VERSION}, {32, TLS1_3_VERSION}};

// Returns the first listed version whose bit is set, e.g. bits 24 (8|16) give TLS 1.1. Bits with
// no known version, such as 2, give 0.
int lowestVersion(long bits) {
    for (const auto& v : kVersions)
        if (bits & v.bit) return v.version;
    return 0;
}

// Keeps the last matching entry, so bits 24 give TLS 1.2; 0 when no known bit is set.
int highestVersion(long bits) {
    int found = 0;
    for (const auto& v : kVersions)
        if (bits & v.bit) found = v.version;
    return found;
}

Failure configFailure(const std::string& what) {
    return Failure::of(VARNCONNECT_ERROR_CONFIG,
                       what + ": " + takeTlsErrorText("rejected by the TLS library"));
}

// TLS 1.2 is the floor unless TLSMinVersion itself names a lower version: a
// protocol list that includes an old version, as older exports carry, does
// not lower it. (OpenSSL refuses TLS 1.0 and 1.1 at its default security
// level as well, so going lower also takes "@SECLEVEL=0" in the cipher list.)
Failure applyVersions(SSL_CTX* ctx, const TlsSettings& s) {
    // Worked case: Protocols "28" (4|8|16) with no min or max gives a minimum of max(TLS 1.0, TLS
    // 1.2) = TLS 1.2 and a maximum of TLS 1.2. Protocols "12" gives a minimum of TLS 1.2 and a
    // maximum of TLS 1.1, which the check below refuses.
    const long protocols = number(s.protocols);
    const long minBits = number(s.tlsMinVersion);
    // An empty TLSMaxVersion falls back to the protocol list, so that list caps the version but
    // never lowers the floor.
    const long maxBits = s.tlsMaxVersion.empty() ? protocols : number(s.tlsMaxVersion);
    if ((minBits && !lowestVersion(minBits)) || (protocols && !lowestVersion(protocols)) ||
        (maxBits && !highestVersion(maxBits)))
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           "SSL configuration names no supported TLS protocol version");
    const int minVersion = minBits ? lowestVersion(minBits)
                                   : std::max(protocols ? lowestVersion(protocols) : 0, kDefaultMinVersion);
    // 0 leaves the library's upper bound in place.
    const int maxVersion = maxBits ? highestVersion(maxBits) : 0;
    if (maxVersion && maxVersion < minVersion)
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           minBits ? "SSL configuration: TLSMaxVersion is below TLSMinVersion"
                                   : "SSL configuration allows only TLS versions below 1.2; name the lowest "
                                     "version wanted in TLSMinVersion to allow them");
    if (!SSL_CTX_set_min_proto_version(ctx, minVersion)) return configFailure("minimum TLS version");
    if (maxVersion && !SSL_CTX_set_max_proto_version(ctx, maxVersion))
        return configFailure("maximum TLS version");
    return Failure::none();
}

// OpenSSL's PEM password callback: copies at most `size` bytes and returns the count. A null
// password returns 0, so an encrypted key then fails to load.
int passwordCallback(char* buffer, int size, int, void* userdata) {
    const auto* password = static_cast<const std::string*>(userdata);
    if (!password || size <= 0) return 0;
    const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
    std::memcpy(buffer, password->data(), static_cast<size_t>(n));
    return n;
}

Failure applyCertificate(SSL_CTX* ctx, const TlsSettings& s, bool server) {
    if (s.certFile.empty()) {
        if (server)
            return Failure::of(VARNCONNECT_ERROR_CONFIG,
                               "a TLS listener needs a certificate file and a private key file");
        return Failure::none();
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1)
        return configFailure("certificate file '" + s.certFile + "'");
    // An empty key file means the certificate file also holds the key.
    const std::string& keyFile = s.keyFile.empty() ? s.certFile : s.keyFile;
    // The password is only needed while the key is read; do not leave a
    // pointer to it in the context.
    SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
    // The userdata slot is a void pointer; the callback only reads through it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&s.password));
    const int loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
    // Both are cleared before the result is checked, so neither path leaves them set.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    if (loaded != 1) return configFailure("private key file '" + keyFile + "'");
    if (SSL_CTX_check_private_key(ctx) != 1)
        return configFailure("private key '" + keyFile + "' does not match the certificate");
    return Failure::none();
}

// The trust store is loaded even when verification is off. Explicit CA locations replace the
// system defaults rather than adding to them.
Failure applyTrust(SSL_CTX* ctx, const TlsSettings& s, bool server) {
    const char* caFile = s.caFile.empty() ? nullptr : s.caFile.c_str();
    const char* caPath = s.caPath.empty() ? nullptr : s.caPath.c_str();
    if (caFile || caPath) {
        if (SSL_CTX_load_verify_locations(ctx, caFile, caPath) != 1)
            return configFailure("CA file or path '" + (caFile ? s.caFile : s.caPath) + "'");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return configFailure("system trust store");
    }
    int mode = SSL_VERIFY_NONE;
    if (verifiesPeer(s, server))
        mode = server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // Zero, a negative value or an empty setting keeps the library's default depth.
    const long depth = number(s.verifyDepth);
    if (depth > 0) SSL_CTX_set_verify_depth(ctx, static_cast<int>(depth));
    return Failure::none();
}

// Without a cipher list only forward-secret suites are offered (TLS 1.3
// suites all are); a list in the configuration is taken as given, and its
// "@SECLEVEL=n" replaces the default security level.
Failure applyCiphers(SSL_CTX* ctx, const TlsSettings& s) {
    // Set before the cipher list, so an "@SECLEVEL=n" inside a configured list overrides it.
    SSL_CTX_set_security_level(ctx, kDefaultSecurityLevel);
    const std::string& list = s.cipherList.empty() ? std::string(kForwardSecretCiphers) : s.cipherList;
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
        return configFailure("cipher list '" + list + "'");
    // Without a configured value, TLS 1.3 keeps the library's default suites.
    if (!s.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, s.ciphersuites.c_str()) != 1)
        return configFailure("TLS 1.3 cipher suites '" + s.ciphersuites + "'");
    return Failure::none();
}

// --- the socket BIO ---------------------------------------------------------

int bioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// EINTR is treated like EAGAIN: the operation is flagged for retry instead of failing.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Never blocks: a full send buffer sets the retry flag, so SSL_write reports that it wants to
// write. Any other error returns a negative count with no retry flag, which OpenSSL sees as a
// system error.
int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(bioFd(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// A return of 0 (peer closed) sets no retry flag, so OpenSSL treats it as end of stream.
int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(bioFd(bio), data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, static_cast<int>(std::strlen(text))); }

// Flush succeeds because nothing is buffered here; every other control command reports 0
// (unsupported).
long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised; the descriptor is attached afterwards by newSocketBio.
int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The descriptor belongs to the link, which closes it.
int bioDestroy(BIO*) { return 1; }

// Built once, with thread-safe static initialisation, and never freed. If BIO_meth_new fails, this
// stays null for the life of the process and every newSocketBio returns null.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "varnconnect socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

// Switches are "", "0" or "1": "" takes the side's default, and any other value counts as on
// unless number() reads it as 0.
bool verifiesPeer(const TlsSettings& s, bool server) {
    // A client verifies the server unless told not to; a listener asks for
    // client certificates only when told to.
    if (s.verifyPeer.empty()) return !server;
    return number(s.verifyPeer) != 0;
}

// Example: a client with VerifyPeer and VerifyHost both empty verifies the peer and checks the
// name; VerifyHost "0" keeps verification but drops the name check.
bool checksHostName(const TlsSettings& s, bool server) {
    // A verified certificate proves only that some trusted authority signed
    // it: without the name check any certificate for any name would do.
    if (server || !verifiesPeer(s, server)) return false;
    return s.verifyHost.empty() || number(s.verifyHost) != 0;
}

// Only the oldest queued error is reported, and the rest are discarded, so the next call starts
// with an empty queue.
std::string takeTlsErrorText(const char* fallback) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return fallback;
    const char* reason = ERR_reason_error_string(error);
    if (reason) return reason;
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    return buffer;
}

// The descriptor is stored in the BIO's data pointer through intptr_t and read back by bioFd.
BIO* newSocketBio(int fd) {
    BIO_METHOD* method = socketMethod();
    if (!method) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return bio;
}

// Role "1" marks a server configuration and any other non-empty role a client one; an empty role
// suits both sides.
Failure buildTlsContext(const TlsSettings& s, bool server, SSL_CTX** out) {
    *out = nullptr;
    if (!s.role.empty() && (s.role == "1") != server)
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           server ? "SSL configuration is a client configuration and cannot be used to listen"
                                  : "SSL configuration is a server configuration and cannot be used to connect");
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return configFailure("TLS context");
    // A peer that closes without a close_notify is treated as ordinary end of stream instead of as
    // an error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets SSL_write return after writing part of the data, and allows a retry to pass a different
    // buffer address holding the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Failure failure = applyVersions(ctx, s);
    if (!failure.failed()) failure = applyCiphers(ctx, s);
    if (!failure.failed()) failure = applyCertificate(ctx, s, server);
    if (!failure.failed()) failure = applyTrust(ctx, s, server);
    if (failure.failed()) {
        SSL_CTX_free(ctx);
        return failure;
    }
    *out = ctx;
    return Failure::none();
}

}  // namespace varnconnect
