// Plain BSD-socket peers for the transport tests: the independent side of
// every loopback exchange, written without the library's own transport.
#ifndef PANTU_TESTS_TRANSPORT_PEER_H
#define PANTU_TESTS_TRANSPORT_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace peer {

// A socket bound to 127.0.0.1 on a port the system chooses; listening when asked.
class Bound {
public:
    explicit Bound(bool listening, int backlog = 16) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
        if (listening && ::listen(m_fd, backlog) != 0) throw std::runtime_error("listen");
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    ~Bound() { ::close(m_fd); }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    int port() const { return m_port; }
    int fd() const { return m_fd; }
    // Blocks until a peer connects; returns its descriptor (caller closes).
    int accept() const { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A blocking client connection to 127.0.0.1:port, or -1.
inline int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool recvAll(int fd, unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Bytes whose value depends on their position, so a reordering, a loss or a
// duplicate anywhere shows.
inline std::vector<unsigned char> pattern(size_t length, unsigned seed = 7) {
    std::vector<unsigned char> bytes(length);
    uint32_t x = seed;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

inline void setSmallBuffers(int fd) {
    const int size = 64 * 1024;  // far below the message size, yet above the loopback MSS
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace peer

#endif
