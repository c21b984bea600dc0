/*
 * Moves bytes through a single-producer, single-consumer ring in shared memory and lets either
 * side sleep on a futex until the other makes progress. Positions are running byte counts: the
 * producer publishes head after copying in, the consumer publishes tail after copying out, and
 * each then wakes the other only if it has flagged itself waiting. A sleeper reads the sequence
 * word, sets its flag and rechecks before waiting, so a wake in between makes the wait return at
 * once.
 */
#include "Ring.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zbusshm {

namespace {

// The words live in memory shared between processes: no FUTEX_PRIVATE_FLAG.
long futexWait(uint32_t* word, uint32_t expected, int timeoutMs) {
    // Example: 1500 ms becomes 1 s and 500000000 ns; a negative timeout passes no timespec and
    // waits without limit.
    timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeoutMs < 0 ? nullptr : &ts, nullptr, 0);
}

void futexWake(uint32_t* word, int count) { ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }

// Positions and waiting flags are all stored and loaded sequentially
// consistent: "publish a position, then look for a sleeper" and "set waiting,
// then look at the position" must not be reordered, so that one side always
// sees the other and no wake-up is lost.
template <typename T>
T load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void wakeIfWaiting(uint32_t* seq, uint32_t* waiting) {
    // Only a flagged sleeper costs a system call; bumping seq also makes a sleeper that read seq
    // but has not yet slept return at once.
    if (__atomic_load_n(waiting, __ATOMIC_SEQ_CST) != 0) {
        __atomic_add_fetch(seq, 1, __ATOMIC_SEQ_CST);
        futexWake(seq, 1);
    }
}

}  // namespace

void Ring::attach(RingControl* control, unsigned char* data, uint32_t capacity) {
    m_control = control;
    m_data = data;
    m_capacity = capacity;
    // Starts at zero, matching the zeroed shared head and tail of a new segment.
    m_position = 0;
}

int64_t Ring::readable() const {
    const uint64_t ready = load(&m_control->head) - m_position;
    // Unsigned difference: a head behind this position wraps to a huge value and also gives -1.
    return ready > m_capacity ? -1 : static_cast<int64_t>(ready);
}

int64_t Ring::writable() const {
    const uint64_t used = m_position - load(&m_control->tail);
    return used > m_capacity ? -1 : static_cast<int64_t>(m_capacity - used);
}

void Ring::take(unsigned char* out, uint32_t n) {
    // Capacity is a power of two, so the mask gives the offset. Example: capacity 65536, position
    // 65500, n 100 copies 36 bytes at the end, then 64 from the start.
    const uint64_t at = m_position & (m_capacity - 1);
    const uint64_t first = n < m_capacity - at ? n : m_capacity - at;
    std::memcpy(out, m_data + at, first);
    std::memcpy(out + first, m_data, n - first);
    m_position += n;
    __atomic_store_n(&m_control->tail, m_position, __ATOMIC_SEQ_CST);
    wakeIfWaiting(&m_control->spaceSeq, &m_control->producerWaiting);
}

void Ring::put(const unsigned char* in, uint32_t n) {
    const uint64_t at = m_position & (m_capacity - 1);
    const uint64_t first = n < m_capacity - at ? n : m_capacity - at;
    std::memcpy(m_data + at, in, first);
    std::memcpy(m_data, in + first, n - first);
    m_position += n;
    __atomic_store_n(&m_control->head, m_position, __ATOMIC_SEQ_CST);
    wakeIfWaiting(&m_control->dataSeq, &m_control->consumerWaiting);
}

bool Ring::sleep(uint32_t* seq, uint32_t* waiting, bool forData, int timeoutMs) {
    const uint32_t seen = __atomic_load_n(seq, __ATOMIC_SEQ_CST);
    __atomic_store_n(waiting, 1, __ATOMIC_SEQ_CST);
    const bool ready = forData ? readable() != 0 : writable() != 0;
    long r = 0;
    if (!ready) r = futexWait(seq, seen, timeoutMs);
    __atomic_store_n(waiting, 0, __ATOMIC_SEQ_CST);
    // True unless the futex wait timed out; a wake, a seq already changed or a skipped wait all
    // count as woken.
    return !(r != 0 && errno == ETIMEDOUT);
}

void Ring::wakeAll() {
    __atomic_add_fetch(&m_control->dataSeq, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&m_control->spaceSeq, 1, __ATOMIC_SEQ_CST);
    futexWake(&m_control->dataSeq, INT_MAX);
    futexWake(&m_control->spaceSeq, INT_MAX);
}

}  // namespace zbusshm
