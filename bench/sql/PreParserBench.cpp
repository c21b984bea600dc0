// Pre-parser speed, always as a ratio to a baseline measured in the same run:
//  - growth: 100 KB of realistic SQL against 1 KB of the same SQL (the work
//    must grow linearly: the ratio should stay near 100);
//  - cost: a typical 30-token SELECT with three literals against one 64-byte
//    TCP round trip over loopback (the pre-parser must be negligible next to
//    the network).
// The ratios are printed after the usual benchmark table.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/RunFigures.h"
#include "sql/Parser.h"

namespace {

// A mix of the statements a driver sees: literals of every kind, comments,
// subqueries, functions and markers.
const wchar_t* const kChunk =
    L"SELECT o.id, o.total, ROUND(o.total * 1.08, 2) AS gross, c.name /* customer */ "
    L"FROM orders o JOIN customers c ON c.id = o.customer_id "
    L"WHERE o.status = 'OPEN' AND o.total > 100.5 AND c.region IN ('EU', 'US', 'APAC') "
    L"AND o.created >= {ts '2024-01-01 00:00:00'} AND o.flag = ? -- recent\n"
    L"UNION SELECT id, 0, CAST(amount AS NUMERIC(10,2)), 'n/a' FROM refunds WHERE amount < -5 ";

std::wstring sqlOfSize(size_t bytes) {
    std::wstring sql;
    while (sql.size() < bytes) sql += kChunk;
    sql += L"ORDER BY 1";
    return sql;
}

const std::wstring kTypicalSelect =
    L"SELECT a, b, c FROM orders o WHERE o.id = 42 AND o.status = 'OPEN' AND o.total > 100.5 ORDER BY a";

void preparse(benchmark::State& state, const std::wstring& sql) {
    for (auto _ : state) {
        pantu::Parser parser(sql, false, 0);
        parser.preparse();
        benchmark::DoNotOptimize(parser.getPreparsedSQL());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
}

void BM_PreParse1KB(benchmark::State& state) { preparse(state, sqlOfSize(1024)); }
void BM_PreParse100KB(benchmark::State& state) { preparse(state, sqlOfSize(100 * 1024)); }
void BM_PreParseTypicalSelect(benchmark::State& state) { preparse(state, kTypicalSelect); }

// Loopback echo peer: reads 64 bytes, writes them back, until the client closes.
class EchoPeer {
public:
    EchoPeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listener, 1) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listener");
        m_thread = std::thread([this] { serve(); });
        m_client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(m_client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("loopback connect");
        noDelay(m_client);
    }
    ~EchoPeer() {
        close(m_client);
        m_thread.join();
        close(m_listener);
    }
    void roundTrip() {
        char buffer[64] = {1};
        if (!sendAll(m_client, buffer) || !recvAll(m_client, buffer)) throw std::runtime_error("round trip");
    }

private:
    static void noDelay(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool sendAll(int fd, const char (&buffer)[64]) {
        for (size_t done = 0; done < 64;) {
            ssize_t n = send(fd, buffer + done, 64 - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static bool recvAll(int fd, char (&buffer)[64]) {
        for (size_t done = 0; done < 64;) {
            ssize_t n = recv(fd, buffer + done, 64 - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void serve() {
        int peer = accept(m_listener, nullptr, nullptr);
        if (peer < 0) return;
        noDelay(peer);
        char buffer[64];
        while (recvAll(peer, buffer) && sendAll(peer, buffer)) {
        }
        close(peer);
    }

    int m_listener = -1;
    int m_client = -1;
    std::thread m_thread;
};

void BM_TcpRoundTrip64(benchmark::State& state) {
    EchoPeer peer;
    for (auto _ : state) peer.roundTrip();
}

BENCHMARK(BM_PreParse1KB)->MinTime(1.0);
BENCHMARK(BM_PreParse100KB)->MinTime(1.0);
BENCHMARK(BM_PreParseTypicalSelect)->MinTime(1.0);
BENCHMARK(BM_TcpRoundTrip64)->MinTime(1.0);

}  // namespace

// The program's ratios, from the figures of every run.
void printFigures(const pantu_bench::RunFigures& runs) {
    const double small = runs.realTime("BM_PreParse1KB");
    const double large = runs.realTime("BM_PreParse100KB");
    const double select = runs.realTime("BM_PreParseTypicalSelect");
    const double tcp = runs.realTime("BM_TcpRoundTrip64");
    if (small > 0 && large > 0)
        std::printf("growth: 100 KB / 1 KB = %.1fx the time for %.1fx the text (target <= 150x)\n", large / small,
                    static_cast<double>(sqlOfSize(100 * 1024).size()) / static_cast<double>(sqlOfSize(1024).size()));
    if (small > 0 && large > 0)
        std::printf("growth (CPU time): %.1fx\n", runs.cpuTime("BM_PreParse100KB") / runs.cpuTime("BM_PreParse1KB"));
    if (select > 0 && tcp > 0) {
        std::printf("cost: typical SELECT / 64-byte loopback round trip = %.3f (target <= 0.1)\n", select / tcp);
        std::printf("cost (SELECT CPU time / round-trip wall time): %.3f\n",
                    runs.cpuTime("BM_PreParseTypicalSelect") / tcp);
    }
}

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printFigures); }
