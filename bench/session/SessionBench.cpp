// What a session costs the client.
//
// Every figure is the CPU time of the benchmark thread alone (Google
// Benchmark's default cpu_time: CLOCK_THREAD_CPUTIME_ID), so the time the
// peer takes to answer — the Python reference server, or the echo process —
// is not counted, only what the client spends sending, waking and reading.
//
//   BM_LibraryCommit   Connection::commit() against the reference server:
//                      "TC" out, its reply read, under the connection lock.
//   BM_BareCommit      the same 14-byte "TC" request and 14-byte reply on a
//                      plain socket logged in to the same server process,
//                      with send/recv and nothing else (the floor).
//   BM_BareEcho64      a 64-byte request and its 64-byte echo on a plain
//                      socket to a tiny echo process (no Python in the loop).
//   BM_Connect         a whole connect + close; the counter requests_before
//                      is how many requests the server saw on that link
//                      before the diagnostic call that asks it (HS and CN
//                      should be the only ones).
//
// Ratios against the baselines are printed at the end of the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/RunFigures.h"
#include "ServerProcess.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"

using pantu::Connection;

namespace {

pantu_test::ServerProcess& server() {
    static pantu_test::ServerProcess process;
    return process;
}

std::unique_ptr<Connection> login() {
    std::unique_ptr<Connection> c(Connection::createConnection());
    c->connect(L"127.0.0.1", server().port(), L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp", true, 0, L"");
    return c;
}

// ---- plain sockets ---------------------------------------------------------------

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error("send");
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void recvAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) throw std::runtime_error("recv");
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// One message out, one reply in (its body read and dropped).
void roundTrip(int fd, const std::vector<unsigned char>& message) {
    sendAll(fd, message.data(), message.size());
    unsigned char h[14];
    recvAll(fd, h, 14);
    std::vector<unsigned char> body(get32(h));
    if (!body.empty()) recvAll(fd, body.data(), body.size());
}

std::vector<unsigned char> message(uint32_t count, const char* type, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> m(14);
    put32(m.data(), static_cast<uint32_t>(body.size()));
    put32(m.data() + 4, count);
    m[12] = static_cast<unsigned char>(type[0]);
    m[13] = static_cast<unsigned char>(type[1]);
    m.resize(14 + body.size());
    if (!body.empty()) std::memcpy(m.data() + 14, body.data(), body.size());
    return m;
}

std::vector<unsigned char> element(const std::string& text) {
    std::vector<unsigned char> e = {static_cast<unsigned char>(text.size() + 2), 0x01};
    e.insert(e.end(), text.begin(), text.end());
    return e;
}

// A plain socket logged in by hand: "HS" and "CN" spelled out byte by byte.
// The server accepts any 12-byte block and empty client names; the user
// name "LedgerAdmin" and password "Ledger7" go scrambled, as the server's scrambler
// gives them.
int bareLogin(uint32_t& count) {
    int fd = dial(server().port());
    roundTrip(fd, message(1, "HS", {0x43, 0x00}));
    std::vector<unsigned char> body;
    auto add = [&](const std::vector<unsigned char>& e) { body.insert(body.end(), e.begin(), e.end()); };
    add(element("PANTU"));
    add({0x0D, 0x01, 0x17, 0x18, 0xB7, 0xB6, 0x73, 0x35, 0x37, 0x17, 0x57, 0x97, 0x94});  // "LedgerAdmin" scrambled
    add({0x09, 0x01, 0x3C, 0xB4, 0xB6, 0x96, 0xD6, 0x17, 0x14});  // "Ledger7" scrambled
    add({0x02, 0x01});
    add({0x02, 0x01});
    add({0x02, 0x01});
    add({0x0E, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    add({0x02, 0x01});
    add({0x02, 0x01});
    add({0x03, 0x04, 0x01});
    add({0x02, 0x04});
    add({0x03, 0x04, 0x20});
    std::vector<unsigned char> cn = message(3, "CN", body);
    sendAll(fd, cn.data(), cn.size());
    unsigned char h[14];
    recvAll(fd, h, 14);
    std::vector<unsigned char> reply(get32(h));
    if (!reply.empty()) recvAll(fd, reply.data(), reply.size());
    if (h[12] != 0 || h[13] != 0) throw std::runtime_error("bare login refused");
    count = 5;
    return fd;
}

// A child process that echoes 64-byte blocks until its peer closes.
struct EchoProcess {
    EchoProcess() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        pid = ::fork();
        if (pid == 0) {
            int fd = ::accept(listener, nullptr, nullptr);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            unsigned char block[64];
            try {
                for (;;) {
                    recvAll(fd, block, sizeof block);
                    sendAll(fd, block, sizeof block);
                }
            } catch (...) {
            }
            ::_exit(0);
        }
        ::close(listener);
    }
    ~EchoProcess() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    int port = 0;
};

// ---- benchmarks ----------------------------------------------------------------

void BM_LibraryCommit(benchmark::State& state) {
    std::unique_ptr<Connection> c = login();
    for (auto _ : state) c->commit();
    c->disconnect();
}

void BM_BareCommit(benchmark::State& state) {
    uint32_t count = 0;
    int fd = bareLogin(count);
    std::vector<unsigned char> tc = message(count, "TC", {});
    unsigned char h[14];
    for (auto _ : state) {
        put32(tc.data() + 4, count);
        sendAll(fd, tc.data(), tc.size());
        recvAll(fd, h, 14);
        count += 2;
    }
    ::close(fd);
}

void BM_BareEcho64(benchmark::State& state) {
    EchoProcess echo;
    int fd = dial(echo.port);
    unsigned char block[64];
    std::memset(block, 0x5A, sizeof block);
    for (auto _ : state) {
        sendAll(fd, block, sizeof block);
        recvAll(fd, block, sizeof block);
    }
    ::close(fd);
}

// How many requests the server saw on a link before this call.
int64_t requestsBefore(Connection& c) {
    std::lock_guard<std::recursive_mutex> hold(c.getLock());
    pantu::BufferWriter* out = c.getOutStream()->wire;
    out->writeHeaderSysio(11);
    out->set(std::string("Pantu.Diagnostics"));
    out->set(std::string("RequestCount"));
    out->set(0L);
    int seq = c.getNewSequenceNumber();
    c.getOutStream()->send(seq);
    c.getInStream()->readMessageSysio(seq, 0);
    return c.getInStream()->wire->getInt() - 1;  // the count includes this call
}

void BM_Connect(benchmark::State& state) {
    int64_t requests = 0;
    for (auto _ : state) {
        std::unique_ptr<Connection> c = login();
        state.PauseTiming();
        requests = requestsBefore(*c);
        c->disconnect();
        state.ResumeTiming();
    }
    state.counters["requests_before"] = static_cast<double>(requests);
}

BENCHMARK(BM_LibraryCommit)->MinTime(1.0);
BENCHMARK(BM_BareCommit)->MinTime(1.0);
BENCHMARK(BM_BareEcho64)->MinTime(1.0);
BENCHMARK(BM_Connect)->MinTime(1.0);

// Prints the ratios of the library's commit to the two baselines.
void printRatios(const pantu_bench::RunFigures& runs) {
    const double lib = runs.cpuTime("BM_LibraryCommit"), bare = runs.cpuTime("BM_BareCommit"),
                 echo = runs.cpuTime("BM_BareEcho64");
    if (lib > 0 && bare > 0 && echo > 0) {
        std::printf("client CPU per round trip: library commit %.2f us, bare TC %.2f us, bare 64-byte echo %.2f us\n",
                    lib / 1000, bare / 1000, echo / 1000);
        std::printf("ratio library commit / bare TC = %.2f, library commit / bare 64-byte echo = %.2f\n", lib / bare,
                    lib / echo);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    server();
    pantu_bench::RunFigures runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    printRatios(runs);
    benchmark::Shutdown();
    return 0;
}
