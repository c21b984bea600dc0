#include "Link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "TlsContext.h"

using varnconnect::Failure;

namespace varnconnect {

int waitReady(int fd, short events, const timeval* timeout) {
    int ms = -1;
    if (timeout) {
        const long long total =
            static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = static_cast<int>(std::clamp<long long>(total, 0, INT_MAX));
    }
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace varnconnect

namespace {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

Failure resolve(const char* host, const char* port, int flags, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host, port, &hints, &result);
    if (rc != 0)
        return Failure::of(VARNCONNECT_ERROR_RESOLVE,
                           rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    out.reset(result);
    return Failure::none();
}

void setOption(int fd, int level, int name) {
    const int on = 1;
    ::setsockopt(fd, level, name, &on, sizeof on);
}

// Finishes a non-blocking connect; the descriptor is closed on failure.
Failure completeConnect(int fd, const addrinfo* address, const timeval* timeout) {
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return Failure::none();
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) return Failure::system(errno);
    const int ready = varnconnect::waitReady(fd, POLLOUT, timeout);
    if (ready == 0) return Failure::timeout();
    if (ready < 0) return Failure::system(errno);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error ? Failure::system(error) : Failure::none();
}

Failure closedByPeer() { return Failure::system(ECONNRESET); }

}  // namespace

VARNconnection::~VARNconnection() { shutdown(); }

void VARNconnection::keep(varnconnect::Failure&& failure) {
    std::lock_guard<std::mutex> hold(lastLock);
    last = std::move(failure);
    holdsFailure.store(last.failed(), std::memory_order_release);
}

varnconnect::Failure VARNconnection::lastFailure() const {
    if (!holdsFailure.load(std::memory_order_acquire)) return varnconnect::Failure::none();
    std::lock_guard<std::mutex> hold(lastLock);
    return last;
}

void VARNconnection::shutdown() {
    readStart = readEnd = 0;
    if (ssl) {
        // Best effort close_notify; the peer may be gone already.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (ctx) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ERR_clear_error();
}

Failure VARNconnection::connectTcp(const char* host, const char* port, const timeval* timeout) {
    AddressList addresses(nullptr, freeaddrinfo);
    Failure failure = resolve(host, port, 0, addresses);
    if (failure.failed()) return failure;
    const addrinfo* address = addresses.get();
    const int s = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol);
    if (s < 0) return Failure::system(errno);
    setOption(s, IPPROTO_TCP, TCP_NODELAY);
    setOption(s, SOL_SOCKET, SO_KEEPALIVE);
    failure = completeConnect(s, address, timeout);
    if (failure.failed()) {
        ::close(s);
        return failure;
    }
    fd = s;
    return Failure::none();
}

Failure VARNconnection::listenTcp(const char* host, const char* port, int backlog) {
    AddressList addresses(nullptr, freeaddrinfo);
    Failure failure = resolve(host, port, AI_PASSIVE, addresses);
    if (failure.failed()) return failure;
    const addrinfo* address = addresses.get();
    const int s = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol);
    if (s < 0) return Failure::system(errno);
    setOption(s, SOL_SOCKET, SO_REUSEADDR);
    if (::bind(s, address->ai_addr, address->ai_addrlen) != 0 || ::listen(s, backlog) != 0) {
        failure = Failure::system(errno);
        ::close(s);
        return failure;
    }
    fd = s;
    listener = true;
    return Failure::none();
}

Failure VARNconnection::acceptTcp(int* peerFd, std::string& peerHost, int& peerPort,
                                  const timeval* timeout) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            peerHost = text;
            peerPort = ntohs(peer.sin_port);
            setOption(s, IPPROTO_TCP, TCP_NODELAY);
            *peerFd = s;
            return Failure::none();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return Failure::system(errno);
        const int ready = varnconnect::waitReady(fd, POLLIN, timeout);
        if (ready == 0) return Failure::timeout();
        if (ready < 0) return Failure::system(errno);
    }
}

namespace {

// Maps the outcome of an SSL call that returned <= 0: waits and asks for a
// retry (Failure::none()), or describes the failure.
Failure tlsWait(SSL* ssl, int fd, int rc, const timeval* timeout, bool* retry) {
    *retry = false;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        const int ready =
            varnconnect::waitReady(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout);
        if (ready == 0) return Failure::timeout();
        if (ready < 0) return Failure::system(errno);
        *retry = true;
        return Failure::none();
    }
    if (error == SSL_ERROR_ZERO_RETURN) return closedByPeer();
    if (error == SSL_ERROR_SYSCALL) {
        const int saved = errno;
        ERR_clear_error();
        return saved ? Failure::system(saved) : closedByPeer();
    }
    return Failure::of(VARNCONNECT_ERROR_TLS, varnconnect::takeTlsErrorText("TLS failure"));
}

bool isNumericAddress(const std::string& host) {
    in_addr a{};
    in6_addr b{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &b) == 1;
}

// Handshakes of accepted links get a limit of their own: a peer that connects
// and never speaks must not hold the listener.
constexpr timeval kAcceptHandshakeLimit{10, 0};

}  // namespace

Failure VARNconnection::startTls(bool server, const std::string& host, const timeval* timeout) {
    ERR_clear_error();
    ssl = SSL_new(ctx);
    BIO* bio = ssl ? varnconnect::newSocketBio(fd) : nullptr;
    if (!bio)
        return Failure::of(VARNCONNECT_ERROR_TLS, varnconnect::takeTlsErrorText("out of memory"));
    SSL_set_bio(ssl, bio, bio);
    // One recv may then bring several records (or a record whole rather
    // than its header and body apart); SSL_has_pending tells what it holds.
    SSL_set_read_ahead(ssl, 1);
    if (server) {
        SSL_set_accept_state(ssl);
        timeout = &kAcceptHandshakeLimit;
    } else {
        SSL_set_connect_state(ssl);
        if (!host.empty() && !isNumericAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
        if (verifyHost) {
            // An address is looked for among the certificate's IP entries,
            // a name among its DNS entries.
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            const int set = isNumericAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            if (host.empty() || set != 1)
                return Failure::of(VARNCONNECT_ERROR_CONFIG, "host name check cannot be set up for '" + host + "'");
        }
    }
    for (;;) {
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) return Failure::none();
        bool retry = false;
        Failure failure = tlsWait(ssl, fd, rc, timeout, &retry);
        if (retry) continue;
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            failure = Failure::of(VARNCONNECT_ERROR_TLS,
                                  std::string("certificate verify failed: ") +
                                      X509_verify_cert_error_string(verify));
        failure.text = "TLS handshake failed: " + failure.text;
        if (failure.code != VARNCONNECT_ERROR_TIMEOUT) failure.code = VARNCONNECT_ERROR_TLS;
        return failure;
    }
}

namespace {

// Moves `length` bytes in steps of at most 1 GiB: `tlsStep(done, n)` on a TLS
// link, `plainStep(done, n)` on a plain socket, waiting for `event` whenever
// the socket is not ready. A plain read of 0 bytes means the peer closed.
template <typename TlsStep, typename PlainStep>
Failure moveAll(SSL* ssl, int fd, size_t length, short event, const timeval* timeout, TlsStep tlsStep,
                PlainStep plainStep) {
    size_t done = 0;
    while (done < length) {
        const size_t chunk = std::min<size_t>(length - done, 1u << 30);
        if (ssl) {
            const int n = tlsStep(done, static_cast<int>(chunk));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            bool retry = false;
            Failure failure = tlsWait(ssl, fd, n, timeout, &retry);
            if (!retry) return failure;
            continue;
        }
        const ssize_t n = plainStep(done, chunk);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 && event == POLLIN) return closedByPeer();
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failure::system(errno);
        const int ready = varnconnect::waitReady(fd, event, timeout);
        if (ready == 0) return Failure::timeout();
        if (ready < 0) return Failure::system(errno);
    }
    return Failure::none();
}

}  // namespace

Failure VARNconnection::sendAll(const unsigned char* data, size_t length, const timeval* timeout) {
    return moveAll(
        ssl, fd, length, POLLOUT, timeout, [&](size_t done, int n) { return SSL_write(ssl, data + done, n); },
        [&](size_t done, size_t n) { return ::send(fd, data + done, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

Failure VARNconnection::receiveAll(unsigned char* data, size_t length, const timeval* timeout) {
    size_t done = takeBuffered(data, length);
    while (done < length) {
        const size_t left = length - done;
        if (left >= kReadAhead) {
            // A large body: a copy through the buffer would gain nothing.
            unsigned char* into = data + done;
            return moveAll(
                ssl, fd, left, POLLIN, timeout, [&](size_t at, int n) { return SSL_read(ssl, into + at, n); },
                [&](size_t at, size_t n) { return ::recv(fd, into + at, n, MSG_DONTWAIT); });
        }
        Failure failure = fillReadAhead(timeout);
        if (failure.failed()) {
            // The buffer is empty here and `done` is below its size: what this
            // call took goes back, so a receive repeated after a time-out
            // gets the message whole.
            if (failure.code == VARNCONNECT_ERROR_TIMEOUT && done > 0) {
                std::memcpy(readAhead.get(), data, done);
                readStart = 0;
                readEnd = done;
            }
            return failure;
        }
        done += takeBuffered(data + done, left);
    }
    return Failure::none();
}

size_t VARNconnection::takeBuffered(unsigned char* data, size_t length) {
    const size_t n = std::min(length, readEnd - readStart);
    if (n > 0) std::memcpy(data, readAhead.get() + readStart, n);
    readStart += n;
    if (readStart == readEnd) readStart = readEnd = 0;
    return n;
}

bool VARNconnection::shouldWaitFirst() const {
    // Bytes OpenSSL holds already (a record read ahead, or its unread part)
    // never show on the socket: waiting for them would stall.
    return drained && !(ssl && SSL_has_pending(ssl));
}

Failure VARNconnection::fillReadAhead(const timeval* timeout) {
    if (!readAhead) {
        readAhead.reset(new (std::nothrow) unsigned char[kReadAhead]);
        if (!readAhead) return Failure::system(ENOMEM);
    }
    if (!ssl) return fillPlain(timeout);
    bool wait = shouldWaitFirst();
    for (;;) {
        if (wait) {
            const int ready = varnconnect::waitReady(fd, POLLIN, timeout);
            if (ready == 0) return Failure::timeout();
            if (ready < 0) return Failure::system(errno);
        }
        const int n = SSL_read(ssl, readAhead.get(), static_cast<int>(kReadAhead));
        if (n > 0) {
            readEnd = static_cast<size_t>(n);
            drained = true;  // shouldWaitFirst() still asks OpenSSL
            return Failure::none();
        }
        bool retry = false;
        Failure failure = tlsWait(ssl, fd, n, timeout, &retry);
        if (!retry) return failure;
        wait = false;
    }
}

// Once a read has emptied the socket the reply is still on its way: waiting
// in recv itself costs one system call where a wait and a read cost two.
// Every other read and write on the descriptor passes MSG_DONTWAIT, so only
// this one blocks, ended by the receive time-out or by an interrupting
// shutdown.
Failure VARNconnection::fillPlain(const timeval* timeout) {
    const bool block = drained && blockingReceive(timeout);
    bool wait = drained && !block;
    for (;;) {
        if (wait) {
            const int ready = varnconnect::waitReady(fd, POLLIN, timeout);
            if (ready == 0) return Failure::timeout();
            if (ready < 0) return Failure::system(errno);
        }
        const ssize_t n = ::recv(fd, readAhead.get(), kReadAhead, block ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            readEnd = static_cast<size_t>(n);
            drained = readEnd < kReadAhead;
            return Failure::none();
        }
        if (n == 0) return closedByPeer();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure::system(errno);
        if (block) return Failure::timeout();  // the receive time-out passed
        wait = true;
    }
}

bool VARNconnection::blockingReceive(const timeval* timeout) {
    // A zero time-out asks not to wait at all, which a socket time-out of
    // zero (no limit) cannot say.
    timeval wanted{0, 0};
    if (timeout) {
        if (timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0)) return false;
        wanted = *timeout;
    }
    if (!blockingFd) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        blockingFd = true;
    }
    if (wanted.tv_sec != receiveLimit.tv_sec || wanted.tv_usec != receiveLimit.tv_usec) {
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wanted, sizeof wanted) != 0) return false;
        receiveLimit = wanted;
    }
    return true;
}
