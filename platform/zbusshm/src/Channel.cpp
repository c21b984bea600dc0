/*
 * Sets up and runs one end of a two-process byte channel over a shared memory segment. The server
 * side (offer, then accept) binds an abstract Unix seqpacket socket named from the effective user
 * id, job number and optional name, creates an unlinked segment, and passes its descriptor to a
 * client of the same user over that socket. The client side (connect) checks and maps the segment
 * and answers with an Ack. The accepted socket then stays open as the link, used only to notice a
 * peer that has ended. After that, read and write move bytes through the segment's two Rings; wait
 * spins briefly, then sleeps on the ring in slices while it watches the closed flags and the link,
 * and failures are kept as text under a mutex and returned as status codes.
 */
#include "Channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "zbusshm.h"

namespace zbusshm {

namespace {

// A wait polls the peer's liveness this often: a peer that died cannot wake us.
constexpr int kLivenessMs = 100;
// Round trips are short: look for the peer's answer for this long before
// sleeping in the kernel. The look-out yields the processor between looks
// rather than spinning on it: on a busy machine the peer is often waiting
// for this very core, and a pure spin would only delay the answer.
constexpr long long kLookOutNs = 10000;
// Used by connect when the caller passes zero; it becomes the send and receive timeout of the
// rendezvous socket.
constexpr uint32_t kDefaultConnectSeconds = 12;

long long nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic time, so a change of the wall clock never moves a deadline.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long nowMs() { return nowNs() / 1000000; }

// Milliseconds left until `deadline` (-1: none), for poll.
int leftMs(long long deadline) {
    // A negative deadline means no limit, which poll takes as -1.
    if (deadline < 0) return -1;
    const long long left = deadline - nowMs();
    // A deadline already passed gives 0, which poll treats as a look without waiting. Example:
    // deadline 5000 at now 4990 gives 10.
    return left <= 0 ? 0 : static_cast<int>(left);
}

uid_t peerUid(int fd, bool& known) {
    ucred cred{};
    socklen_t n = sizeof cred;
    // When the kernel cannot report credentials, known is false and the uid is the zero from
    // initialisation, so callers must test known as well as the uid.
    known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0;
    return cred.uid;
}

}  // namespace

// Each resource is released only if its sentinel shows it is held, so a half-built channel is torn
// down too; the segment descriptor is still open here only on a server that never finished accept.
Channel::~Channel() {
    closeListener();
    if (m_segmentFd >= 0) ::close(m_segmentFd);
    if (m_linkFd >= 0) ::close(m_linkFd);
    if (m_header) ::munmap(m_header, m_mappedBytes);
}

bool Channel::validName(const std::string& name) {
    // The 64-character cap keeps the rendezvous text, at most 94 characters with two ten-digit
    // numbers, inside its 128-byte buffer and the socket path.
    if (name.size() > 64) return false;
    // Refuses control characters, space, every byte above '~' (c is unsigned, so this includes all
    // non-ASCII bytes) and '/'.
    for (unsigned char c : name)
        if (c <= ' ' || c > '~' || c == '/') return false;
    return true;
}

const char* Channel::errorText() const {
    std::lock_guard<std::mutex> hold(m_errorLock);
    return m_error.c_str();
}

// Stores the text and passes the status through, so callers can write return fail(...).
int16_t Channel::fail(int16_t status, const std::string& text) {
    std::lock_guard<std::mutex> hold(m_errorLock);
    m_error = text;
    return status;
}

int16_t Channel::failSystem(const std::string& what, int32_t* extra) {
    // errno is taken at once, before building the message string can change it.
    const int e = errno;
    if (extra) *extra = e;
    return fail(ZBUSSHM_ESYSTEM, what + ": " + std::strerror(e));
}

// Abstract socket names vanish with the socket: a crashed server leaves
// nothing behind. The user id is part of the name so that servers of
// different users never meet on one name.
int Channel::rendezvousAddress(sockaddr_un& address) const {
    char text[128];
    // Example: euid 1000, job 7, name "db" gives "zbusshm.1000.7.db"; with no name,
    // "zbusshm.1000.7".
    int n = std::snprintf(text, sizeof text, "zbusshm.%u.%u%s%s", static_cast<unsigned>(::geteuid()), m_job,
                          m_name.empty() ? "" : ".", m_name.c_str());
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the memset, which places the socket in the Linux abstract
    // namespace; the text is copied without its terminating NUL.
    std::memcpy(address.sun_path + 1, text, static_cast<size_t>(n));
    // The length covers only the family, the leading zero byte and the text, because an abstract
    // name is exactly these bytes and trailing zeros would become part of it.
    return static_cast<int>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

// The segment holds the header page, then the client-to-server data area, then the
// server-to-client one. Each side reads the ring the other writes, so the server's input is the
// client's output.
void Channel::attachRings(bool server) {
    unsigned char* base = reinterpret_cast<unsigned char*>(m_header);
    unsigned char* toServer = base + kHeaderBytes;
    unsigned char* toClient = toServer + m_ringBytes;
    RingControl* rings = m_header->rings;
    if (server) {
        m_in.attach(&rings[kClientToServer], toServer, m_ringBytes);
        m_out.attach(&rings[kServerToClient], toClient, m_ringBytes);
    } else {
        m_in.attach(&rings[kServerToClient], toClient, m_ringBytes);
        m_out.attach(&rings[kClientToServer], toServer, m_ringBytes);
    }
}

void Channel::closeListener() {
    // Resetting to -1 lets accept, offer and the destructor all call this without closing twice.
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

// ---- server side ------------------------------------------------------------

int16_t Channel::createSegment(uint32_t ringBytes) {
    char name[64];
    int fd = -1;
    // Up to 8 random names are tried; O_EXCL turns a clash with an existing object into EEXIST,
    // which only moves on to the next name, while any other error ends the attempt.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return failSystem("getrandom");
        std::snprintf(name, sizeof name, "/zbusshm.%u.%016llx", m_job, static_cast<unsigned long long>(random));
        // Mode 0600 is what checkSegment requires on the client: no group or other permission
        // bits.
        fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return failSystem("shm_open");
    }
    if (fd < 0) return fail(ZBUSSHM_ESYSTEM, "no free segment name");
    // Only the server's mapping and descriptor keep the segment from now on;
    // the client receives the descriptor itself.
    ::shm_unlink(name);
    // Stored before the steps that can fail, so the destructor closes the descriptor on any later
    // failure.
    m_segmentFd = fd;
    m_ringBytes = ringBytes;
    // Example: the default 1 MiB rings give 4096 + 2 × 1048576 = 2101248 bytes.
    m_mappedBytes = segmentBytesFor(ringBytes);
    // A freshly extended shared memory object reads as zeros, so head, tail, the closed flags and
    // the futex words all start at zero.
    if (::ftruncate(fd, static_cast<off_t>(m_mappedBytes)) != 0) return failSystem("ftruncate");
    void* base = ::mmap(nullptr, m_mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return failSystem("mmap");
    // Only the server writes the identity fields; the client compares them with the Hello it
    // receives.
    m_header = static_cast<SegmentHeader*>(base);
    m_header->magic = kMagic;
    m_header->version = kLayoutVersion;
    m_header->ringBytes = ringBytes;
    m_header->segmentBytes = m_mappedBytes;
    attachRings(true);
    return ZBUSSHM_OK;
}

int16_t Channel::offer(uint32_t ringBytes) {
    // Set before any check, so connect on this handle is refused even when the offer fails.
    m_server = true;
    if (ringBytes == 0) ringBytes = kDefaultRingBytes;
    if (!validRingBytes(ringBytes)) return fail(ZBUSSHM_EARGUMENT, "ring size must be a power of two from 64 KiB to 64 MiB");
    // Non-blocking, so accept4 after a poll returns an error instead of hanging if the pending
    // connection has gone.
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) return failSystem("socket");
    sockaddr_un address;
    const int length = rendezvousAddress(address);
    // bind fails when a server of this user already holds the same job and name, and that failure
    // is reported as the rendezvous error.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0 ||
        ::listen(m_listenFd, 4) != 0) {
        const int16_t status = failSystem("rendezvous for job " + std::to_string(m_job));
        closeListener();
        return status;
    }
    // The segment is created only once the name is held, so a second server fails before it makes
    // one.
    const int16_t status = createSegment(ringBytes);
    if (status != ZBUSSHM_OK) closeListener();
    return status;
}

// Sends the segment to a client of our own user and waits for its word that
// it has mapped and checked it.
int16_t Channel::handOver(int client, long long deadline) {
    // The Hello repeats the sizes so the client can check the descriptor before mapping it.
    Hello hello{kMagic, kLayoutVersion, m_ringBytes, 0, m_mappedBytes};
    iovec iov{&hello, sizeof hello};
    // Room for exactly one descriptor, aligned as a control message header needs.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The segment descriptor travels as SCM_RIGHTS; the client receives its own descriptor to the
    // same memory.
    std::memcpy(CMSG_DATA(c), &m_segmentFd, sizeof(int));
    // MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE.
    if (::sendmsg(client, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) return failSystem("sendmsg");
    for (;;) {
        pollfd p{client, POLLIN, 0};
        // Waits for the Ack within accept's deadline; with no deadline it waits without limit.
        const int ready = ::poll(&p, 1, leftMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail(ZBUSSHM_ETIMEDOUT, "the client did not confirm the channel");
        Ack ack{};
        // MSG_DONTWAIT because poll has already reported input or a hang-up; a client that closed
        // yields 0 bytes and so a refusal.
        if (::recv(client, &ack, sizeof ack, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof ack) || ack.magic != kMagic ||
            ack.status != 0)
            return fail(ZBUSSHM_EREFUSED, "the client could not use the channel");
        return ZBUSSHM_OK;
    }
}

// Waits for a client on the rendezvous socket or any event on watchFd, up to timeoutMs (negative
// for no limit). Clients of another user and clients whose hand-over fails are closed and the wait
// goes on. Whatever the outcome, the listener and the server's segment descriptor are closed
// afterwards, so one offer allows at most one accept.
int16_t Channel::accept(int watchFd, int timeoutMs) {
    if (m_listenFd < 0) return fail(ZBUSSHM_EARGUMENT, "no channel is being offered");
    // Example: timeoutMs 500 at monotonic 1000 ms gives deadline 1500.
    const long long deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    int16_t status = ZBUSSHM_ETIMEDOUT;
    for (;;) {
        // poll ignores an entry with a negative descriptor, so a caller without a network link can
        // pass -1 as watchFd.
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, leftMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            status = failSystem("poll");
            break;
        }
        if (ready == 0) {
            status = fail(ZBUSSHM_ETIMEDOUT, "no client attached in time");
            break;
        }
        // The rendezvous first: a client that attaches closes its network
        // link afterwards, which must not count as declining.
        if (p[0].revents & POLLIN) {
            // If the client left between poll and here, accept4 fails on the non-blocking socket
            // and the loop polls again.
            const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            bool known = false;
            const uid_t uid = peerUid(client, known);
            if (!known || uid != ::geteuid() || handOver(client, deadline) != ZBUSSHM_OK) {
                ::close(client);  // not ours, or gone: keep waiting for the real client
                continue;
            }
            // The accepted socket becomes the link that peerGone watches.
            m_linkFd = client;
            status = ZBUSSHM_OK;
            break;
        }
        // Any event on watchFd, an error or hang-up as well as data, ends the wait as declined.
        if (p[1].revents != 0) {
            status = fail(ZBUSSHM_EDECLINED, "the client went on over its network link");
            break;
        }
    }
    closeListener();
    ::close(m_segmentFd);
    // From here the segment exists only in the two processes' mappings and disappears once both
    // unmap it.
    m_segmentFd = -1;
    return status;
}

// ---- client side ------------------------------------------------------------

int16_t Channel::checkSegment(int fd, const Hello& hello) {
    // Checking the Hello first ensures the size given to mmap is a valid layout: rings of a power
    // of two from 64 KiB to 64 MiB plus the header.
    if (hello.magic != kMagic || hello.version != kLayoutVersion || !validRingBytes(hello.ringBytes) ||
        hello.segmentBytes != segmentBytesFor(hello.ringBytes))
        return fail(ZBUSSHM_EREFUSED, "the server offered a segment of an unknown layout");
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failSystem("fstat");
    // The descriptor must be a regular object owned by this user, with no group or other bits, and
    // exactly the announced size, so the mapping lies wholly inside the object.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        static_cast<uint64_t>(st.st_size) != hello.segmentBytes)
        return fail(ZBUSSHM_EREFUSED, "the offered segment is not private to this user or has the wrong size");
    void* base = ::mmap(nullptr, hello.segmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return failSystem("mmap");
    // Stored before the header check, so on refusal connect's cleanup unmaps it.
    m_header = static_cast<SegmentHeader*>(base);
    m_mappedBytes = hello.segmentBytes;
    m_ringBytes = hello.ringBytes;
    // The header inside the segment must also agree with the Hello.
    if (m_header->magic != kMagic || m_header->version != kLayoutVersion || m_header->ringBytes != m_ringBytes ||
        m_header->segmentBytes != m_mappedBytes)
        return fail(ZBUSSHM_EREFUSED, "the segment does not match the server's description");
    attachRings(false);
    return ZBUSSHM_OK;
}

// Runs the client half of the hand-over: connect to the rendezvous name, check the server's user,
// receive the Hello with its descriptor, check and map the segment, then send the Ack. Any failure
// closes the socket and undoes the mapping, and m_linkFd stays -1, so connect may be called again.
int16_t Channel::connect(uint32_t timeoutSeconds) {
    // Refused on a handle that already has a link or has offered.
    if (m_linkFd >= 0 || m_server) return fail(ZBUSSHM_EARGUMENT, "the channel is already in use");
    if (timeoutSeconds == 0) timeoutSeconds = kDefaultConnectSeconds;
    // A blocking socket; the receive and send timeouts set below bound each blocking step.
    const int link = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (link < 0) return failSystem("socket");
    sockaddr_un address;
    const int length = rendezvousAddress(address);
    timeval tv{static_cast<time_t>(timeoutSeconds), 0};
    ::setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(link, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Any connect failure, such as nothing listening on the name, is reported as no offer for the
    // job.
    if (::connect(link, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
        ::close(link);
        return fail(ZBUSSHM_EREFUSED, "no channel is offered for job " + std::to_string(m_job));
    }
    bool known = false;
    if (peerUid(link, known) != ::geteuid() || !known) {
        ::close(link);
        return fail(ZBUSSHM_EREFUSED, "the channel is offered by another user");
    }
    Hello hello{};
    iovec iov{&hello, sizeof hello};
    // Room for four descriptors: extra ones are received and closed below, and more than fit set
    // MSG_CTRUNC, which is refused.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec at once. When the receive timeout
    // passes, got is -1 and the check below refuses.
    const ssize_t got = ::recvmsg(link, &message, MSG_CMSG_CLOEXEC);
    // Every descriptor that came along is ours to close; only a single one
    // with a complete hello is used.
    int fd = -1, extraFds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Number of descriptors in this control message. Example: a cmsg_len of CMSG_LEN(8) holds
        // two 4-byte ints.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int one;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            // The first descriptor is kept; each further one is closed and counted, and any count
            // makes the hand-over fail.
            if (fd < 0) fd = one; else { ::close(one); ++extraFds; }
        }
    }
    int16_t status = ZBUSSHM_OK;
    // A short or timed-out receive, no descriptor, extra descriptors or a truncated control area
    // all refuse.
    if (got != static_cast<ssize_t>(sizeof hello) || fd < 0 || extraFds != 0 || (message.msg_flags & MSG_CTRUNC))
        status = fail(ZBUSSHM_EREFUSED, "the server did not hand over a channel");
    else
        status = checkSegment(fd, hello);
    // The mapping keeps the segment alive, so the received descriptor is closed whether or not the
    // check passed.
    if (fd >= 0) ::close(fd);
    // Status 0 with the magic is what handOver requires.
    const Ack ack{kMagic, 0};
    if (status == ZBUSSHM_OK && ::send(link, &ack, sizeof ack, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ack))
        status = failSystem("send");
    if (status != ZBUSSHM_OK) {
        if (m_header) ::munmap(m_header, m_mappedBytes);
        m_header = nullptr;
        ::close(link);
        return status;
    }
    // The socket stays open as the link; the server never writes on it again.
    m_linkFd = link;
    return ZBUSSHM_OK;
}

// ---- traffic ----------------------------------------------------------------

bool Channel::peerClosed() const {
    // Reads the other side's flag: the server reads the client's, the client the server's. The
    // acquire load pairs with the release store in shutdown.
    return __atomic_load_n(&m_header->closed[m_server ? kClientSide : kServerSide], __ATOMIC_ACQUIRE) != 0;
}

// The peer never writes on the link after the hand-over: anything readable
// there is its end of file.
bool Channel::peerGone() const {
    pollfd p{m_linkFd, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a look only. POLLRDHUP reports the peer's end of the stream, and
    // any event, POLLERR or POLLHUP included, counts as gone.
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Returns OK once the ring has data (forData) or room. First a look-out of batches of 8 checks,
// each followed by sched_yield, until 10 µs have passed; then futex sleeps of at most 100 ms, with
// this side's shutdown, the peer's closed flag, the timeout and, after a slice that ran out, the
// link checked between them.
int16_t Channel::wait(Ring& ring, bool forData) {
    auto ready = [&] { return forData ? ring.readable() != 0 : ring.writable() != 0; };
    const long long lookOutUntil = nowNs() + kLookOutNs;
    do {
        for (int i = 0; i < 8; ++i) {
            if (ready()) return ZBUSSHM_OK;
            ::sched_yield();
        }
    } while (nowNs() < lookOutUntil);
    // Read once per wait, so a change by setTimeout applies from the next wait; -1 waits without
    // limit.
    const int timeout = m_timeoutMs.load();
    const long long deadline = timeout < 0 ? -1 : nowMs() + timeout;
    for (;;) {
        if (ready()) return ZBUSSHM_OK;
        if (m_shut.load()) return fail(ZBUSSHM_ECLOSED, "the channel was closed");
        if (peerClosed()) return fail(ZBUSSHM_ECLOSED, "the peer closed the channel");
        const int left = leftMs(deadline);
        if (left == 0) return fail(ZBUSSHM_ETIMEDOUT, "timed out");
        // Example: 250 ms left sleeps 100, 100, then 50 ms; with no deadline every slice is 100
        // ms.
        const int slice = left < 0 || left > kLivenessMs ? kLivenessMs : left;
        const bool woken = forData ? ring.sleepForData(slice) : ring.sleepForRoom(slice);
        // The link is probed only after a slice ran out with nothing ready, so a peer that ended
        // without setting its closed flag is noticed within about one slice.
        if (!woken && !ready() && peerGone()) return fail(ZBUSSHM_EPEERGONE, "the peer process has ended");
    }
}

// Returns whatever is ready, up to *count, and waits only when the ring is empty, so a successful
// read of a nonzero count takes at least one byte but may take fewer than asked.
int16_t Channel::read(unsigned char* buffer, uint32_t* count, int32_t* extra) {
    (void)extra;
    // Cleared first so every failure reports zero bytes taken.
    const uint32_t wanted = *count;
    *count = 0;
    if (!m_header || m_linkFd < 0) return fail(ZBUSSHM_EARGUMENT, "the channel is not connected");
    if (m_shut.load()) return fail(ZBUSSHM_ECLOSED, "the channel was closed");
    if (wanted == 0) return ZBUSSHM_OK;
    // The peer's closed flag is not checked here, and wait tests readiness before it, so bytes
    // already in the ring are still delivered after the peer closes; ECLOSED comes once the ring
    // is empty.
    int64_t ready = m_in.readable();
    if (ready == 0) {
        const int16_t status = wait(m_in, true);
        if (status != ZBUSSHM_OK) return status;
        ready = m_in.readable();
    }
    // -1 from readable means the shared head lies outside the ring.
    if (ready < 0) return fail(ZBUSSHM_ECORRUPT, "the peer's ring position is impossible");
    // Example: 300 bytes ready and 100 wanted takes 100; 50 ready takes 50.
    const uint32_t n = static_cast<uint64_t>(ready) < wanted ? static_cast<uint32_t>(ready) : wanted;
    m_in.take(buffer, n);
    *count = n;
    return ZBUSSHM_OK;
}

// Returns only when all count bytes are in the ring, putting as much as fits each round and
// waiting for room between rounds. On a failure the bytes already put stay in the ring.
int16_t Channel::write(const unsigned char* buffer, uint64_t count, int32_t* extra) {
    (void)extra;
    if (!m_header || m_linkFd < 0) return fail(ZBUSSHM_EARGUMENT, "the channel is not connected");
    while (count > 0) {
        // Checked each round, so a write blocked on a full ring ends when either side closes.
        if (m_shut.load()) return fail(ZBUSSHM_ECLOSED, "the channel was closed");
        if (peerClosed()) return fail(ZBUSSHM_ECLOSED, "the peer closed the channel");
        const int64_t room = m_out.writable();
        if (room < 0) return fail(ZBUSSHM_ECORRUPT, "the peer's ring position is impossible");
        if (room == 0) {
            const int16_t status = wait(m_out, false);
            if (status != ZBUSSHM_OK) return status;
            continue;
        }
        // Example: 1000 bytes left with 600 free puts 600, then waits for room and puts the other
        // 400.
        const uint32_t n = static_cast<uint64_t>(room) < count ? static_cast<uint32_t>(room) : static_cast<uint32_t>(count);
        m_out.put(buffer, n);
        buffer += n;
        count -= n;
    }
    return ZBUSSHM_OK;
}

void Channel::shutdown() {
    // Set first, so a wait on this side that is woken sees it.
    m_shut.store(true);
    // A handle that was never mapped has no shared flag to set and no waiters to wake.
    if (!m_header) return;
    // The release store pairs with the acquire load in the peer's peerClosed.
    __atomic_store_n(&m_header->closed[m_server ? kServerSide : kClientSide], 1, __ATOMIC_RELEASE);
    // Both words of both rings are bumped and woken, so sleepers here and in the peer recheck at
    // once instead of at the end of their slice.
    m_in.wakeAll();
    m_out.wakeAll();
}

}  // namespace zbusshm
