// libzbusshm on its own: both ends of a channel in this process (threads) or
// in a forked child (for a peer that dies, or belongs to another user).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Leftovers.h"
#include "Layout.h"
#include "zbusshm.h"

namespace {

using pantu_test::leftovers;

// A job number no other test (or test run) is using at the same time.
uint32_t freshJob() {
    static uint32_t n = 0;
    // Each process gets its own block of 100 numbers keyed on pid % 100000, counted up by the
    // static n. For example, pid 12345 on its first call gives 900000000 + 1234500 + 1 =
    // 901234501. The largest result, 900000000 + 9999900 + 99, stays below 2^32.
    return 900000000u + static_cast<uint32_t>(::getpid() % 100000) * 100 + ++n;
}

struct Pair {
    ZBUSshm* server = nullptr;
    ZBUSshm* client = nullptr;
    // Closes the client before the server, and skips either end that is null. A test that closes
    // an end itself sets that pointer to null so it is not closed twice.
    ~Pair() {
        if (client) SharedMemory_Close(client);
        if (server) SharedMemory_Close(server);
    }
};

// Offers, attaches and accepts: a connected pair within this process.
void connectPair(Pair& p, uint32_t ringBytes = 0, const char* name = "CHAN", uint32_t* jobOut = nullptr) {
    const uint32_t job = freshJob();
    if (jobOut) *jobOut = job;
    ASSERT_EQ(ZBUSshm_Offer(&p.server, job, name, ringBytes), ZBUSSHM_OK) << ZBUSshm_ErrorText(p.server);
    int16_t accepted = -1;
    // Accept waits until a client connects, so it runs on its own thread while this thread
    // attaches and connects. The -1 passes no descriptor to watch; the library stops waiting after
    // 10000.
    std::thread acceptor([&] { accepted = ZBUSshm_Accept(p.server, -1, 10000); });
    // A null name reaches the offer unchanged and makes the client attach with
    // SharedMemory_Initialize instead of the named form.
    if (name)
        ASSERT_EQ(SharedMemory_InitializeWithName(&p.client, job, name), ZBUSSHM_OK);
    else
        ASSERT_EQ(SharedMemory_Initialize(&p.client, job), ZBUSSHM_OK);
    int32_t result = -1;
    const int16_t connected = SharedMemory_Connect(p.client, 0, 5, &result);
    // The join comes before the checks, so both statuses are final when they are compared.
    acceptor.join();
    ASSERT_EQ(connected, ZBUSSHM_OK) << ZBUSshm_ErrorText(p.client);
    ASSERT_EQ(accepted, ZBUSSHM_OK) << ZBUSshm_ErrorText(p.server);
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    // For example, seed 1 gives i=1 → 132>>3 = 16 and i=2 → 263>>3 = 32. Only the low 8 bits are
    // kept.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return v;
}

// Reads exactly n bytes, whatever pieces the library delivers; the status of
// the first failure otherwise.
int16_t readAll(ZBUSshm* h, unsigned char* out, size_t n) {
    while (n > 0) {
        uint32_t count = static_cast<uint32_t>(n);
        const int16_t status = SharedMemory_Read(h, out, &count, nullptr);
        if (status != ZBUSSHM_OK) return status;
        // A read that moves nothing, or claims more than was asked, counts as failure (-1). This
        // keeps the loop from spinning forever or stepping past the end of out.
        if (count == 0 || count > n) return -1;
        out += count;
        n -= count;
    }
    return ZBUSSHM_OK;
}

// The server's own mapping of the segment (both ends map the same bytes).
zbusshm::SegmentHeader* mappedSegment(uint32_t job) {
    std::ifstream maps("/proc/self/maps");
    const std::string key = "/zbusshm." + std::to_string(job) + ".";
    for (std::string line; std::getline(maps, line);)
        if (line.find(key) != std::string::npos) return reinterpret_cast<zbusshm::SegmentHeader*>(std::stoull(line, nullptr, 16));
    return nullptr;
}

}  // namespace

TEST(Channel, BytesTravelBothWaysInOrderThroughRingsSmallerThanTheMessages) {
    Pair p;
    // A 64 KiB ring carries a 3 MiB message one way and a 1 MiB + 17 byte message back. A write
    // that is larger than the ring can only finish while the other side drains it, hence the
    // server thread.
    connectPair(p, 64u << 10);
    const std::vector<unsigned char> up = pattern(3u << 20, 1), down = pattern((1u << 20) + 17, 2);
    std::vector<unsigned char> gotUp(up.size()), gotDown(down.size());
    int16_t serverStatus = -1;
    std::thread server([&] {
        serverStatus = readAll(p.server, gotUp.data(), gotUp.size());
        // The server answers only after it has read the whole upward message, so the two
        // directions never run at once in this test.
        if (serverStatus == ZBUSSHM_OK) serverStatus = SharedMemory_Write(p.server, down.data(), down.size(), nullptr);
    });
    EXPECT_EQ(SharedMemory_Write(p.client, up.data(), up.size(), nullptr), ZBUSSHM_OK);
    EXPECT_EQ(readAll(p.client, gotDown.data(), gotDown.size()), ZBUSSHM_OK);
    server.join();
    EXPECT_EQ(serverStatus, ZBUSSHM_OK);
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
}

TEST(Channel, AReadDeliversWhatIsThereUpToTheCountAsked) {
    Pair p;
    connectPair(p, 0, nullptr);
    const unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(SharedMemory_Write(p.client, ten, sizeof ten, nullptr), ZBUSSHM_OK);
    unsigned char buffer[100];
    uint32_t count = 4;
    // Ten bytes are waiting but only 4 are asked for: exactly 4 come back.
    ASSERT_EQ(SharedMemory_Read(p.server, buffer, &count, nullptr), ZBUSSHM_OK);
    EXPECT_EQ(count, 4u);
    count = 100;
    // The second read asks for 100 but gets the remaining 6 without waiting for more.
    ASSERT_EQ(SharedMemory_Read(p.server, buffer + 4, &count, nullptr), ZBUSSHM_OK);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::memcmp(buffer, ten, 10), 0);
}

TEST(Channel, ClosingEndsThePeersWaitsAfterItHasReadWhatWasSent) {
    Pair p;
    connectPair(p);
    const unsigned char three[3] = {7, 8, 9};
    ASSERT_EQ(SharedMemory_Write(p.client, three, 3, nullptr), ZBUSSHM_OK);
    SharedMemory_Close(p.client);
    // Nulled so that Pair's destructor does not close the client a second time.
    p.client = nullptr;
    unsigned char buffer[8];
    EXPECT_EQ(readAll(p.server, buffer, 3), ZBUSSHM_OK);
    EXPECT_EQ(buffer[2], 9);
    uint32_t count = 8;
    // Bytes written before the close are still delivered; only after they are used up do reads,
    // and then writes, report ECLOSED.
    EXPECT_EQ(SharedMemory_Read(p.server, buffer, &count, nullptr), ZBUSSHM_ECLOSED);
    EXPECT_EQ(SharedMemory_Write(p.server, three, 3, nullptr), ZBUSSHM_ECLOSED);
}

TEST(Channel, ShutdownWakesABlockedReaderAndTimeOutsBoundWaits) {
    Pair p;
    connectPair(p);
    ASSERT_EQ(ZBUSshm_SetTimeout(p.server, 50), ZBUSSHM_OK);
    unsigned char buffer[8];
    uint32_t count = 8;
    // With a timeout of 50 set, a read on an empty ring ends with ETIMEDOUT instead of blocking.
    EXPECT_EQ(SharedMemory_Read(p.server, buffer, &count, nullptr), ZBUSSHM_ETIMEDOUT);
    // -1 sets the wait back to unbounded, so only the shutdown below can end the reader's call.
    ASSERT_EQ(ZBUSshm_SetTimeout(p.server, -1), ZBUSSHM_OK);
    int16_t blocked = -1;
    std::thread reader([&] {
        uint32_t n = 8;
        blocked = SharedMemory_Read(p.server, buffer, &n, nullptr);
    });
    // This gives the reader thread time to start blocking before the shutdown. It is not a
    // guarantee that it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ZBUSshm_Shutdown(p.server);
    reader.join();
    EXPECT_EQ(blocked, ZBUSSHM_ECLOSED);
    count = 8;
    // A shutdown on the server end is also seen by the client, as ECLOSED.
    EXPECT_EQ(SharedMemory_Read(p.client, buffer, &count, nullptr), ZBUSSHM_ECLOSED);
}

// A peer that writes garbage positions into the shared ring gets a clear
// status; nothing is copied from outside the data areas.
TEST(Channel, ImpossibleRingPositionsAreReportedNotFollowed) {
    struct Case {
        const char* name;
        int ring;
        bool head;
        uint64_t delta;  // added to the current position
    };
    // Adding ~0ull wraps to subtracting 1, so "head behind the reader" moves head back one byte.
    // "tail far behind" moves tail back by 2^21 + 1 bytes. Head cases damage the ring the server
    // reads from; tail cases damage the ring the server writes into.
    const Case cases[] = {
        {"head a byte past the ring", zbusshm::kClientToServer, true, (1u << 20) + 1},
        {"head far beyond", zbusshm::kClientToServer, true, 1ull << 62},
        {"head behind the reader", zbusshm::kClientToServer, true, ~0ull},
        {"tail ahead of the writer", zbusshm::kServerToClient, false, 1},
        {"tail far behind", zbusshm::kServerToClient, false, ~0ull - (1u << 21)},
    };
    for (const Case& c : cases) {
        Pair p;
        uint32_t job = 0;
        connectPair(p, 0, "CHAN", &job);
        zbusshm::SegmentHeader* segment = mappedSegment(job);
        ASSERT_NE(segment, nullptr) << c.name;
        zbusshm::RingControl& ring = segment->rings[c.ring];
        uint64_t& word = c.head ? ring.head : ring.tail;
        // The load and the store are separate steps. Neither end has a call in progress at this
        // point, so nothing else changes the word in between.
        __atomic_store_n(&word, __atomic_load_n(&word, __ATOMIC_SEQ_CST) + c.delta, __ATOMIC_SEQ_CST);
        std::vector<unsigned char> buffer(1u << 20);
        if (c.head) {
            uint32_t count = static_cast<uint32_t>(buffer.size());
            EXPECT_EQ(SharedMemory_Read(p.server, buffer.data(), &count, nullptr), ZBUSSHM_ECORRUPT) << c.name;
            // A refused read reports no bytes at all, not a partial amount.
            EXPECT_EQ(count, 0u) << c.name;
        } else {
            EXPECT_EQ(SharedMemory_Write(p.server, buffer.data(), 10, nullptr), ZBUSSHM_ECORRUPT) << c.name;
        }
        // Besides the status, the error text must contain "impossible".
        EXPECT_NE(std::string(ZBUSshm_ErrorText(p.server)).find("impossible"), std::string::npos) << c.name;
    }
}

TEST(Channel, TheSegmentIsPrivateNamedAtRandomAndGoneFromDevShmAtOnce) {
    const uint32_t job = freshJob();
    ZBUSshm* first = nullptr;
    ZBUSshm* second = nullptr;
    ASSERT_EQ(ZBUSshm_Offer(&first, job, "ONE", 0), ZBUSSHM_OK);
    ASSERT_EQ(ZBUSshm_Offer(&second, job, "TWO", 0), ZBUSSHM_OK);
    // Both segments are open, yet leftovers() must already report nothing.
    EXPECT_TRUE(leftovers().empty());
    // The offered segments are open here, unlinked: name, mode and random part
    // show through /proc.
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            const std::string fd = std::string("/proc/self/fd/") + e->d_name;
            char target[256] = {};
            // readlink does not add a terminator. The zeroed buffer and the size - 1 limit keep
            // target terminated.
            if (::readlink(fd.c_str(), target, sizeof target - 1) <= 0) continue;
            const std::string t = target;
            // find(...) != 0 keeps only targets that begin with this job's prefix.
            if (t.find("/dev/shm/zbusshm." + std::to_string(job) + ".") != 0) continue;
            struct stat st{};
            // stat on the /proc fd link follows it to the open segment itself, whose permission
            // bits are checked next.
            ASSERT_EQ(::stat(fd.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << t;
            // The kernel appends "(deleted)" to the link target of a file that has been unlinked.
            EXPECT_NE(t.find("(deleted)"), std::string::npos) << t;
            names.push_back(t);
        }
        ::closedir(d);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    const std::string prefix = "/dev/shm/zbusshm." + std::to_string(job) + ".";
    // The 16 characters after the prefix must all be lowercase hex digits.
    EXPECT_EQ(names[0].substr(prefix.size(), 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    SharedMemory_Close(first);
    SharedMemory_Close(second);
}

TEST(Channel, WrongJobsNamesAndDeclinedOrLapsedOffersAreRefused) {
    // A non-null dummy value, so the check that a refused call sets h to nullptr actually proves
    // something.
    ZBUSshm* h = reinterpret_cast<ZBUSshm*>(1);
    // The last name has 65 characters.
    for (const char* bad : {"", "a/b", "with space", "0123456789012345678901234567890123456789012345678901234567890123X"}) {
        EXPECT_EQ(SharedMemory_InitializeWithName(&h, 1, bad), ZBUSSHM_EARGUMENT) << bad;
        EXPECT_EQ(h, nullptr);
    }
    const uint32_t job = freshJob();
    ZBUSshm* server = nullptr;
    ASSERT_EQ(ZBUSshm_Offer(&server, job, "CHAN", 0), ZBUSSHM_OK);
    int32_t result = 0;
    // A wrong job, a wrong name, and no name: each is refused, in both the return value and
    // *result.
    for (const auto& [otherJob, name] : {std::pair<uint32_t, const char*>{job + 1, "CHAN"}, {job, "OTHER"}, {job, nullptr}}) {
        ZBUSshm* client = nullptr;
        ASSERT_EQ(name ? SharedMemory_InitializeWithName(&client, otherJob, name) : SharedMemory_Initialize(&client, otherJob), 0);
        EXPECT_EQ(SharedMemory_Connect(client, 0, 1, &result), ZBUSSHM_EREFUSED);
        EXPECT_EQ(result, ZBUSSHM_EREFUSED);
        SharedMemory_Close(client);
    }
    // The client spoke on its network link instead: declined at once.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    // A byte is already waiting on the descriptor handed to Accept, so it declines at once rather
    // than waiting out its 10000.
    EXPECT_EQ(ZBUSshm_Accept(server, pipeFds[0], 10000), ZBUSSHM_EDECLINED);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ZBUSshm* late = nullptr;
    ASSERT_EQ(SharedMemory_InitializeWithName(&late, job, "CHAN"), 0);
    // Once an offer has been declined, a client that attaches to it later is refused.
    EXPECT_EQ(SharedMemory_Connect(late, 0, 1, &result), ZBUSSHM_EREFUSED);
    SharedMemory_Close(late);
    SharedMemory_Close(server);

    ASSERT_EQ(ZBUSshm_Offer(&server, job, "CHAN", 0), ZBUSSHM_OK);
    // With no client, Accept gives up after 20 and reports ETIMEDOUT; closing then leaves nothing
    // behind.
    EXPECT_EQ(ZBUSshm_Accept(server, -1, 20), ZBUSSHM_ETIMEDOUT);
    SharedMemory_Close(server);
    EXPECT_TRUE(leftovers().empty());
}

// The peer process ends in the middle of a message: the waiting side learns
// it from the link, without hanging, and nothing stays in /dev/shm.
TEST(Channel, APeerThatDiesMidMessageGivesPeerGone) {
    for (const bool serverDies : {true, false}) {
        const uint32_t job = freshJob();
        int ready[2];
        // The pipe orders the two processes: the side that offers writes "r" only after the offer
        // exists, and the attaching side reads it before it attaches.
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ZBUSshm* h = nullptr;
            if (serverDies) {
                // _exit skips the parent's exit handlers in the forked child. The codes 2 and 3
                // make an early failure distinguishable from the SIGKILL.
                if (ZBUSshm_Offer(&h, job, "DIE", 0) != 0) ::_exit(2);
                if (::write(ready[1], "r", 1) != 1 || ZBUSshm_Accept(h, -1, 10000) != 0) ::_exit(3);
            } else {
                char r;
                if (::read(ready[0], &r, 1) != 1 || SharedMemory_InitializeWithName(&h, job, "DIE") != 0) ::_exit(2);
                int32_t result;
                if (SharedMemory_Connect(h, 0, 5, &result) != 0) ::_exit(3);
            }
            const unsigned char half[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            // The child writes 10 of the 20 bytes the parent waits for, then kills itself.
            SharedMemory_Write(h, half, sizeof half, nullptr);
            ::raise(SIGKILL);
        }
        ZBUSshm* h = nullptr;
        if (serverDies) {
            char r;
            ASSERT_EQ(::read(ready[0], &r, 1), 1);
            ASSERT_EQ(SharedMemory_InitializeWithName(&h, job, "DIE"), 0);
            int32_t result;
            ASSERT_EQ(SharedMemory_Connect(h, 0, 5, &result), 0) << ZBUSshm_ErrorText(h);
        } else {
            ASSERT_EQ(ZBUSshm_Offer(&h, job, "DIE", 0), 0);
            ASSERT_EQ(::write(ready[1], "r", 1), 1);
            ASSERT_EQ(ZBUSshm_Accept(h, -1, 10000), 0) << ZBUSshm_ErrorText(h);
        }
        unsigned char message[20];
        // The first 10 bytes arrive, then the wait for the rest ends with EPEERGONE. message[9] ==
        // 10 confirms the delivered part.
        EXPECT_EQ(readAll(h, message, sizeof message), ZBUSSHM_EPEERGONE) << (serverDies ? "server" : "client");
        EXPECT_EQ(message[9], 10);
        int status = 0;
        ::waitpid(child, &status, 0);
        // This confirms the child ended by its own SIGKILL, not by one of its _exit codes.
        EXPECT_TRUE(WIFSIGNALED(status));
        SharedMemory_Close(h);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST(Channel, AProcessOfAnotherUserCannotAttach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const uint32_t job = freshJob();
    ZBUSshm* server = nullptr;
    ASSERT_EQ(ZBUSshm_Offer(&server, job, "MINE", 0), ZBUSSHM_OK);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid has to come first; once the uid is nobody's, the group can no longer be changed.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
        ZBUSshm* h = nullptr;
        if (SharedMemory_InitializeWithName(&h, job, "MINE") != 0) ::_exit(11);
        int32_t result = 0;
        ::_exit(SharedMemory_Connect(h, 0, 2, &result) == ZBUSSHM_EREFUSED ? 0 : 12);
    }
    // The stranger is turned away; the offer lapses unclaimed.
    EXPECT_EQ(ZBUSshm_Accept(server, -1, 1500), ZBUSSHM_ETIMEDOUT);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must have exited normally, not by a signal, before its code is checked.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    SharedMemory_Close(server);
}
