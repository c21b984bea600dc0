// Channel - one end of a shared-memory channel (the ZBUSshm handle): the
// mapped segment, this side's two rings, the rendezvous through which the
// client receives the segment, and the link socket that stays open between
// the two processes so that either notices when the other has died.
#ifndef ZBUSSHM_CHANNEL_H
#define ZBUSSHM_CHANNEL_H

#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Layout.h"
#include "Ring.h"

namespace zbusshm {

class Channel {
public:
    Channel(uint32_t job, std::string name) : m_job(job), m_name(std::move(name)) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // A channel name is 1 to 64 printable ASCII characters other than '/'
    // (or empty for none).
    static bool validName(const std::string& name);

    // Client side.
    int16_t connect(uint32_t timeoutSeconds);
    // Server side.
    int16_t offer(uint32_t ringBytes);
    int16_t accept(int watchFd, int timeoutMs);

    int16_t read(unsigned char* buffer, uint32_t* count, int32_t* extra);
    int16_t write(const unsigned char* buffer, uint64_t count, int32_t* extra);
    void setTimeout(int ms) { m_timeoutMs = ms; }
    // Marks this side closed and wakes every waiter, here and in the peer.
    void shutdown();

    // Valid until the next failure on this handle.
    const char* errorText() const;

private:
    int16_t fail(int16_t status, const std::string& text);
    int16_t failSystem(const std::string& what, int32_t* extra = nullptr);
    int16_t wait(Ring& ring, bool forData);
    bool peerGone() const;
    bool peerClosed() const;
    int16_t handOver(int client, long long deadlineMs);
    int16_t checkSegment(int fd, const Hello& hello);
    int16_t createSegment(uint32_t ringBytes);
    void attachRings(bool server);
    void closeListener();
    int rendezvousAddress(sockaddr_un& address) const;

    uint32_t m_job;
    std::string m_name;
    bool m_server = false;
    int m_listenFd = -1;
    int m_segmentFd = -1;
    int m_linkFd = -1;
    SegmentHeader* m_header = nullptr;
    uint64_t m_mappedBytes = 0;
    uint32_t m_ringBytes = 0;
    Ring m_in;
    Ring m_out;
    std::atomic<bool> m_shut{false};
    std::atomic<int> m_timeoutMs{-1};
    mutable std::mutex m_errorLock;  // a reading and a writing thread may both fail
    std::string m_error;
};

}  // namespace zbusshm

#endif
