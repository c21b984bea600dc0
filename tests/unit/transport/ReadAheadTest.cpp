// Receiving through the read-ahead buffer of both network transports (plain
// TcpSocket on a negative port, libvarnconnect at level none on a positive
// one): a scripted loopback peer cuts messages into segments in the ways a
// buffer could lose, repeat or reorder bytes, and the device must hand out
// exactly the bytes sent, in order, with the usual statuses and texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Peer.h"
#include "transport/Device.h"

using namespace pantu;
using ::testing::EndsWith;
using Bytes = std::vector<unsigned char>;

namespace {

CoreException thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException thrown";
    return CoreException();
}

std::wstring widen(const char* text) {
    std::wstring out;
    for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// A message as the protocol frames it: a 14-byte header whose first four
// bytes are the body length (little-endian), then the body.
Bytes message(size_t bodyLength, unsigned seed) {
    Bytes m = peer::pattern(14 + bodyLength, seed);
    for (int i = 0; i < 4; ++i) m[i] = static_cast<unsigned char>(bodyLength >> (8 * i));
    return m;
}

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct Transport {
    const char* name;
    int portSign;               // -1: TcpSocket, +1: libvarnconnect at level none
    const wchar_t* timeoutText;  // the text a receive time-out ends with
};

const Transport kTransports[] = {
    {"TcpSocket", -1, L"; Details: Error code: 110 Error message: Timeout"},
    {"SecureSocketNone", 1, L"; Details: Error code: 110 Error message: <SSL Error> Communication timed out"},
};

// A device connected to a scripted peer; the peer's descriptor is blocking.
class ReadAhead : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        int accepted = -1;
        std::thread acceptor([&] { accepted = m_server.accept(); });
        m_device = std::make_unique<Device>(L"127.0.0.1", GetParam().portSign * m_server.port(), nullptr);
        m_device->setTimeout(10);
        m_device->connect();
        acceptor.join();
        m_peer = accepted;
        const int on = 1;
        ::setsockopt(m_peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    void TearDown() override { closePeer(); }

    void closePeer() {
        if (m_peer >= 0) ::close(m_peer);
        m_peer = -1;
    }
    // One send: on loopback with TCP_NODELAY one segment, read by one recv.
    void sendSegment(const Bytes& bytes) { ASSERT_TRUE(peer::sendAll(m_peer, bytes.data(), bytes.size())); }

    // Receives one message the way the protocol layer does: header, then body.
    Bytes receiveMessage() {
        Bytes m(14);
        m_device->receive(m.data(), 14);
        const size_t length = m[0] | (m[1] << 8) | (m[2] << 16) | (static_cast<size_t>(m[3]) << 24);
        m.resize(14 + length);
        if (length > 0) m_device->receive(m.data() + 14, length);
        return m;
    }

    CoreException receiveFailure(size_t length) {
        Bytes sink(length);
        return thrownBy([&] { m_device->receive(sink.data(), length); });
    }

    std::wstring resetText() const {
        const std::wstring prefix = GetParam().portSign > 0 ? L"<SSL Error> " : L"";
        return L"; Details: Error code: 12104 Error message: " + prefix + widen(std::strerror(ECONNRESET));
    }

    peer::Bound m_server{true};
    std::unique_ptr<Device> m_device;
    int m_peer = -1;
};

TEST_P(ReadAhead, MessagesSharingOrSplittingSegmentsArriveWholeAndInOrder) {
    const Bytes small = message(29, 1);
    const Bytes empty = message(0, 2);
    const Bytes large = message(300 * 1024, 3);  // beyond the buffer: its tail is read straight in
    const Bytes next = message(40, 4);

    sendSegment(small);  // header and body in one segment
    EXPECT_EQ(receiveMessage(), small);

    sendSegment(joined(joined(small, empty), next));  // three messages in one segment
    EXPECT_EQ(receiveMessage(), small);
    EXPECT_EQ(receiveMessage(), empty);
    EXPECT_EQ(receiveMessage(), next);

    std::thread slow([&] {  // one message in byte-sized segments
        for (unsigned char b : next) {
            peer::sendAll(m_peer, &b, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(receiveMessage(), next);
    slow.join();

    std::thread bulk([&] { peer::sendAll(m_peer, joined(large, small).data(), large.size() + small.size()); });
    EXPECT_EQ(receiveMessage(), large);
    EXPECT_EQ(receiveMessage(), small);
    bulk.join();
}

TEST_P(ReadAhead, TimeOutMidMessageKeepsWhatArrivedForTheRepeatedReceive) {
    const Bytes m = message(50, 5);
    const Bytes after = message(8, 6);
    sendSegment(Bytes(m.begin(), m.begin() + 30));  // the header and 16 of 50 body bytes
    Bytes header(14);
    m_device->receive(header.data(), 14);
    m_device->setTimeoutMillisecs(200);
    EXPECT_THAT(receiveFailure(50).wwhat(), EndsWith(GetParam().timeoutText));

    // The rest and the next message arrive late: nothing is lost or repeated.
    sendSegment(joined(Bytes(m.begin() + 30, m.end()), after));
    m_device->setTimeout(10);
    Bytes body(50);
    m_device->receive(body.data(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), m.begin() + 14));
    EXPECT_EQ(receiveMessage(), after);
}

TEST_P(ReadAhead, PeerClosingAfterAPartialMessageIsAReset) {
    const Bytes whole = message(20, 7);
    const Bytes cut = message(100, 8);
    sendSegment(joined(whole, Bytes(cut.begin(), cut.begin() + 40)));
    closePeer();
    EXPECT_EQ(receiveMessage(), whole);  // what came before the close is served first
    Bytes header(14);
    m_device->receive(header.data(), 14);
    const CoreException e = receiveFailure(100);
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), EndsWith(resetText()));
    EXPECT_THAT(receiveFailure(1).wwhat(), EndsWith(resetText()));  // and stays one
}

INSTANTIATE_TEST_SUITE_P(BothNetworkTransports, ReadAhead, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
