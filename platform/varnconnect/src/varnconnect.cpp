// The C interface: argument checks, the choice of plain or TLS link, and the
// per-thread record of failures that produced no handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ConfigFile.h"
#include "Link.h"
#include "TlsContext.h"
#include "varnconnect.h"

using varnconnect::Failure;
using varnconnect::TlsSettings;

namespace {

// Failures of calls that return no handle (connect, listen, accept) are kept per thread; each
// successful call of these resets the record to none.
thread_local Failure t_lastFailure;

// Stores the failure for this thread and returns the null handle, so callers can write `return
// fail(...)`.
VARNconnection* fail(Failure failure) {
    t_lastFailure = std::move(failure);
    return nullptr;
}

bool isTlsLevel(int level) {
    return level == VARNCONNECT_LEVEL_SSL || level == VARNCONNECT_LEVEL_SSL_IMMEDIATE;
}

// The authentication levels get their own message; any other value outside the accepted set is
// reported as unknown.
Failure checkLevel(int level) {
    if (level == VARNCONNECT_LEVEL_NONE || isTlsLevel(level)) return Failure::none();
    if (level >= VARNCONNECT_LEVEL_AUTH && level <= VARNCONNECT_LEVEL_AUTH_ENCRYPT)
        return Failure::of(VARNCONNECT_ERROR_LEVEL,
                           "security level " + std::to_string(level) +
                               " needs an authentication service, which this library does not provide");
    return Failure::of(VARNCONNECT_ERROR_LEVEL, "unknown security level " + std::to_string(level));
}

// Worked cases: "8080" passes; "80x" fails because end stops at 'x'; "-1" and "65536" fail the
// range check. An overflow gives LONG_MAX, which also fails. "0" passes.
Failure checkPort(const char* port) {
    if (!port || !*port) return Failure::of(VARNCONNECT_ERROR_ARGUMENT, "no port given");
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    if (*end != '\0' || value < 0 || value > 65535)
        return Failure::of(VARNCONNECT_ERROR_ARGUMENT, std::string("bad port '") + port + "'");
    return Failure::none();
}

// The TLS settings for `level`: the record itself, or the file it names.
Failure settingsFor(int level, const void* config, TlsSettings& out) {
    // At level ssl_immediate, `config` points to an SSL configuration record. At any other level
    // it is a file name, and a null or empty name means default settings.
    if (level == VARNCONNECT_LEVEL_SSL_IMMEDIATE) {
        if (!config)
            return Failure::of(VARNCONNECT_ERROR_CONFIG,
                               "security level ssl_immediate needs an SSL configuration record");
        out = TlsSettings::fromRecord(*static_cast<const VARNCONNECTSSLCONFIG*>(config));
        // The record's switch values are brought to "", "0" or "1" here, which verifiesPeer and
        // checksHostName rely on.
        Failure refused = varnconnect::normaliseSwitch("SSL configuration record", "VerifyPeer", out.verifyPeer);
        if (!refused.failed())
            refused = varnconnect::normaliseSwitch("SSL configuration record", "VerifyHost", out.verifyHost);
        return refused;
    }
    const char* name = static_cast<const char*>(config);
    if (!name || !*name) {
        out = TlsSettings{};
        return Failure::none();
    }
    return varnconnect::readConfigFile(name, out);
}

// On failure link.ctx stays null, since buildTlsContext clears it first. verifyHost is set either
// way.
Failure prepareTls(VARNconnection& link, int level, const void* config, bool server) {
    TlsSettings settings;
    Failure failure = settingsFor(level, config, settings);
    if (!failure.failed()) failure = varnconnect::buildTlsContext(settings, server, &link.ctx);
    link.verifyHost = varnconnect::checksHostName(settings, server);
    return failure;
}

}  // namespace

extern "C" {

// All argument checks and the TLS context are done before any socket is opened. The unique_ptr
// deletes the half-built link on every failure return.
VARNconnection* VARNconnectToHostPort(const char* host, const char* port, const timeval* timeout,
                                      int level, const void* config) {
    Failure failure = checkLevel(level);
    if (!failure.failed()) failure = checkPort(port);
    if (!failure.failed() && (!host || !*host))
        failure = Failure::of(VARNCONNECT_ERROR_ARGUMENT, "no host given");
    if (failure.failed()) return fail(failure);
    // nothrow new turns an allocation failure into ENOMEM instead of an exception crossing the C
    // boundary.
    std::unique_ptr<VARNconnection> link(new (std::nothrow) VARNconnection);
    if (!link) return fail(Failure::system(ENOMEM));
    link->level = level;
    if (isTlsLevel(level)) {
        failure = prepareTls(*link, level, config, false);
        if (failure.failed()) return fail(failure);
    }
    failure = link->connectTcp(host, port, timeout);
    // The same host string the caller connected to is the name startTls checks against the
    // certificate.
    if (!failure.failed() && isTlsLevel(level)) failure = link->startTls(false, host, timeout);
    if (failure.failed()) return fail(failure);
    t_lastFailure = Failure::none();
    return link.release();
}

VARNconnection* VARNconnectListen(const char* host, const char* port, int level, const void* config,
                                  int backlog) {
    Failure failure = checkLevel(level);
    if (!failure.failed()) failure = checkPort(port);
    if (failure.failed()) return fail(failure);
    std::unique_ptr<VARNconnection> listener(new (std::nothrow) VARNconnection);
    if (!listener) return fail(Failure::system(ENOMEM));
    listener->level = level;
    if (isTlsLevel(level)) {
        failure = prepareTls(*listener, level, config, true);
        if (failure.failed()) return fail(failure);
    }
    // An empty host is passed on as null, like no host at all.
    failure = listener->listenTcp(host && *host ? host : nullptr, port, backlog);
    if (failure.failed()) return fail(failure);
    t_lastFailure = Failure::none();
    return listener.release();
}

// Each attempt gets a fresh link, and reset() deletes the link of a peer dropped after a failed
// handshake before the next accept.
VARNconnection* VARNconnectAccept(VARNconnection* listener, char* peerHost, int peerHostSize,
                                  int32_t* peerPort, const timeval* timeout) {
    if (!listener || !listener->listener)
        return fail(Failure::of(VARNCONNECT_ERROR_ARGUMENT, "not a listener"));
    std::unique_ptr<VARNconnection> link;
    std::string host;
    int port = 0;
    for (;;) {
        link.reset(new (std::nothrow) VARNconnection);
        if (!link) return fail(Failure::system(ENOMEM));
        // The accepted descriptor goes straight into the new link, so it belongs to the link from
        // here.
        Failure failure = listener->acceptTcp(&link->fd, host, port, timeout);
        if (failure.failed()) {
            listener->record(failure);
            return fail(failure);
        }
        if (!listener->ctx) break;
        // Each accepted link takes its own reference to the listener's context, so closing either
        // one leaves the other's context alive.
        SSL_CTX_up_ref(listener->ctx);
        link->ctx = listener->ctx;
        failure = link->startTls(true, host, timeout);
        if (!failure.failed()) break;
        // A peer that fails its handshake is dropped and the listener keeps
        // waiting: one bad client must not stop the service of the others.
        listener->record(failure);
    }
    link->level = listener->level;
    if (peerHost && peerHostSize > 0) {
        std::strncpy(peerHost, host.c_str(), static_cast<size_t>(peerHostSize) - 1);
        peerHost[peerHostSize - 1] = '\0';
    }
    if (peerPort) *peerPort = port;
    t_lastFailure = Failure::none();
    // Clears any failed handshakes recorded while waiting, so the listener's record shows this
    // accept's success.
    listener->record(Failure::none());
    return link.release();
}

// Returns 1 when every byte was sent and 0 otherwise; the reason is in the link's record.
int VARNconnectSend(VARNconnection* link, const void* buffer, size_t length, const timeval* timeout) {
    if (!link || link->listener || link->fd < 0) {
        if (link) link->record(Failure::of(VARNCONNECT_ERROR_ARGUMENT, "not a connected link"));
        return 0;
    }
    if (length > 0 && !buffer) {
        link->record(Failure::of(VARNCONNECT_ERROR_ARGUMENT, "no buffer given"));
        return 0;
    }
    Failure failure = link->sendAll(static_cast<const unsigned char*>(buffer), length, timeout);
    const bool failed = failure.failed();
    link->record(std::move(failure));
    return failed ? 0 : 1;
}

// Returns 0 when all `length` bytes arrived, -1 on failure, and VARNCONNECT_RECV_ASK_CODE on a
// time-out.
int VARNconnectRecv(VARNconnection* link, void* buffer, size_t length, const timeval* timeout) {
    if (!link || link->listener || link->fd < 0) {
        if (link) link->record(Failure::of(VARNCONNECT_ERROR_ARGUMENT, "not a connected link"));
        return -1;
    }
    if (length > 0 && !buffer) {
        link->record(Failure::of(VARNCONNECT_ERROR_ARGUMENT, "no buffer given"));
        return -1;
    }
    Failure failure = link->receiveAll(static_cast<unsigned char*>(buffer), length, timeout);
    if (!failure.failed()) {
        link->record(Failure::none());
        return 0;
    }
    if (failure.code == VARNCONNECT_ERROR_TIMEOUT) {
        // A time-out is reported as "ask for the code", and the code is 0.
        link->record(Failure{VARNCONNECT_OK, "Communication timed out"});
        return VARNCONNECT_RECV_ASK_CODE;
    }
    link->record(std::move(failure));
    return -1;
}

void VARNconnectClose(VARNconnection* link) { delete link; }

// shutdown, not close: the descriptor number stays taken while the other
// thread may still poll it, and its blocked wait returns at once.
void VARNconnectInterrupt(VARNconnection* link) {
    // Listeners are not interrupted, and nothing is done on a link whose descriptor is already
    // gone.
    if (link && !link->listener && link->fd >= 0) ::shutdown(link->fd, SHUT_RDWR);
}

void VARNconnectCloseListener(VARNconnection* listener) { delete listener; }

int VARNconnectGetSecurityLevel(VARNconnection* handle) {
    return handle ? handle->level : VARNCONNECT_LEVEL_NONE;
}

// The level never changes; a different request only records a failure, and the current level is
// returned in every case.
int VARNconnectSetSecurityLevel(VARNconnection* handle, int level) {
    if (!handle) return VARNCONNECT_LEVEL_NONE;
    if (level != handle->level)
        handle->record(Failure::of(VARNCONNECT_ERROR_LEVEL,
                                   "the security level of an established link cannot change"));
    return handle->level;
}

// Without a handle, reports the calling thread's last connect, listen or accept.
int VARNconnectGetErrorCode(VARNconnection* handle) {
    return handle ? handle->lastFailure().code : t_lastFailure.code;
}

// The text of a handle is copied to the asking thread: the record itself may
// be replaced by a call in another thread while the caller reads the text.
const char* VARNconnectGetErrorString(VARNconnection* handle) {
    // The returned pointer stays valid until this thread calls again; null stands for "no text".
    thread_local std::string t_text;
    if (!handle) return t_lastFailure.text.empty() ? nullptr : t_lastFailure.text.c_str();
    t_text = handle->lastFailure().text;
    return t_text.empty() ? nullptr : t_text.c_str();
}

// getsockname reports the port actually bound, so a listener opened on port "0" returns the port
// the system chose.
int VARNconnectGetPort(VARNconnection* handle) {
    if (!handle || handle->fd < 0) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(handle->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Only IPv4 and IPv6 peers are written out; any other family, or a buffer too small for inet_ntop,
// gives -1.
int VARNconnectGetPeerAddress(VARNconnection* link, char* buffer, int size) {
    if (!link || link->listener || link->fd < 0 || !buffer || size <= 0) return -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(link->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    const void* address = nullptr;
    if (peer.ss_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    else if (peer.ss_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (!address || !::inet_ntop(peer.ss_family, address, buffer, static_cast<socklen_t>(size))) return -1;
    return 0;
}

}  // extern "C"
