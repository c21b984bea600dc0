// The connect time-out bounds the whole login, however a peer paces its
// bytes: a server that trickles a valid handshake reply one byte at a time
// must not keep the caller past the time-out. The peer is a thread of the
// test speaking the protocol's bytes itself (ScriptedPeer.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ScriptedPeer.h"
#include "core/CoreException.h"
#include "protocol/Connection.h"

using namespace pantu;
using scripted::Bytes;

namespace {

// Accepts one connection, reads the handshake, sends its reply one byte per
// `pause`, then answers the login at once. Gives up quietly when the client
// does.
class TricklingServer {
public:
    explicit TricklingServer(std::chrono::milliseconds pause) : m_pause(pause) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            throw std::runtime_error("listen");
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingServer() {
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    void serve() {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        if (readExactly(fd, 16)) {
            bool sent = true;
            for (unsigned char b : scripted::handshakeReply()) {
                std::this_thread::sleep_for(m_pause);
                if (!(sent = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1)) break;
            }
            Bytes head(14);
            if (sent && readExactly(fd, 14, head.data())) {
                const uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t(head[3]) << 24);
                const Bytes reply = scripted::loginReply();
                if (readExactly(fd, length)) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
    static bool readExactly(int fd, size_t n, unsigned char* into = nullptr) {
        Bytes scratch(n);
        unsigned char* at = into ? into : scratch.data();
        for (size_t done = 0; done < n;) {
            const ssize_t got = ::recv(fd, at + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    std::chrono::milliseconds m_pause;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace

TEST(ConnectDeadline, ATricklingPeerCannotStretchTheConnectTimeOut) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        int timeout;
        bool connects;
    };
    const Case cases[] = {
        // 27 bytes at 0.5 s each would take 13.5 s: the 2 s time-out ends it.
        {"slower than the time-out in all", std::chrono::milliseconds(500), 2, false},
        {"paced, but done in time", std::chrono::milliseconds(20), 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TricklingServer server(c.pause);
        std::unique_ptr<Connection> connection(Connection::createConnection());
        const auto start = std::chrono::steady_clock::now();
        try {
            connection->connect(L"127.0.0.1", server.port(), L"PANTU", L"LedgerAdmin", L"Ledger7", c.timeout, false,
                                L"", L"tcp", true, 0, L"");
            EXPECT_TRUE(c.connects) << "connected after a trickle longer than the time-out";
            // After login no time-out applies unless the host sets one.
            EXPECT_EQ(connection->getDevice()->getTimeout(), -1);
        } catch (const CoreException& e) {
            EXPECT_FALSE(c.connects);
            EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
            const std::wstring text = e.wwhat();
            EXPECT_NE(text.find(L"Error code: 110 "), std::wstring::npos) << std::string(text.begin(), text.end());
            EXPECT_TRUE(connection->isClosed());
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: connect returned after %.1f s\n", c.name, waited);
        connection.reset();  // the peer sees the close and stops trickling
    }
}
