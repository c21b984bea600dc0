// Shared memory against loopback TCP, both through the library's sockets
// (SharedMemorySocket over <build>/bin/libzbusshm.so, TcpSocket), each
// against a peer in a forked process, as a server would be:
//   - round trip of a 64-byte request and its 64-byte answer;
//   - a 64 MB message and a one-byte acknowledgement.
// The ratios shared memory / TCP of the same run are printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "Peer.h"
#include "common/RunFigures.h"
#include "transport/SharedMemorySocket.h"
#include "transport/TcpSocket.h"
#include "zbusshm.h"

using namespace pantu;

namespace {

// Exactly this size is echoed back in full by the peer; a message of any other size is answered
// with one byte.
constexpr size_t kSmall = 64;
// 64 MiB, the size of each message in the transfer benchmarks.
constexpr size_t kLarge = 64u << 20;
// Passed both to the peer's ZBUSshm_Offer and to the client's SharedMemorySocket, so the two sides
// use the same value.
constexpr uint32_t kJob = 4242;

// What the peer does with each message of `size` bytes: echo it, or
// acknowledge it with one byte.
struct PeerProcess {
    // A pid of -1 means no peer is running: it is left at -1 when the pipe cannot be made, and set
    // back to -1 when the child never signals readiness.
    pid_t pid = -1;
    int port = 0;
    ~PeerProcess() {
        // SIGKILL rather than waiting for the peer to stop on its own, since serve only returns
        // when a read or write fails.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

template <typename Read, typename Write>
void serve(size_t size, Read readAll, Write writeAll) {
    std::vector<unsigned char> buffer(size);
    while (readAll(buffer.data(), size)) {
        if (!writeAll(buffer.data(), size == kSmall ? size : 1)) break;
    }
}

bool shmReadAll(ZBUSshm* h, unsigned char* out, size_t n) {
    while (n > 0) {
        // Each call asks for at most 1 GiB so the length fits the uint32_t count; a 64 MiB message
        // is requested in one call. The loop then advances by whatever `count` holds after the
        // call.
        uint32_t count = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        if (SharedMemory_Read(h, out, &count, nullptr) != 0) return false;
        out += count;
        n -= count;
    }
    return true;
}

void startShmPeer(PeerProcess& p, const char* name, size_t size) {
    // The pipe lets the parent block until the child's offer exists, so the client's connect that
    // follows has something to reach.
    int ready[2];
    if (::pipe(ready) != 0) return;
    p.pid = ::fork();
    if (p.pid == 0) {
        ZBUSshm* h = nullptr;
        if (ZBUSshm_Offer(&h, kJob, name, 0) != 0) ::_exit(2);
        // Readiness is written before ZBUSshm_Accept blocks, because the accept can only complete
        // once the parent connects.
        if (::write(ready[1], "r", 1) != 1 || ZBUSshm_Accept(h, -1, 10000) != 0) ::_exit(3);
        serve(size, [&](unsigned char* b, size_t n) { return shmReadAll(h, b, n); },
              [&](const unsigned char* b, size_t n) { return SharedMemory_Write(h, b, n, nullptr) == 0; });
        ::_exit(0);
    }
    char r;
    // If the byte never arrives, the pid is dropped, so shmClient returns nullptr instead of
    // connecting.
    if (::read(ready[0], &r, 1) != 1) p.pid = -1;
    ::close(ready[0]);
    ::close(ready[1]);
}

void startTcpPeer(PeerProcess& p, size_t size) {
    // Bound and read for its port in the parent before the fork, so the child inherits the
    // listening socket and the client can connect without waiting for a signal.
    peer::Bound listener(true);
    p.port = listener.port();
    p.pid = ::fork();
    if (p.pid == 0) {
        const int fd = listener.accept();
        serve(size, [&](unsigned char* b, size_t n) { return peer::recvAll(fd, b, n); },
              [&](const unsigned char* b, size_t n) { return peer::sendAll(fd, b, n); });
        ::_exit(0);
    }
}

std::unique_ptr<Socket> shmClient(PeerProcess& p, const wchar_t* name, size_t size) {
    // Returns nullptr when the library cannot be loaded, before any peer is forked.
    if (!SharedMemorySocket::loadZBUSshm(L"" PANTU_BINARY_DIR)) return nullptr;
    char narrow[16];
    // Narrows the wide name for ZBUSshm_Offer; the names used here ("ECHO", "SINK") fit the
    // 16-byte buffer.
    std::snprintf(narrow, sizeof narrow, "%ls", name);
    startShmPeer(p, narrow, size);
    auto s = std::make_unique<SharedMemorySocket>(kJob, name, 0);
    if (p.pid <= 0 || s->connect(nullptr) != 0) return nullptr;
    return s;
}

std::unique_ptr<Socket> tcpClient(PeerProcess& p, size_t size) {
    startTcpPeer(p, size);
    auto s = std::make_unique<TcpSocket>(L"127.0.0.1", p.port, TcpSocket::s_NO_SOCKET);
    if (p.pid <= 0 || s->connect(nullptr) != 0) return nullptr;
    return s;
}

void roundTrips(benchmark::State& state, Socket& s) {
    std::vector<unsigned char> request = peer::pattern(kSmall), reply(kSmall);
    for (auto _ : state) {
        // The first failed send or receive marks the benchmark as failed and ends it.
        if (s.send(request.data(), kSmall, nullptr) != 0 || s.receive(reply.data(), kSmall, nullptr) != 0)
            return state.SkipWithError("round trip failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void transfers(benchmark::State& state, Socket& s) {
    // Static, so the 64 MiB pattern is built once and reused by both transfer benchmarks.
    static const std::vector<unsigned char> message = peer::pattern(kLarge);
    unsigned char ack;
    for (auto _ : state) {
        if (s.send(message.data(), kLarge, nullptr) != 0 || s.receive(&ack, 1, nullptr) != 0)
            return state.SkipWithError("transfer failed");
    }
    // Sets the bytes_per_second counter that printRatios reads back.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

void BM_RoundTripTcp(benchmark::State& state) {
    PeerProcess p;
    auto s = tcpClient(p, kSmall);
    if (!s) return state.SkipWithError("no TCP peer");
    roundTrips(state, *s);
}

void BM_RoundTripSharedMemory(benchmark::State& state) {
    PeerProcess p;
    auto s = shmClient(p, L"ECHO", kSmall);
    if (!s) return state.SkipWithError("no shared-memory peer");
    roundTrips(state, *s);
}

void BM_Transfer64MBTcp(benchmark::State& state) {
    PeerProcess p;
    auto s = tcpClient(p, kLarge);
    if (!s) return state.SkipWithError("no TCP peer");
    transfers(state, *s);
}

void BM_Transfer64MBSharedMemory(benchmark::State& state) {
    PeerProcess p;
    auto s = shmClient(p, L"SINK", kLarge);
    if (!s) return state.SkipWithError("no shared-memory peer");
    transfers(state, *s);
}

// Real time is measured because the peer's work runs in another process, outside this thread's CPU
// time.
BENCHMARK(BM_RoundTripTcp)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripSharedMemory)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Transfer64MBTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Transfer64MBSharedMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void printRatios(const pantu_bench::RunFigures& runs) {
    // Both ratios are arranged so a value above 1 favours shared memory; a zero denominator prints
    // 0.
    const double tcpTrip = runs.realTime("BM_RoundTripTcp"), shmTrip = runs.realTime("BM_RoundTripSharedMemory");
    const double tcpRate = runs.counter("BM_Transfer64MBTcp", "bytes_per_second");
    const double shmRate = runs.counter("BM_Transfer64MBSharedMemory", "bytes_per_second");
    std::printf("\nRound trip, TCP time / shared-memory time: %.2f  (%.1f vs %.1f us)\n",
                shmTrip > 0 ? tcpTrip / shmTrip : 0.0, tcpTrip, shmTrip);
    std::printf("64 MB transfer, shared-memory / TCP throughput: %.2f  (%.0f vs %.0f MB/s)\n",
                tcpRate > 0 ? shmRate / tcpRate : 0.0, shmRate / 1e6, tcpRate / 1e6);
}

}  // namespace

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printRatios); }
