// Layout of a channel's shared segment. Both processes map the same bytes;
// every value in it may have been written by the peer, so readers check
// what they take from it and keep their own copies of sizes and positions.
#ifndef ZBUSSHM_LAYOUT_H
#define ZBUSSHM_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace zbusshm {

constexpr uint32_t kMagic = 0x5355425A;  // "ZBUS" in memory order
constexpr uint32_t kLayoutVersion = 1;
constexpr size_t kHeaderBytes = 4096;
constexpr uint32_t kMinRingBytes = 64u << 10;
constexpr uint32_t kMaxRingBytes = 64u << 20;
constexpr uint32_t kDefaultRingBytes = 1u << 20;

// Sides, as indices of SegmentHeader::closed.
constexpr int kServerSide = 0;
constexpr int kClientSide = 1;
// Rings, as indices of SegmentHeader::rings.
constexpr int kClientToServer = 0;
constexpr int kServerToClient = 1;

// One direction. Producer and consumer fields sit on separate cache lines so
// the two processes do not fight over one line on every transfer.
struct RingControl {
    alignas(64) uint64_t head;  // bytes ever written (producer)
    alignas(64) uint64_t tail;  // bytes ever read (consumer)
    alignas(64) uint32_t dataSeq;  // futex word: bumped when data arrives for a waiting consumer
    uint32_t consumerWaiting;
    alignas(64) uint32_t spaceSeq;  // futex word: bumped when room frees for a waiting producer
    uint32_t producerWaiting;
};

struct SegmentHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ringBytes;
    uint32_t reserved;
    uint64_t segmentBytes;
    uint32_t closed[2];  // set by a side when it ends the channel
    RingControl rings[2];
};
static_assert(sizeof(SegmentHeader) <= kHeaderBytes);

// The first message on the rendezvous socket (server to client), sent with
// the segment's descriptor attached.
struct Hello {
    uint32_t magic;
    uint32_t version;
    uint32_t ringBytes;
    uint32_t reserved;
    uint64_t segmentBytes;
};

// The client's answer once it has mapped and checked the segment.
struct Ack {
    uint32_t magic;
    uint32_t status;
};

inline constexpr uint64_t segmentBytesFor(uint32_t ringBytes) { return kHeaderBytes + 2 * uint64_t(ringBytes); }

inline constexpr bool validRingBytes(uint32_t n) {
    return n >= kMinRingBytes && n <= kMaxRingBytes && (n & (n - 1)) == 0;
}

}  // namespace zbusshm

#endif
