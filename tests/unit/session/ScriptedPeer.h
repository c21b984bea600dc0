// A connection whose other end is the test: one end of a socket pair is the
// connection's device, the other end is written and read by the test with
// plain system calls. Headers and bodies are spelled out byte by byte in the
// tests, never produced by the library's own encoder.
#ifndef PANTU_TESTS_SESSION_SCRIPTEDPEER_H
#define PANTU_TESTS_SESSION_SCRIPTEDPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreException.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"
#include "transport/TcpSocket.h"

namespace scripted {

using Bytes = std::vector<unsigned char>;

// The failure a call throws; fails the test when it throws nothing.
template <typename F>
pantu::CoreException failureOf(F&& call) {
    try {
        call();
    } catch (const pantu::CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException";
    return pantu::CoreException();
}

// A 14-byte header: length, count, statement id (with the high bit), type.
inline Bytes header(uint32_t length, uint32_t count, uint32_t statement, unsigned char type0, unsigned char type1) {
    Bytes h;
    for (uint32_t v : {length, count, statement}) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    h.push_back(type0);
    h.push_back(type1);
    return h;
}

// The login a scripted server answers with: protocol 67, Unicode, compact
// doubles; version text "PantuRef Version 7.4.1|/opt/ref", job "1234".
inline Bytes handshakeReply() {
    Bytes r = header(13, 1, 0, 0, 0);
    for (unsigned char b : std::initializer_list<unsigned char>{0x43, 0x00, 0x03, 0x00, 0x09, 0x01, 'U', 'N', 'I', 'C', 'O', 'D', 'E'}) r.push_back(b);
    return r;
}
inline Bytes loginReply() {
    const std::string version = "PantuRef Version 7.4.1|/opt/ref";
    Bytes body = {static_cast<unsigned char>(version.size() + 2), 0x01};
    body.insert(body.end(), version.begin(), version.end());
    for (unsigned char b : std::initializer_list<unsigned char>{0x03, 0x04, 0x01,  // delimited ids 1
                            0x03, 0x04, 0x01,                      // not kept
                            0x02, 0x04,                            // isolation level 0
                            0x06, 0x01, '1', '2', '3', '4',        // job
                            0x03, 0x01, 0x00,                      // SQL empty string
                            0x03, 0x04, 0x20}) {                   // features granted
        body.push_back(b);
    }
    Bytes r = header(static_cast<uint32_t>(body.size()), 3, 0, 0, 0);
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

class Peer {
public:
    // Without `login` the connection wraps one end of a socket pair and has
    // no stream pair of its own. With it, the connection logs in to the test
    // over loopback TCP; the messages of that login are kept in `handshake`
    // and `login`.
    // `logfile` is the connection's trace log (login only).
    explicit Peer(bool withLogin = false, const std::wstring& logfile = L"") {
        if (withLogin) {
            connectByLogin(logfile);
        } else {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
            m_fd = ends[0];
            auto* device = new pantu::Device(new pantu::TcpSocket(L"scripted", 0, ends[1]));
            connection.reset(new pantu::Connection(device, nullptr));
        }
        in = std::make_unique<pantu::InStream>(connection.get());
        out = std::make_unique<pantu::OutStream>(connection.get());
    }
    ~Peer() {
        in.reset();
        out.reset();
        connection.reset();
        closePeer();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write");
            done += static_cast<size_t>(n);
        }
    }
    void write(std::initializer_list<Bytes> parts) {
        for (const Bytes& p : parts) write(p);
    }
    Bytes read(size_t n) {
        Bytes bytes(n);
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(m_fd, bytes.data() + done, n - done, 0);
            if (got <= 0) throw std::runtime_error("peer read");
            done += static_cast<size_t>(got);
        }
        return bytes;
    }
    void closePeer() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::unique_ptr<pantu::Connection> connection;
    Bytes handshake;
    Bytes login;
    std::unique_ptr<pantu::InStream> in;
    std::unique_ptr<pantu::OutStream> out;

private:
    void connectByLogin(const std::wstring& logfile) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            throw std::runtime_error("listen");
        }
        std::thread server([&] {
            m_fd = ::accept(listener, nullptr, nullptr);
            try {
                handshake = read(16);
                write(handshakeReply());
                login = read(14);
                uint32_t length = login[0] | (login[1] << 8) | (login[2] << 16) | (uint32_t(login[3]) << 24);
                Bytes rest = read(length);
                login.insert(login.end(), rest.begin(), rest.end());
                write(loginReply());
            } catch (const std::exception&) {
                // the client gave up; its connect reports why
            }
        });
        connection.reset(pantu::Connection::createConnection());
        try {
            connection->connect(L"127.0.0.1", ntohs(a.sin_port), L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, logfile,
                                L"tcp", true, 0, L"");
        } catch (...) {
            server.join();
            ::close(listener);
            throw;
        }
        server.join();
        ::close(listener);
    }

    int m_fd = -1;
};

}  // namespace scripted

#endif
