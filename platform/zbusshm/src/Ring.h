// Ring - this process's view of one direction of a channel: where its shared
// control block and data area are, the ring size (a private copy, checked
// once at attach), and this side's own position. The peer's position is read
// from shared memory on every step and checked against the ring size, so a
// peer that writes garbage there is noticed and never makes a copy leave the
// data area.
#ifndef ZBUSSHM_RING_H
#define ZBUSSHM_RING_H

#include <cstdint>

#include "Layout.h"

namespace zbusshm {

class Ring {
public:
    void attach(RingControl* control, unsigned char* data, uint32_t capacity);

    // Consumer: bytes ready to be read, or -1 when the shared head is not a
    // position the producer could have reached.
    int64_t readable() const;
    // Copies `n` bytes (n <= readable()) out, frees their room and wakes a
    // waiting producer.
    void take(unsigned char* out, uint32_t n);

    // Producer: free room, or -1 when the shared tail is impossible.
    int64_t writable() const;
    // Copies `n` bytes (n <= writable()) in, publishes them and wakes a
    // waiting consumer.
    void put(const unsigned char* in, uint32_t n);

    // Sleeps until data (consumer) or room (producer) may have arrived, the
    // ring is woken, or `timeoutMs` passes. False when the time ran out.
    bool sleepForData(int timeoutMs) { return sleep(&m_control->dataSeq, &m_control->consumerWaiting, true, timeoutMs); }
    bool sleepForRoom(int timeoutMs) { return sleep(&m_control->spaceSeq, &m_control->producerWaiting, false, timeoutMs); }

    // Wakes every waiter on either side (the channel is ending).
    void wakeAll();

private:
    bool sleep(uint32_t* seq, uint32_t* waiting, bool forData, int timeoutMs);

    RingControl* m_control = nullptr;
    unsigned char* m_data = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_position = 0;  // head for the producer, tail for the consumer
};

}  // namespace zbusshm

#endif
