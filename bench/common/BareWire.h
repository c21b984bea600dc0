// BareWire — the plain-socket side of the benchmarks: messages built byte by
// byte, sent and read with send/recv and nothing else, and a login spelled
// out by hand. The bare loops measure the floor a library call is compared to,
// so nothing here goes through the library.
#ifndef PANTU_BENCH_BAREWIRE_H
#define PANTU_BENCH_BAREWIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pantu_bench {

using Bytes = std::vector<unsigned char>;

inline void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// A list element holding an integer in the fewest bytes that keep its sign.
inline void putInt(Bytes& b, int64_t v) {
    unsigned char data[9];
    int n = 0;
    if (v >= 0) {
        for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 8) data[n++] = static_cast<unsigned char>(u);
        if (n > 0 && (data[n - 1] & 0x80)) data[n++] = 0;
    } else {
        for (int64_t u = v; u != -1; u >>= 8) data[n++] = static_cast<unsigned char>(u);
        if (n == 0 || !(data[n - 1] & 0x80)) data[n++] = 0xFF;
    }
    b.push_back(static_cast<unsigned char>(n + 2));
    b.push_back(v >= 0 ? 4 : 5);
    b.insert(b.end(), data, data + n);
}
// A list element holding 8-bit text (short texts only: one length byte).
inline void putText(Bytes& b, const std::string& s) {
    b.push_back(static_cast<unsigned char>(s.size() + 2));
    b.push_back(1);
    b.insert(b.end(), s.begin(), s.end());
}

// A message: the 14-byte header (body length, count, statement id, and the
// type of a request or the status of a reply) and the body.
inline Bytes messageOf(uint32_t count, uint32_t statement, uint16_t status, const Bytes& body) {
    Bytes m(14 + body.size());
    put32(m.data(), static_cast<uint32_t>(body.size()));
    put32(m.data() + 4, count);
    put32(m.data() + 8, statement);
    m[12] = static_cast<unsigned char>(status);
    m[13] = static_cast<unsigned char>(status >> 8);
    std::copy(body.begin(), body.end(), m.begin() + 14);
    return m;
}
// A request of a two-letter type, e.g. "PQ".
inline Bytes request(uint32_t count, uint32_t statement, const char* type, const Bytes& body) {
    return messageOf(count, statement,
                     static_cast<uint16_t>(static_cast<unsigned char>(type[0]) |
                                           (static_cast<unsigned char>(type[1]) << 8)),
                     body);
}

inline void sendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error("send");
        p += k;
        n -= static_cast<size_t>(k);
    }
}
// False when the peer closed or failed before n bytes came.
inline bool recvAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
inline void recvAllOrThrow(int fd, unsigned char* p, size_t n) {
    if (!recvAll(fd, p, n)) throw std::runtime_error("recv");
}

// A TCP connection to the loopback port, with Nagle off as the library has it.
inline int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A listening socket on a free loopback port, its port in `port`: the peers
// the benchmarks start themselves.
inline int listenOnLoopback(int& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return listener;
}

// One message out, its reply in (the body into `body`); the reply's status.
inline uint16_t roundTrip(int fd, const Bytes& message, Bytes& body) {
    sendAll(fd, message.data(), message.size());
    unsigned char h[14];
    recvAllOrThrow(fd, h, 14);
    body.resize(get32(h));
    if (!body.empty()) recvAllOrThrow(fd, body.data(), body.size());
    return static_cast<uint16_t>(h[12] | (h[13] << 8));
}

// A plain socket logged in by hand to the reference server on `port`: "HS"
// as count 1, then "CN" as count 3 for namespace PANTU, with the user name
// "LedgerAdmin" and password "Ledger7" scrambled as the server unscrambles
// them, any 12-byte block and empty client names. -1 when the server refused.
inline int bareLogin(int port, int64_t featureOptions) {
    int fd = dial(port);
    Bytes body;
    roundTrip(fd, request(1, 0, "HS", {0x43, 0x00}), body);
    Bytes cn;
    putText(cn, "PANTU");
    const Bytes user = {0x0D, 0x01, 0x17, 0x18, 0xB7, 0xB6, 0x73, 0x35, 0x37, 0x17, 0x57, 0x97, 0x94};
    const Bytes password = {0x09, 0x01, 0x3C, 0xB4, 0xB6, 0x96, 0xD6, 0x17, 0x14};
    cn.insert(cn.end(), user.begin(), user.end());
    cn.insert(cn.end(), password.begin(), password.end());
    for (int i = 0; i < 3; ++i) cn.insert(cn.end(), {2, 1});     // no client names
    cn.insert(cn.end(), {0x0E, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    cn.insert(cn.end(), {2, 1, 2, 1});                           // no shared-memory host, reserved
    putInt(cn, 1);                                               // auto-commit on
    putInt(cn, 0);                                               // isolation level
    putInt(cn, featureOptions);
    if (roundTrip(fd, request(3, 0, "CN", cn), body) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace pantu_bench

#endif
