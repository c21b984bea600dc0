// VARNconnection - one link (a connected socket, plain or TLS) or one
// listener. The public header only names the type; this is its definition.
#ifndef VARNCONNECT_LINK_H
#define VARNCONNECT_LINK_H

#include <openssl/ssl.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "ConfigFile.h"
#include "Failure.h"

struct VARNconnection {
    int fd = -1;
    bool listener = false;
    int level = VARNCONNECT_LEVEL_NONE;
    SSL_CTX* ctx = nullptr;  // TLS only; a listener's context is shared with its links
    SSL* ssl = nullptr;      // TLS links only
    bool verifyHost = false;  // listener: nothing; link: checked during the handshake
    ~VARNconnection();

    // The failure record of the last call on this handle. Another thread
    // may ask for it while a call runs, so it is only touched under its lock.
    // Nearly every call succeeds after one that succeeded: the empty record
    // then stays as it is, without the lock and without a copy.
    void record(varnconnect::Failure&& failure) {
        if (!failure.failed() && !holdsFailure.load(std::memory_order_acquire)) return;
        keep(std::move(failure));
    }
    void record(const varnconnect::Failure& failure) { record(varnconnect::Failure(failure)); }
    varnconnect::Failure lastFailure() const;

    // Plain TCP part.
    varnconnect::Failure connectTcp(const char* host, const char* port, const timeval* timeout);
    varnconnect::Failure listenTcp(const char* host, const char* port, int backlog);
    // Waits for a peer; returns its descriptor in *peerFd.
    varnconnect::Failure acceptTcp(int* peerFd, std::string& peerHost, int& peerPort,
                                   const timeval* timeout);

    // TLS on top of a connected descriptor. `host` is checked against the
    // server certificate when verifyHost is set (client side only).
    varnconnect::Failure startTls(bool server, const std::string& host, const timeval* timeout);

    varnconnect::Failure sendAll(const unsigned char* data, size_t length, const timeval* timeout);
    // Fills `data` from the read-ahead buffer first, then from the socket:
    // short reads go through the buffer (one recv serves a header, its body
    // and whatever follows), reads of a buffer's size or more go straight
    // into `data`.
    varnconnect::Failure receiveAll(unsigned char* data, size_t length, const timeval* timeout);
    void shutdown();

    // Size of the read-ahead buffer.
    static constexpr size_t kReadAhead = 64 * 1024;

private:
    // Moves buffered bytes into `data`; returns how many.
    size_t takeBuffered(unsigned char* data, size_t length);
    // Reads at least one byte into the (empty) read-ahead buffer.
    varnconnect::Failure fillReadAhead(const timeval* timeout);
    // The wait before a TLS link's read when the last read left nothing
    // behind: in a request/reply exchange the reply is then still on its
    // way, and a read would only come back empty before the wait. (A plain
    // link waits in the read itself, see fillPlain.)
    bool shouldWaitFirst() const;
    // fillReadAhead of a plain link.
    varnconnect::Failure fillPlain(const timeval* timeout);
    // Readies the descriptor for a recv that blocks for at most `timeout`
    // (null: no limit); false when this read must not block.
    bool blockingReceive(const timeval* timeout);

    mutable std::mutex lastLock;
    varnconnect::Failure last;
    // Whether `last` holds a failure; an empty record is read and kept
    // without the lock.
    std::atomic<bool> holdsFailure{false};
    void keep(varnconnect::Failure&& failure);
    std::unique_ptr<unsigned char[]> readAhead;
    size_t readStart = 0;
    size_t readEnd = 0;
    bool drained = false;  // the last read took all the socket had
    // The descriptor is in blocking mode, `receiveLimit` its receive
    // time-out; every read and write but fillPlain's wait passes MSG_DONTWAIT.
    bool blockingFd = false;
    timeval receiveLimit{0, 0};
};

namespace varnconnect {

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT): 1 ready, 0 timed
// out, -1 failed (errno). A null time-out waits without limit.
int waitReady(int fd, short events, const timeval* timeout);

}  // namespace varnconnect

#endif
