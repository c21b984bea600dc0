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

#include "common/BareWire.h"
#include "common/RunFigures.h"
#include "ServerProcess.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"

using pantu::Connection;
using pantu_bench::dial;
using pantu_bench::put32;
using pantu_bench::recvAllOrThrow;
using pantu_bench::sendAll;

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

// A plain socket logged in by hand to the reference server; the next request
// goes as count 5.
int bareLogin(uint32_t& count) {
    int fd = pantu_bench::bareLogin(server().port(), 0x20);
    if (fd < 0) throw std::runtime_error("bare login refused");
    count = 5;
    return fd;
}

// A child process that echoes 64-byte blocks until its peer closes.
struct EchoProcess {
    EchoProcess() {
        int listener = pantu_bench::listenOnLoopback(port);
        pid = ::fork();
        if (pid == 0) {
            int fd = ::accept(listener, nullptr, nullptr);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            unsigned char block[64];
            try {
                for (;;) {
                    recvAllOrThrow(fd, block, sizeof block);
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
    std::vector<unsigned char> tc = pantu_bench::request(count, 0, "TC", {});
    unsigned char h[14];
    for (auto _ : state) {
        put32(tc.data() + 4, count);
        sendAll(fd, tc.data(), tc.size());
        recvAllOrThrow(fd, h, 14);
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
        recvAllOrThrow(fd, block, sizeof block);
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
    return pantu_bench::runAndReport(argc, argv, printRatios, [] { server(); });
}
