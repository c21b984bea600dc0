// What fetching rows through a cursor costs the client.
//
// Every time is the CPU time of the benchmark thread alone, so the peer's
// work (a recorded-reply peer in a thread of this process, or the Python
// reference server) is not counted.
//
//   BM_FetchAllRecorded      execute + fetchall of 10^6 rows x 5 columns (int,
//                            double, 20-byte text, decimal, date) in 100
//                            recorded replies of 10^4 rows, served by a peer
//                            that only sends bytes it built beforehand.
//   BM_WalkRecordedAsValues  the same reply bytes read element by element with
//                            the list reader as values (ListReader::get), each
//                            value dropped: the floor of any fetch that hands
//                            values out.
//   BM_ReadRecordedIntoRows  the same bytes read with the list reader into the
//                            result fetchall hands out (an array of five-value
//                            rows), kept until the iteration ends.
//   BM_WalkRecordedElements  the same bytes only stepped over with the list
//                            cursor (no value made).
//   BM_FetchOneByOneMemory   fetchone over the same 10^6 rows, each row
//                            released; counters: resident MiB after 10^5 rows
//                            and after 10^6 rows.
//   BM_PreparedSelectOneRow  execute of a prepared one-row SELECT with one
//                            parameter + fetchone + its three values, against
//                            the reference server.
//   BM_BareSelectOneRow      the same "PQ" request and reply on a plain socket
//                            logged in by hand to the same server (the floor).
//
// Ratios against the baselines are printed at the end of the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "common/RunFigures.h"
#include "core/CoreException.h"
#include "dbapi/Cursor.h"
#include "dbapi/DataRow.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "protocol/Connection.h"

using pantu::Connection;
using pantu::Cursor;
using pantu::DataRow;
using pantu::Variable;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr int kRows = 1000000;
constexpr int kRowsPerReply = 10000;

// ---- elements, written by hand ------------------------------------------------------------------
void putInt(Bytes& b, int64_t v) {
    unsigned char data[9];
    int n = 0;
    if (v >= 0) {
        for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 8) data[n++] = static_cast<unsigned char>(u);
        if (n > 0 && (data[n - 1] & 0x80)) data[n++] = 0;
    } else {
        for (int64_t u = v; u != -1; u >>= 8) data[n++] = static_cast<unsigned char>(u);
        if (n == 0 || !(data[n - 1] & 0x80)) data[n++] = 0xFF;
    }
    b.push_back(static_cast<unsigned char>(n + 2));
    b.push_back(v >= 0 ? 4 : 5);
    b.insert(b.end(), data, data + n);
}
void putText(Bytes& b, const std::string& s) {
    b.push_back(static_cast<unsigned char>(s.size() + 2));
    b.push_back(1);
    b.insert(b.end(), s.begin(), s.end());
}
void putDouble(Bytes& b, double d) {
    b.push_back(10);
    b.push_back(8);
    unsigned char raw[8];
    std::memcpy(raw, &d, 8);
    b.insert(b.end(), raw, raw + 8);
}
void putDecimal(Bytes& b, uint32_t mantissa, int8_t exponent) {
    b.push_back(7);
    b.push_back(6);
    b.push_back(static_cast<unsigned char>(exponent));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(mantissa >> (8 * i)));
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

Bytes messageOf(uint32_t count, uint32_t statement, uint16_t status, const Bytes& body) {
    Bytes m(14);
    put32(m.data(), static_cast<uint32_t>(body.size()));
    put32(m.data() + 4, count);
    put32(m.data() + 8, statement);
    m[12] = static_cast<unsigned char>(status);
    m[13] = static_cast<unsigned char>(status >> 8);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes request(uint32_t count, uint32_t statement, const char* type, const Bytes& body) {
    return messageOf(count, statement,
                     static_cast<uint16_t>(static_cast<unsigned char>(type[0]) |
                                           (static_cast<unsigned char>(type[1]) << 8)),
                     body);
}

// The recorded row replies' bodies: 10^4 rows each, five columns.
const std::vector<Bytes>& recordedBodies() {
    static const std::vector<Bytes> bodies = [] {
        std::vector<Bytes> out;
        for (int first = 0; first < kRows; first += kRowsPerReply) {
            Bytes b;
            b.reserve(kRowsPerReply * 50);
            for (int r = first; r < first + kRowsPerReply; ++r) {
                putInt(b, r);
                putDouble(b, r * 0.5);
                char label[32];
                std::snprintf(label, sizeof label, "item-%015d", r);  // 20 bytes
                putText(b, label);
                putDecimal(b, static_cast<uint32_t>(r) * 100u + 99u, -2);
                putInt(b, 60000 + r % 3650);
            }
            out.push_back(std::move(b));
        }
        return out;
    }();
    return bodies;
}

// Column metadata of the recorded result, as a prepare reply holds it.
Bytes prepareReplyBody() {
    Bytes b;
    putInt(b, 5);
    const std::pair<const char*, int> columns[] = {{"n", -5}, {"half", 8}, {"label", 12}, {"amount", 2}, {"day", 1091}};
    for (const auto& [name, type] : columns) {
        putText(b, name);
        putInt(b, type);
        putInt(b, 10);
        putInt(b, 0);
        putInt(b, 1);
        putText(b, name);
        putText(b, "recorded");
        putText(b, "main");
        b.insert(b.end(), {3, 1, 0});
        putText(b, std::string(12, '\0'));
    }
    putInt(b, 0);  // no parameters
    putInt(b, 1);  // the statement may be cached
    return b;
}

// ---- the recorded-reply peer ------------------------------------------------------------------------
void sendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error("send");
        p += k;
        n -= static_cast<size_t>(k);
    }
}
bool recvAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int listenOnLoopback(int& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return listener;
}

// Answers a handshake, a login, prepares, and serves the recorded rows: a
// "PQ" gets the first reply, each "FD" the next; the last carries 100.
class RecordedPeer {
public:
    RecordedPeer() {
        m_listener = listenOnLoopback(m_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RecordedPeer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void serve() {
        int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto& bodies = recordedBodies();
        const Bytes prepared = prepareReplyBody();
        size_t next = 0;
        unsigned char h[14];
        while (recvAll(fd, h, 14)) {
            Bytes body(get32(h));
            if (!body.empty() && !recvAll(fd, body.data(), body.size())) break;
            const uint32_t count = get32(h + 4), statement = get32(h + 8);
            const std::string type{static_cast<char>(h[12]), static_cast<char>(h[13])};
            Bytes reply;
            if (type == "HS") {
                Bytes b = {67, 0, 1, 0};
                putText(b, "UNICODE");
                reply = messageOf(count, 0, 0, b);
            } else if (type == "CN") {
                Bytes b;
                putText(b, "PantuRef Version 2.1.0 (recorded peer)|/tmp");
                putInt(b, 1);
                putInt(b, 1);
                putInt(b, 0);
                putText(b, "1");
                b.insert(b.end(), {3, 1, 0});
                putInt(b, 0);
                reply = messageOf(count, 0, 0, b);
            } else if (type == "PP") {
                reply = messageOf(count, statement, 0, prepared);
            } else if (type == "PQ" || type == "FD") {
                if (type == "PQ") next = 0;
                const bool last = next + 1 >= bodies.size();
                reply = messageOf(count, statement, last ? 100 : 0, bodies[next++]);
            } else if (type == "DC") {
                break;
            } else {
                reply = messageOf(count, statement, 0, {});
            }
            sendAll(fd, reply.data(), reply.size());
        }
        ::close(fd);
    }
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

std::unique_ptr<Connection> login(int port) {
    std::unique_ptr<Connection> c(Connection::createConnection());
    c->connect(L"127.0.0.1", port, L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp", true, 0, L"");
    return c;
}

std::unique_ptr<Variable> statement(const std::wstring& sql) {
    std::unique_ptr<Variable> a(Variable::new_array(1));
    a->set_array_item(0, Variable::new_string(sql));
    return a;
}

double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// ---- recorded replies ----------------------------------------------------------------------------------

void BM_FetchAllRecorded(benchmark::State& state) {
    recordedBodies();
    RecordedPeer peer;
    auto connection = login(peer.port());
    {
        Cursor cursor(connection.get());
        auto sql = statement(L"SELECT n, half, label, amount, day FROM recorded");
        size_t rows = 0;
        for (auto _ : state) {
            delete cursor.execute(sql.get());
            std::unique_ptr<Variable> all(cursor.fetchall());
            rows = all->get_length();
            state.PauseTiming();
            // Releasing the host's values is the host's cost, and so is the
            // allocator's tidying after it.
            all.reset();
            ::malloc_trim(0);
            state.ResumeTiming();
        }
        if (rows != static_cast<size_t>(kRows)) state.SkipWithError("wrong row count");
        state.counters["ns_per_row"] =
            benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
    }
    connection->disconnect();
}

void BM_WalkRecordedAsValues(benchmark::State& state) {
    const auto& bodies = recordedBodies();
    for (auto _ : state) {
        for (const Bytes& body : bodies) {
            pantu::ListReader in(const_cast<unsigned char*>(body.data()), body.size(), pantu::Unicode);
            while (!in.isEnd()) delete in.get();
        }
    }
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadRecordedIntoRows(benchmark::State& state) {
    const auto& bodies = recordedBodies();
    for (auto _ : state) {
        std::vector<Variable*> rows;
        for (const Bytes& body : bodies) {
            pantu::ListReader in(const_cast<unsigned char*>(body.data()), body.size(), pantu::Unicode);
            while (!in.isEnd()) {
                Variable* row = Variable::new_array(5);
                for (size_t c = 0; c < 5; ++c) row->set_array_item(c, in.get());
                rows.push_back(row);
            }
        }
        std::unique_ptr<Variable> all(Variable::new_array(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) all->set_array_item(i, rows[i]);
        state.PauseTiming();
        all.reset();
        ::malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WalkRecordedElements(benchmark::State& state) {
    const auto& bodies = recordedBodies();
    for (auto _ : state) {
        int64_t steps = 0;
        for (const Bytes& body : bodies) {
            pantu::ListItem item(const_cast<unsigned char*>(body.data()), body.size());
            item.setNextOffset(0);
            while (item.hasNext()) {
                item.next();
                ++steps;
            }
        }
        benchmark::DoNotOptimize(steps);
    }
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FetchOneByOneMemory(benchmark::State& state) {
    recordedBodies();
    RecordedPeer peer;
    auto connection = login(peer.port());
    double early = 0, late = 0;
    {
        Cursor cursor(connection.get());
        auto sql = statement(L"SELECT n, half, label, amount, day FROM recorded");
        for (auto _ : state) {
            delete cursor.execute(sql.get());
            int n = 0;
            while (DataRow* row = cursor.fetchone()) {
                delete (*row)[2];
                row->decrement_reference_count();
                if (++n == kRows / 10) early = residentMiB();
            }
            late = residentMiB();
        }
    }
    connection->disconnect();
    state.counters["rss_mib_at_1e5_rows"] = early;
    state.counters["rss_mib_at_1e6_rows"] = late;
}

// ---- one-row prepared select against the reference server -------------------------------------------------

pantu_test::ServerProcess& server() {
    static pantu_test::ServerProcess process;
    return process;
}

// The table the one-row selects read, made once through a cursor.
void makeTable(Connection* connection) {
    static bool made = false;
    if (made) return;
    Cursor cursor(connection);
    delete cursor.directExecute(statement(L"CREATE TABLE one_row (n INTEGER, half DOUBLE, label VARCHAR(20))").get());
    delete cursor.directExecute(statement(L"INSERT INTO one_row VALUES (7, 3.5, 'seven-and-a-half-20b')").get());
    made = true;
}

void BM_PreparedSelectOneRow(benchmark::State& state) {
    auto connection = login(server().port());
    makeTable(connection.get());
    {
        Cursor cursor(connection.get());
        std::unique_ptr<Variable> arguments(Variable::new_array(2));
        arguments->set_array_item(0, Variable::new_string(L"SELECT n, half, label FROM one_row WHERE n = ?"));
        std::unique_ptr<Variable> values(Variable::new_array(1));
        values->set_array_item(0, Variable::new_integer(7L));
        arguments->set_array_item(1, values.release());
        for (auto _ : state) {
            delete cursor.execute(arguments.get());
            DataRow* row = cursor.fetchone();
            if (row == nullptr) {
                state.SkipWithError("no row");
                break;
            }
            for (int i = 0; i < 3; ++i) delete (*row)[i];
            row->decrement_reference_count();
        }
    }
    connection->disconnect();
}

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

// One request out, its reply in; the reply's status.
uint16_t roundTrip(int fd, const Bytes& message, Bytes& body) {
    sendAll(fd, message.data(), message.size());
    unsigned char h[14];
    if (!recvAll(fd, h, 14)) throw std::runtime_error("recv");
    body.resize(get32(h));
    if (!body.empty() && !recvAll(fd, body.data(), body.size())) throw std::runtime_error("recv");
    return static_cast<uint16_t>(h[12] | (h[13] << 8));
}

// A plain socket logged in by hand ("HS", then "CN" with the user name and
// password scrambled as the server unscrambles them), then the statement
// prepared by hand; the loop sends the prepared execution and reads its reply.
void BM_BareSelectOneRow(benchmark::State& state) {
    {
        auto c = login(server().port());
        makeTable(c.get());
        c->disconnect();
    }
    int fd = dial(server().port());
    Bytes body;
    roundTrip(fd, request(1, 0, "HS", {0x43, 0x00}), body);
    Bytes cn;
    putText(cn, "PANTU");
    const Bytes user = {0x0D, 0x01, 0x17, 0x18, 0xB7, 0xB6, 0x73, 0x35, 0x37, 0x17, 0x57, 0x97, 0x94};
    const Bytes password = {0x09, 0x01, 0x3C, 0xB4, 0xB6, 0x96, 0xD6, 0x17, 0x14};
    cn.insert(cn.end(), user.begin(), user.end());
    cn.insert(cn.end(), password.begin(), password.end());
    for (int i = 0; i < 3; ++i) cn.insert(cn.end(), {2, 1});
    cn.insert(cn.end(), {0x0E, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    cn.insert(cn.end(), {2, 1, 2, 1});
    putInt(cn, 1);
    putInt(cn, 0);
    putInt(cn, 0);
    if (roundTrip(fd, request(3, 0, "CN", cn), body) != 0) {
        state.SkipWithError("bare login refused");
        return;
    }
    Bytes pp;
    putInt(pp, 1);
    putText(pp, "SELECT n, half, label FROM one_row WHERE n = ?");
    putInt(pp, 1);
    putText(pp, "?");
    putInt(pp, 0);
    if (roundTrip(fd, request(5, 1, "PP", pp), body) != 0) {
        state.SkipWithError("bare prepare refused");
        return;
    }
    Bytes pq;
    putInt(pq, 1);
    putInt(pq, 1);
    putInt(pq, 7);
    putInt(pq, 0);
    putInt(pq, 0);
    uint32_t count = 7;
    for (auto _ : state) {
        if (roundTrip(fd, request(count, 1, "PQ", pq), body) != 100) {
            state.SkipWithError("bare select failed");
            break;
        }
        count += 2;
    }
    ::close(fd);
}

BENCHMARK(BM_FetchAllRecorded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkRecordedAsValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRecordedIntoRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkRecordedElements)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchOneByOneMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PreparedSelectOneRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareSelectOneRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pantu_bench::RunFigures figures;
    benchmark::RunSpecifiedBenchmarks(&figures);
    const double fetch = figures.cpuTime("BM_FetchAllRecorded");
    const double values = figures.cpuTime("BM_WalkRecordedAsValues");
    const double walk = figures.cpuTime("BM_WalkRecordedElements");
    const double intoRows = figures.cpuTime("BM_ReadRecordedIntoRows");
    const double prepared = figures.cpuTime("BM_PreparedSelectOneRow");
    const double bare = figures.cpuTime("BM_BareSelectOneRow");
    std::printf("\nfetchall, client CPU per row: %.1f ns\n", fetch * 1e6 / kRows);
    if (values > 0) std::printf("fetchall / reading the same bytes as values with the list reader: %.2fx\n", fetch / values);
    if (intoRows > 0)
        std::printf("fetchall / reading the same bytes with the list reader into the same rows: %.2fx\n",
                    fetch / intoRows);
    if (walk > 0) std::printf("fetchall / only stepping over the same elements: %.2fx\n", fetch / walk);
    if (bare > 0) std::printf("prepared one-row select / bare round trip: %.2fx\n", prepared / bare);
    std::printf("resident MiB fetching 10^6 rows one by one: %.1f after 10^5 rows, %.1f after 10^6\n",
                figures.counter("BM_FetchOneByOneMemory", "rss_mib_at_1e5_rows"),
                figures.counter("BM_FetchOneByOneMemory", "rss_mib_at_1e6_rows"));
    benchmark::Shutdown();
    return 0;
}
