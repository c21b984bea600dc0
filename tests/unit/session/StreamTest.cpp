// InStream and OutStream against a scripted peer: what the client sends, and
// how it takes replies, chunks, server requests and broken messages.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "FakeHost.h"
#include "ScriptedPeer.h"
#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/LogFileStream.h"

using namespace pantu;
using scripted::Bytes;
using scripted::failureOf;
using scripted::header;
using scripted::Peer;

// ---- the largest single allocation, to see what a lying length costs --------
// Counted by replacing the global allocation functions; the address
// sanitizer brings its own, so under it the bound is not measured (the
// failure path and the absence of leaks still are).

#if defined(__SANITIZE_ADDRESS__)
#define PANTU_COUNT_ALLOCATIONS 0
#else
#define PANTU_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<size_t> g_largestAllocation{0};
// Bytes held by live allocations, and the most they reached since reset.
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakLiveBytes{0};
}  // namespace

#if PANTU_COUNT_ALLOCATIONS
namespace {
void noteAllocation(size_t n) {
    size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}
void* allocate(size_t n) {
    noteAllocation(n);
    if (void* p = std::malloc(n ? n : 1)) {
        int64_t live = g_liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
        int64_t peak = g_peakLiveBytes.load(std::memory_order_relaxed);
        while (live > peak && !g_peakLiveBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
        return p;
    }
    throw std::bad_alloc();
}
void release(void* p) {
    if (p == nullptr) return;
    g_liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
#endif

namespace {

Bytes pattern(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

Bytes body(const BufferReader* wire, size_t n) { return Bytes(wire->getDataBuffer(), wire->getDataBuffer() + n); }

std::string textOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(OutStream, SendsHeaderAndBodyAndStartsANewBody) {
    Peer p;
    p.out->wire->writeMessageType(reinterpret_cast<const unsigned char*>("TC"));
    p.out->send(5);
    EXPECT_EQ(p.read(14), header(0, 5, 0, 'T', 'C'));

    p.out->wire->writeMessageType(reinterpret_cast<const unsigned char*>("HS"));
    const unsigned char version[2] = {0x43, 0x00};
    p.out->wire->setRawBytes(version, 2);
    p.out->send(7);
    EXPECT_EQ(p.read(16), (Bytes{0x02, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 'H', 'S', 0x43, 0x00}));
    EXPECT_EQ(p.out->wire->dataSize(), 0);  // reset after the send
}

TEST(InStream, ReplyOfLengthZeroEmptiesTheBody) {
    Peer p;
    p.write({header(3, 5, 0, 0, 0), {0x03, 0x04, 0x01}});  // one integer element
    size_t size = 99;
    EXPECT_FALSE(p.in->readMessageInternal(5, -1, InStream::s_SEND_DATA, &size));
    EXPECT_EQ(size, 3u);

    p.write(header(0, 7, 0, 0, 0));
    EXPECT_FALSE(p.in->readMessageInternal(7, -1, InStream::s_SEND_DATA, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(p.in->lastDataSize(), 0u);
    EXPECT_TRUE(p.in->wire->isEnd());  // nothing of the last body is left to read
}

TEST(InStream, ChunksAreJoinedInOrderAndEachHeaderIsTraced) {
    Peer p;
    const std::string log = std::string(PANTU_BINARY_DIR) + "/temp-session-chunks.log";
    std::remove(log.c_str());
    p.connection->setLogStream(std::wstring(log.begin(), log.end()));

    const Bytes a = pattern(1000, 1), b = pattern(1000, 2), c = pattern(5, 3);
    p.write({header(1000, 7, 0x80000000u, 0, 0), a, header(1000, 7, 0x80000000u, 0, 0), b, header(5, 7, 0, 0, 0), c});
    size_t size = 0;
    EXPECT_FALSE(p.in->readMessageInternal(7, -1, InStream::s_SEND_DATA, &size));
    ASSERT_EQ(size, 2005u);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(body(p.in->wire, size), joined);

    // A single reply after it goes straight into the same reader.
    p.write({header(2, 9, 0, 0, 0), {0x02, 0x01}});
    EXPECT_FALSE(p.in->readMessageInternal(9, -1, InStream::s_SEND_DATA, &size));
    EXPECT_EQ(body(p.in->wire, size), (Bytes{0x02, 0x01}));

    p.connection->getLogger()->closeLogFile();
    EXPECT_EQ(occurrences(textOf(log), "Header:"), 4u);
    std::remove(log.c_str());
}

TEST(InStream, AnOddCountThatIsNotTheReplyClosesTheConnection) {
    Peer p;
    p.write({header(0, 9, 0, 0, 0), header(0, 7, 0, 0, 0)});
    CoreException e = failureOf([&] { p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr); });
    EXPECT_EQ(e.code(), ERROR_MESSAGE_SEQ);
    EXPECT_NE(e.wwhat().find(L"Invalid Message Sequence Number: expected: 7 got: 9"), std::wstring::npos);
    EXPECT_TRUE(p.connection->isClosed());
    // Every later read fails at once, even with the right reply waiting.
    EXPECT_EQ(failureOf([&] { p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr); }).code(),
              ERROR_SERVER_DISCONNECT);
}

TEST(InStream, ACountZeroDisconnectTypeIsASequenceError) {
    Peer p;
    p.write(header(0, 0, 0, 'D', 'C'));
    CoreException e = failureOf([&] { p.in->readMessageSysio(7, 0); });
    EXPECT_EQ(e.code(), ERROR_MESSAGE_SEQ);
    EXPECT_NE(e.wwhat().find(L"Invalid Message Sequence Number: expected: 7 got: 0"), std::wstring::npos);
    EXPECT_TRUE(p.connection->isClosed());
}

// A request the server sends while a reply is awaited is served by the
// waiting thread's gateway: its answer goes back with the request's count and
// the wait goes on. A ping needs no host object, so a client without a host
// callback answers it the same way and keeps its connection.
TEST(InStream, AServerRequestWhileAReplyIsAwaitedIsServed) {
    struct Case {
        const char* name;
        Bytes request;
        bool sysio;
        bool withHost;
        int answerCount;
        std::pair<char, char> answerType;
    };
    const Bytes ping = header(0, 0, 0, 'Y', 'Q');
    Bytes even = header(20, 8, 0, 'Y', 'U');
    even.resize(even.size() + 20, 0x01);  // twenty undefined elements: no class, so an EXCEPTION answer
    const Case cases[] = {
        {"even count during an SQL reply", even, false, true, 8, {'Y', '5'}},
        {"ping during a native call", ping, true, true, 0, {'Y', 'Q'}},
        {"ping without a host callback", ping, true, false, 0, {'Y', 'Q'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<fakehost::Installed> host(c.withHost ? new fakehost::Installed() : nullptr);
        Peer p;
        p.write({c.request, header(0, 7, 0, 0x00, 0xCA)});
        auto wait = [&] {
            if (c.sysio) {
                p.in->readMessageSysio(7, 0);
            } else {
                p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr);
            }
        };
        wait();
        Bytes answer = p.read(14);
        EXPECT_EQ(answer[4], c.answerCount);
        EXPECT_EQ(answer[12], c.answerType.first);
        EXPECT_EQ(answer[13], c.answerType.second);
        EXPECT_FALSE(p.connection->isClosed());
    }
}

TEST(InStream, GatewayReadWantsAReplyWhenItWaitsForOne) {
    Peer p;
    p.write({header(0, 8, 0, 'Y', 'Q'), header(0, 5, 0, 0, 0)});
    EXPECT_EQ(failureOf([&] { p.in->readMessageGateway(3); }).code(), ERROR_MESSAGE_INVALID);
    EXPECT_EQ(p.in->readMessageGateway(5), 0);  // the request was consumed, the stream is in step
}

TEST(InStream, SysioStatusIsTheAllowedOneOrTheServersText) {
    Peer p;
    p.write(header(0, 7, 0, 0x64, 0xCA));
    EXPECT_EQ(p.in->readMessageSysio(7, 100), 100);

    p.write({header(6, 9, 0, 0x01, 0xCA), {0x06, 0x01, 'b', 'o', 'o', 'm'}});
    CoreException e = failureOf([&] { p.in->readMessageSysio(9, 100); });
    EXPECT_EQ(e.code(), ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"boom");
    EXPECT_FALSE(p.connection->isClosed());  // the reply was read whole

    p.write(header(0, 11, 0, 0x00, 0xCA));
    EXPECT_EQ(p.in->readMessageSysio(11, 100), 0);
}

TEST(InStream, ReadOnAClosedConnectionIsADisconnect) {
    Peer p;
    p.write(header(0, 1, 0, 0, 0));
    p.connection->close();
    CoreException e = failureOf([&] { p.in->readMessageGateway(1); });
    EXPECT_EQ(e.code(), ERROR_SERVER_DISCONNECT);
    EXPECT_EQ(e.wwhat(), L"<COMMUNICATION LINK ERROR> Server disconnected");
}

TEST(InStream, APeerThatClosesMidMessageFailsTheReadAndClosesTheConnection) {
    Peer p;
    p.write({header(100, 7, 0, 0, 0), pattern(40, 0)});
    p.closePeer();
    EXPECT_EQ(failureOf([&] { p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr); }).code(),
              ERROR_FAILED_TO_RECEIVE);
    EXPECT_TRUE(p.connection->isClosed());
    EXPECT_EQ(failureOf([&] { p.in->readMessageSql(9, -1, InStream::s_SEND_DATA, 0, nullptr); }).code(),
              ERROR_SERVER_DISCONNECT);
}

// A length field the peer does not back with bytes must cost no more memory
// than the peer really sent (plus a bounded first piece).
TEST(InStream, AHugeLengthCostsOnlyWhatArrives) {
    struct Case {
        const char* name;
        Bytes head;
        size_t sent;
    };
    const Case cases[] = {
        {"one message of 2^31-1 bytes", header(0x7FFFFFFF, 7, 0, 0, 0), 5000},
        {"a chunk of 2^31-1 bytes", header(0x7FFFFFFF, 7, 0x80000000u, 0, 0), 5000},
        {"2^31-1 bytes, three megabytes of them sent", header(0x7FFFFFFF, 7, 0, 0, 0), 3u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        const Bytes payload = pattern(c.sent, 9);
        g_largestAllocation = 0;
        std::thread writer([&] {
            try {
                p.write(c.head);
                p.write(payload);
            } catch (const std::exception&) {
                // the reader gave up first
            }
            p.closePeer();
        });
        CoreException e = failureOf([&] { p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr); });
        size_t largest = g_largestAllocation;
        writer.join();
        EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
        if (PANTU_COUNT_ALLOCATIONS) {
            // The body buffer at most doubles past what arrived.
            EXPECT_LE(largest, 2 * std::max(c.sent, size_t(1) << 20) + 4096);
        }
        EXPECT_TRUE(p.connection->isClosed());
    }
}

// A reply cut into a million one-byte chunks (15 MB on the wire) must cost
// memory in proportion to its one-megabyte body, not to its chunk count.
TEST(InStream, AChunkBombCostsASmallMultipleOfItsBody) {
    constexpr size_t chunks = 1000000;
    Bytes wire;
    wire.reserve(chunks * 15);
    for (size_t i = 0; i < chunks; ++i) {
        const Bytes h = header(1, 7, i + 1 < chunks ? 0x80000000u : 0u, 0, 0);
        wire.insert(wire.end(), h.begin(), h.end());
        wire.push_back(static_cast<unsigned char>(i * 13));
    }
    Peer p;
    std::thread writer([&] {
        try {
            p.write(wire);
        } catch (const std::exception&) {
            // the reader gave up first; its failure is reported below
        }
    });
    const int64_t before = g_liveBytes.load();
    g_peakLiveBytes = before;
    size_t size = 0;
    EXPECT_FALSE(p.in->readMessageInternal(7, -1, InStream::s_SEND_DATA, &size));
    const int64_t growth = g_peakLiveBytes.load() - before;
    writer.join();
    ASSERT_EQ(size, chunks);
    const unsigned char* got = p.in->wire->getDataBuffer();
    size_t wrong = 0;
    for (size_t i = 0; i < chunks; ++i) wrong += got[i] != static_cast<unsigned char>(i * 13);
    EXPECT_EQ(wrong, 0u);
    if (PANTU_COUNT_ALLOCATIONS) {
        std::printf("chunk bomb: %zu chunks, peak growth %lld bytes\n", chunks, static_cast<long long>(growth));
        EXPECT_LE(growth, static_cast<int64_t>(4 * chunks));
    }
}

TEST(InStream, ANegativeLengthIsRefusedAndTheConnectionClosed) {
    Peer p;
    p.write(header(0x80000000u, 7, 0, 0, 0));
    EXPECT_EQ(failureOf([&] { p.in->readMessageSql(7, -1, InStream::s_SEND_DATA, 0, nullptr); }).code(),
              ERROR_MESSAGE_TOO_LARGE);
    EXPECT_TRUE(p.connection->isClosed());
}
