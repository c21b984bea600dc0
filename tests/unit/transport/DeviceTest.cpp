// Device over real loopback peers: the socket choice, time-outs, the status
// convention and the exact failure texts.
#include "transport/Device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Peer.h"
#include "transport/SecureSocket.h"
#include "transport/TcpSocket.h"

using namespace pantu;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

std::wstring widen(const char* text) {
    std::wstring out;
    for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// Runs `body` and returns the CoreException it throws (fails if none).
CoreException thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException thrown";
    return CoreException();
}

// Plain TCP on a port given as a negative number.
std::unique_ptr<Device> tcpDevice(int port) { return std::make_unique<Device>(L"127.0.0.1", -port, nullptr); }

}  // namespace

TEST(DeviceChoice, PortAndSslArgumentSelectTheTransport) {
    struct Case {
        int port;
        const wchar_t* sslconfig;
        bool varnconnect;
    } cases[] = {
        {5100, nullptr, true},        // libvarnconnect at level none
        {5100, L"tcp", false},        // "tcp" asks for the plain socket
        {5100, L"/etc/x.xml", true},  // ssl_immediate with the configuration
        {-5100, nullptr, false},      // a negative port is plain TCP
        {0, L"/etc/x.xml", false},
    };
    for (const Case& c : cases) {
        Device device(L"localhost", c.port, c.sslconfig);
        EXPECT_EQ(device.usesVarnconnect(), c.varnconnect) << c.port;
        EXPECT_TRUE(device.isClosed());
        EXPECT_EQ(device.getHost(), L"");
        EXPECT_EQ(device.getPort(), 0);
    }
}

TEST(DeviceTimeout, MinusOneRemovesItAndZeroIsKept) {
    Device device(L"localhost", -1, nullptr);
    EXPECT_EQ(device.getTimeout(), -1);
    EXPECT_FALSE(device.setTimeout(-1));
    EXPECT_EQ(device.getTimeout(), -1);
    EXPECT_TRUE(device.setTimeout(0));
    EXPECT_EQ(device.getTimeout(), 0);
    EXPECT_TRUE(device.setTimeout(30));
    EXPECT_EQ(device.getTimeout(), 30);

    const auto t = Device::convertMillisecs(2500);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tv_sec, 2);
    EXPECT_EQ(t->tv_usec, 500000);
    EXPECT_FALSE(Device::convertMillisecs(-1).has_value());
    EXPECT_FALSE(Device::convertSeconds(-1).has_value());
}

TEST(DeviceClosed, OperationsFailWithTheClosedTexts) {
    Device device(L"localhost", -1, nullptr);
    unsigned char byte = 0;
    CoreException e = thrownBy([&] { device.send(&byte, 1); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_SEND);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Connection closed."));
    e = thrownBy([&] { device.receive(&byte, 1); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Connection closed."));
    e = thrownBy([&] { device.accept(); });
    EXPECT_EQ(e.code(), ERROR_LINK_FAILURE);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: There is no connection available listening."));
    device.close();  // closing a device that never opened does nothing
    device.close();
}

TEST(DeviceTcp, ConnectionRefused) {
    peer::Bound notListening(false);  // holds the port so nobody else listens on it
    auto device = tcpDevice(notListening.port());
    device->setTimeout(5);
    const CoreException e = thrownBy([&] { device->connect(); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 12111 Error message: Connection refused"));
    EXPECT_TRUE(device->isClosed());
}

TEST(DeviceTcp, UnknownHostIsAResolveFailure) {
    Device device(L"no-such-host.invalid", -5100, nullptr);
    const CoreException e = thrownBy([&] { device.connect(); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Details: Error code: -2 Error message: "));
}

TEST(DeviceTcp, ConnectThatCannotCompleteTimesOut) {
    // A listener whose accept queue is full drops further connection
    // requests, so a new connect cannot complete.
    peer::Bound full(true, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(full.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    auto device = tcpDevice(full.port());
    device->setTimeoutMillisecs(300);
    const CoreException e = thrownBy([&] { device->connect(); });
    for (int fd : fillers) ::close(fd);
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 110 Error message: Timeout"));
}

TEST(DeviceTcp, PeerThatClosesMidReceiveIsAReset) {
    peer::Bound server(true);
    std::thread peerThread([&] {
        const int fd = server.accept();
        const unsigned char half[5] = {1, 2, 3, 4, 5};
        peer::sendAll(fd, half, sizeof half);
        ::close(fd);
    });
    auto device = tcpDevice(server.port());
    device->connect();
    unsigned char buffer[10];
    const CoreException e = thrownBy([&] { device->receive(buffer, sizeof buffer); });
    peerThread.join();
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 12104 Error message: " + widen(std::strerror(ECONNRESET))));
    EXPECT_FALSE(device->isClosed());  // the caller decides whether to close
}

TEST(DeviceTcp, SilentPeerGivesAReceiveTimeoutAndTheLinkStaysUsable) {
    peer::Bound server(true);
    int accepted = -1;
    std::thread acceptor([&] { accepted = server.accept(); });
    auto device = tcpDevice(server.port());
    device->connect();
    acceptor.join();
    device->setTimeoutMillisecs(200);
    unsigned char buffer[4];
    const CoreException e = thrownBy([&] { device->receive(buffer, sizeof buffer); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 110 Error message: Timeout"));

    const unsigned char late[4] = {9, 8, 7, 6};
    ASSERT_TRUE(peer::sendAll(accepted, late, sizeof late));
    device->receive(buffer, sizeof buffer);
    EXPECT_EQ(std::memcmp(buffer, late, 4), 0);
    ::close(accepted);
}

TEST(DeviceTcp, ReceiveOfZeroBytesReturnsAtOnce) {
    peer::Bound server(true);
    auto device = tcpDevice(server.port());
    device->connect();
    device->receive(nullptr, 0);  // nobody sends, yet it returns
}

TEST(DeviceTcp, SendToAPeerThatStopsReadingTimesOut) {
    peer::Bound server(true);
    int accepted = -1;
    std::thread acceptor([&] { accepted = server.accept(); });
    auto device = tcpDevice(server.port());
    device->connect();
    acceptor.join();
    peer::setSmallBuffers(accepted);
    device->setTimeoutMillisecs(200);
    const std::vector<unsigned char> big(64 << 20, 0x5A);
    const CoreException e = thrownBy([&] { device->send(big.data(), big.size()); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_SEND);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 110 Error message: Timeout"));
    ::close(accepted);
}

TEST(DeviceTcp, SendToAClosedPeerFailsWithoutSignal) {
    peer::Bound server(true);
    std::thread acceptor([&] { ::close(server.accept()); });
    auto device = tcpDevice(server.port());
    device->connect();
    acceptor.join();
    const std::vector<unsigned char> data(1 << 20, 1);
    // The first sends may still be buffered; keep sending until the reset shows.
    const CoreException e = thrownBy([&] {
        for (int i = 0; i < 1000; ++i) device->send(data.data(), data.size());
    });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_SEND);
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Details: Error code: 12"));
}

TEST(DeviceTcp, ListeningOnABoundPortFails) {
    peer::Bound taken(true);
    auto device = tcpDevice(taken.port());
    const CoreException e = thrownBy([&] { device->listen(5); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_LISTEN);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 12098 Error message: " + widen(std::strerror(EADDRINUSE))));
    EXPECT_TRUE(device->isClosed());
}

TEST(DeviceTcp, ListenerAcceptsAndTimesOut) {
    Device listener(L"127.0.0.1", 0, nullptr);  // port 0: the system chooses
    listener.listen(5);
    listener.listen(5);  // already open: nothing
    const int port = listener.getLocalPort();
    ASSERT_GT(port, 0);

    listener.setTimeoutMillisecs(100);
    EXPECT_EQ(listener.accept(), nullptr);  // nobody came: null, no exception

    const int client = peer::connectTo(port);
    ASSERT_GE(client, 0);
    listener.setTimeout(5);
    Device session(listener.accept());
    ASSERT_FALSE(session.isClosed());
    EXPECT_EQ(session.getHost(), L"127.0.0.1");
    EXPECT_GT(session.getPort(), 0);

    const unsigned char hello[3] = {'H', 'S', 0};
    ASSERT_TRUE(peer::sendAll(client, hello, 3));
    unsigned char got[3];
    session.receive(got, 3);
    EXPECT_EQ(std::memcmp(got, hello, 3), 0);
    session.send(hello, 3);
    ASSERT_TRUE(peer::recvAll(client, got, 3));
    ::close(client);

    listener.close();
    EXPECT_THROW(listener.accept(), CoreException);  // closed: no longer listening
}

TEST(DeviceTcp, LargeBuffersTravelInManyPartialTransfers) {
    peer::Bound server(true);
    const std::vector<unsigned char> sent = peer::pattern(24 << 20);
    std::vector<unsigned char> echoed(sent.size());
    std::thread echo([&] {
        const int fd = server.accept();
        peer::setSmallBuffers(fd);
        std::vector<unsigned char> got(sent.size());
        // Reads in small pieces, then sends everything back.
        peer::recvAll(fd, got.data(), got.size());
        peer::sendAll(fd, got.data(), got.size());
        ::close(fd);
    });
    auto device = tcpDevice(server.port());
    device->setTimeout(60);
    device->connect();
    device->send(sent.data(), sent.size());
    device->receive(echoed.data(), echoed.size());
    echo.join();
    EXPECT_TRUE(sent == echoed);
}

// Under a deadline a receive takes what has arrived, piece by piece: small
// reads through the read-ahead, large ones straight into place, the bytes
// whole and in order.
TEST(DeviceDeadline, ReceivesArriveWholeInPieces) {
    peer::Bound server(true);
    const std::vector<unsigned char> sent = peer::pattern(3 << 20);
    std::thread feed([&] {
        const int fd = server.accept();
        peer::setSmallBuffers(fd);
        peer::sendAll(fd, sent.data(), sent.size());
        ::close(fd);
    });
    auto device = tcpDevice(server.port());
    device->connect();
    device->setDeadline(Device::Clock::now() + std::chrono::seconds(60));
    std::vector<unsigned char> got(sent.size());
    const size_t pieces[] = {14, 1, 1000, 70000, sent.size() - 14 - 1 - 1000 - 70000};
    size_t at = 0;
    for (size_t n : pieces) {
        device->receive(got.data() + at, n);
        at += n;
    }
    feed.join();
    EXPECT_TRUE(sent == got);
}

// A peer that sends a byte now and then keeps each wait short, but the
// deadline bounds the whole receive: it fails with the time-out while the
// peer would still be sending for a long while.
TEST(DeviceDeadline, ATricklingPeerRunsIntoTheDeadline) {
    peer::Bound server(true);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const int fd = server.accept();
        const unsigned char byte = 0x5A;
        for (int i = 0; i < 600 && !done && peer::sendAll(fd, &byte, 1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(fd);
    });
    auto device = tcpDevice(server.port());
    device->setTimeout(10);  // each wait alone would never run out
    device->connect();
    device->setDeadline(Device::Clock::now() + std::chrono::milliseconds(500));
    std::vector<unsigned char> got(600);
    CoreException e = thrownBy([&] { device->receive(got.data(), got.size()); });
    done = true;
    trickle.join();
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Error code: 110"));
}

// A device cut off from another thread: the receive waiting on it (no
// time-out, a silent peer) ends with "connection closed", so does every
// later call, the peer sees the link end, and close() still frees it. Both
// transports of a network link.
TEST(DeviceCutOff, EndsAWaitingReceiveOnEitherTransport) {
    for (const bool library : {false, true}) {
        SCOPED_TRACE(library ? "libvarnconnect" : "plain socket");
        peer::Bound server(true);
        int accepted = -1;
        std::thread acceptor([&] { accepted = server.accept(); });
        Device device(L"127.0.0.1", library ? server.port() : -server.port(), nullptr);
        device.connect();
        acceptor.join();
        ASSERT_GE(accepted, 0);
        std::thread waiter([&] {
            unsigned char buffer[4];
            const CoreException e = thrownBy([&] { device.receive(buffer, sizeof buffer); });
            EXPECT_EQ(e.code(), ERROR_CONNECTION_CLOSED);
            EXPECT_EQ(e.wwhat(), L"<COMMUNICATION LINK ERROR> Connection closed.");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely waiting by now
        device.cutOff();
        waiter.join();
        const unsigned char byte = 1;
        EXPECT_EQ(thrownBy([&] { device.send(&byte, 1); }).code(), ERROR_CONNECTION_CLOSED);
        unsigned char end = 0;
        EXPECT_EQ(::recv(accepted, &end, 1, 0), 0);  // the peer reads the end of the link
        device.close();
        EXPECT_TRUE(device.isClosed());
        ::close(accepted);
    }
}
