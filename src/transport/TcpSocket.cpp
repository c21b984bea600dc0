#include "transport/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace pantu {

namespace {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

void freeAddresses(addrinfo* list) {
    if (list) ::freeaddrinfo(list);
}

int toMilliseconds(const timeval* timeout) {
    if (!timeout) return -1;
    const long long ms =
        static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void setFlag(int sock, int level, int option) {
    const int on = 1;
    ::setsockopt(sock, level, option, &on, sizeof on);
}

}  // namespace

TcpSocket::TcpSocket(const std::wstring& host, int port, int sock)
    : m_sock(sock), m_host(host), m_port(port) {}

TcpSocket::~TcpSocket() { closeDescriptor(); }

int TcpSocket::getLastErrorID() { return errno; }

std::wstring TcpSocket::getErrorText(int error) { return widenBytes(std::strerror(error)); }

int TcpSocket::systemFailure(int error) {
    m_errorMsg = getErrorText(error);
    return s_SYSTEM_ERROR_BASE + error;
}

int TcpSocket::timeoutFailure() {
    m_errorMsg = L"Timeout";
    return s_TIMEOUT;
}

void TcpSocket::closeDescriptor() {
    const int sock = m_sock.exchange(s_NO_SOCKET);
    if (sock != s_NO_SOCKET) ::close(sock);
    // Bytes read ahead belong to the connection just closed.
    m_readStart = m_readEnd = 0;
}

void TcpSocket::close() { closeDescriptor(); }

// shutdown rather than close: the descriptor stays ours (no other file can
// take its number while a thread still polls it), and both a blocked poll
// and every later call on it return at once.
void TcpSocket::cutOff() {
    const int sock = m_sock.load();
    if (sock != s_NO_SOCKET) ::shutdown(sock, SHUT_RDWR);
}

bool TcpSocket::setBlocking(bool blocking) {
    const int flags = ::fcntl(m_sock, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(m_sock, F_SETFL, wanted) == 0;
}

int TcpSocket::init(addrinfo** hints_and_result) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = (*hints_and_result) ? (*hints_and_result)->ai_flags : 0;
    *hints_and_result = nullptr;
    const std::string service = std::to_string(m_port);
    const std::string host = narrowHost(m_host);
    // A descriptor left from an earlier attempt is not leaked.
    closeDescriptor();
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) {
        m_errorMsg = widenBytes(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        return s_RESOLVE_FAILED;
    }
    const int sock = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (sock < 0) {
        const int error = errno;
        ::freeaddrinfo(result);
        return systemFailure(error);
    }
    m_sock = sock;
    *hints_and_result = result;
    return 0;
}

int TcpSocket::waitReady(short events, const timeval* timeout) {
    // poll rather than select: a host process may hold descriptors beyond
    // FD_SETSIZE, which select cannot watch.
    for (;;) {
        pollfd p{m_sock, events, 0};
        const int n = ::poll(&p, 1, toMilliseconds(timeout));
        if (n > 0) return 0;
        if (n == 0) return timeoutFailure();
        if (errno != EINTR) return systemFailure(errno);
    }
}

int TcpSocket::connect(const timeval* timeout) {
    addrinfo* raw = nullptr;
    int status = init(&raw);
    if (status != 0) return status;
    AddressList addresses(raw, freeAddresses);

    int pending = 0;
    socklen_t length = sizeof pending;
    ::getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &pending, &length);
    setBlocking(false);
    setFlag(m_sock, IPPROTO_TCP, TCP_NODELAY);
    setFlag(m_sock, SOL_SOCKET, SO_KEEPALIVE);

    if (::connect(m_sock, addresses->ai_addr, addresses->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && !retryable(errno)) {
            status = systemFailure(errno);
            closeDescriptor();
            return status;
        }
        status = waitReady(POLLIN | POLLOUT, timeout);
        if (status == 0) {
            int error = 0;
            length = sizeof error;
            if (::getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) status = systemFailure(error);
        }
        if (status != 0) {
            closeDescriptor();
            return status;
        }
    }
    setBlocking(true);
    return 0;
}

void TcpSocket::applyTimeout(int option, const timeval* timeout, timeval& current) {
    // Without a time-out the option is cleared, so an earlier limit does not
    // linger on the socket.
    const timeval wanted = timeout ? *timeout : timeval{0, 0};
    if (wanted.tv_sec == current.tv_sec && wanted.tv_usec == current.tv_usec) return;
    if (::setsockopt(m_sock, SOL_SOCKET, option, &wanted, sizeof wanted) == 0) current = wanted;
}

int TcpSocket::receive(unsigned char* buffer, size_t length, const timeval* timeout) {
    if (length == 0) return 0;
    applyTimeout(SO_RCVTIMEO, timeout, m_receiveTimeout);
    size_t done = takeBuffered(buffer, length);
    while (done < length) {
        const size_t left = length - done;
        // A large body goes straight to its destination: a copy through the
        // buffer would gain nothing.
        if (left >= s_READ_AHEAD) return receiveDirect(buffer + done, left, timeout);
        const int status = fillReadAhead(timeout);
        if (status != 0) {
            // The buffer is empty here and `done` is below its size: what this
            // call took goes back, so a receive repeated after a time-out
            // gets the message whole.
            if (status == s_TIMEOUT && done > 0) {
                std::memcpy(m_readAhead.get(), buffer, done);
                m_readStart = 0;
                m_readEnd = done;
            }
            return status;
        }
        done += takeBuffered(buffer + done, left);
    }
    return 0;
}

// One wait for readiness, then whatever one recv brings: the time-out bounds
// the call however the peer paces its bytes.
int TcpSocket::receiveSome(unsigned char* buffer, size_t length, const timeval* timeout, size_t* received) {
    *received = takeBuffered(buffer, length);
    if (*received > 0 || length == 0) return 0;
    const int status = waitReady(POLLIN, timeout);
    if (status != 0) return status;
    for (;;) {
        // A large body goes straight to its destination; a small read fills
        // the read-ahead buffer, which serves the next ones.
        const bool direct = length >= s_READ_AHEAD;
        if (!direct && !m_readAhead) {
            m_readAhead.reset(new (std::nothrow) unsigned char[s_READ_AHEAD]);
            if (!m_readAhead) return systemFailure(ENOMEM);
        }
        const ssize_t n = direct ? ::recv(m_sock, buffer, length, MSG_DONTWAIT)
                                 : ::recv(m_sock, m_readAhead.get(), s_READ_AHEAD, MSG_DONTWAIT);
        if (n > 0) {
            if (direct) {
                *received = static_cast<size_t>(n);
            } else {
                m_readEnd = static_cast<size_t>(n);
                *received = takeBuffered(buffer, length);
            }
            return 0;
        }
        if (n == 0) return systemFailure(ECONNRESET);  // the peer closed the connection
        if (errno == EINTR) continue;
        // Readiness that went away again: nothing this time; the caller
        // waits anew with what is left of its time.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return systemFailure(errno);
    }
}

size_t TcpSocket::takeBuffered(unsigned char* buffer, size_t length) {
    const size_t n = std::min(length, m_readEnd - m_readStart);
    if (n > 0) std::memcpy(buffer, m_readAhead.get() + m_readStart, n);
    m_readStart += n;
    if (m_readStart == m_readEnd) m_readStart = m_readEnd = 0;
    return n;
}

int TcpSocket::fillReadAhead(const timeval* timeout) {
    if (!m_readAhead) {
        m_readAhead.reset(new (std::nothrow) unsigned char[s_READ_AHEAD]);
        if (!m_readAhead) return systemFailure(ENOMEM);
    }
    for (;;) {
        const ssize_t n = ::recv(m_sock, m_readAhead.get(), s_READ_AHEAD, 0);
        if (n > 0) {
            m_readEnd = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) return systemFailure(ECONNRESET);  // the peer closed the connection
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return systemFailure(errno);
        const int status = waitReady(POLLIN, timeout);
        if (status != 0) return status;
    }
}

int TcpSocket::receiveDirect(unsigned char* buffer, size_t length, const timeval* timeout) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(m_sock, buffer + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return systemFailure(ECONNRESET);  // the peer closed the connection
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return systemFailure(errno);
        const int status = waitReady(POLLIN, timeout);
        if (status != 0) return status;
    }
    return 0;
}

int TcpSocket::send(const unsigned char* buffer, size_t length, const timeval* timeout) {
    if (length == 0) return 0;
    applyTimeout(SO_SNDTIMEO, timeout, m_sendTimeout);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a peer that has gone away is a failed send, not a
        // SIGPIPE that ends the host process.
        const ssize_t n = ::send(m_sock, buffer + done, length - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return systemFailure(errno);
        const int status = waitReady(POLLOUT, timeout);
        if (status != 0) return status;
    }
    return 0;
}

int TcpSocket::listen(int max_conn) {
    addrinfo flags{};
    flags.ai_flags = AI_PASSIVE;
    addrinfo* raw = &flags;
    const int status = init(&raw);
    if (status != 0) return status;
    AddressList addresses(raw, freeAddresses);
    setFlag(m_sock, SOL_SOCKET, SO_REUSEADDR);
    setBlocking(false);
    if (::bind(m_sock, addresses->ai_addr, addresses->ai_addrlen) != 0 || ::listen(m_sock, max_conn) != 0) {
        const int failed = systemFailure(errno);
        closeDescriptor();
        return failed;
    }
    return 0;
}

int TcpSocket::accept(Socket** returned_socket, const timeval* timeout) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int sock = ::accept4(m_sock, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (sock >= 0) {
            char address[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            setFlag(sock, IPPROTO_TCP, TCP_NODELAY);
            *returned_socket = new TcpSocket(widenBytes(address), ntohs(peer.sin_port), sock);
            return 0;
        }
        // A peer that gave up before it was accepted is not the listener's
        // failure: wait for the next one.
        if (errno != EINPROGRESS && errno != ECONNABORTED && !retryable(errno)) return systemFailure(errno);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        const int status = waitReady(POLLIN, timeout);
        if (status != 0) return status;
    }
}

int TcpSocket::getLocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (m_sock == s_NO_SOCKET || ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

bool TcpSocket::peerIsLoopback() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (m_sock == s_NO_SOCKET || ::getpeername(m_sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text)) return false;
    } else if (peer.ss_family == AF_INET6) {
        if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text))
            return false;
    } else {
        return false;  // a socket pair or anything else: not known to be this machine's address
    }
    return isLoopbackAddress(text);
}

}  // namespace pantu
