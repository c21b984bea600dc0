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
//   BM_OneRowSelectsInTurns  the two above taken in turns in one loop, each
//                            timed on its own: on a shared machine both meet
//                            the same load, so their ratio is the steadier one.
//
// Ratios against the baselines are printed at the end of the run.
#include <arpa/inet.h>
#include <time.h>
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
#include "common/BareWire.h"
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
using namespace pantu_bench;

namespace {

constexpr int kRows = 1000000;
constexpr int kRowsPerReply = 10000;

// ---- elements, written by hand ------------------------------------------------------------------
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

// The one-row select's execute arguments: the statement and its value 7.
std::unique_ptr<Variable> oneRowSelect() {
    std::unique_ptr<Variable> arguments(Variable::new_array(2));
    arguments->set_array_item(0, Variable::new_string(L"SELECT n, half, label FROM one_row WHERE n = ?"));
    std::unique_ptr<Variable> values(Variable::new_array(1));
    values->set_array_item(0, Variable::new_integer(7L));
    arguments->set_array_item(1, values.release());
    return arguments;
}

// One library select: execute, fetchone and its three values, all released;
// false when no row came.
bool selectOneRow(Cursor& cursor, Variable* arguments) {
    delete cursor.execute(arguments);
    DataRow* row = cursor.fetchone();
    if (row == nullptr) return false;
    for (int i = 0; i < 3; ++i) delete (*row)[i];
    row->decrement_reference_count();
    return true;
}

void BM_PreparedSelectOneRow(benchmark::State& state) {
    auto connection = login(server().port());
    makeTable(connection.get());
    {
        Cursor cursor(connection.get());
        std::unique_ptr<Variable> arguments = oneRowSelect();
        for (auto _ : state) {
            if (!selectOneRow(cursor, arguments.get())) {
                state.SkipWithError("no row");
                break;
            }
        }
    }
    connection->disconnect();
}

// A socket logged in and with the statement prepared by hand as id 1; -1
// when the server refused either.
int bareSession() {
    int fd = bareLogin(server().port(), 0);
    if (fd < 0) return -1;
    Bytes body;
    Bytes pp;
    putInt(pp, 1);
    putText(pp, "SELECT n, half, label FROM one_row WHERE n = ?");
    putInt(pp, 1);
    putText(pp, "?");
    putInt(pp, 0);
    if (roundTrip(fd, request(5, 1, "PP", pp), body) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The prepared execution of statement 1 with the value 7: its body.
Bytes barePreparedQuery() {
    Bytes pq;
    putInt(pq, 1);
    putInt(pq, 1);
    putInt(pq, 7);
    putInt(pq, 0);
    putInt(pq, 0);
    return pq;
}

void BM_BareSelectOneRow(benchmark::State& state) {
    {
        auto c = login(server().port());
        makeTable(c.get());
        c->disconnect();
    }
    int fd = bareSession();
    if (fd < 0) {
        state.SkipWithError("bare session refused");
        return;
    }
    const Bytes pq = barePreparedQuery();
    Bytes body;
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

double threadCpuMicros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The two one-row selects taken in turns, each timed on its own, so that
// both meet the same load of a shared machine: counters library_us and
// bare_us (thread CPU per select) and their ratio.
void BM_OneRowSelectsInTurns(benchmark::State& state) {
    auto connection = login(server().port());
    makeTable(connection.get());
    int fd = bareSession();
    if (fd < 0) {
        state.SkipWithError("bare session refused");
        return;
    }
    double library = 0, bare = 0;
    {
        Cursor cursor(connection.get());
        std::unique_ptr<Variable> arguments = oneRowSelect();
        const Bytes pq = barePreparedQuery();
        Bytes body;
        uint32_t count = 7;
        for (auto _ : state) {
            double t0 = threadCpuMicros();
            if (!selectOneRow(cursor, arguments.get())) {
                state.SkipWithError("no row");
                break;
            }
            double t1 = threadCpuMicros();
            if (roundTrip(fd, request(count, 1, "PQ", pq), body) != 100) {
                state.SkipWithError("bare select failed");
                break;
            }
            count += 2;
            double t2 = threadCpuMicros();
            library += t1 - t0;
            bare += t2 - t1;
        }
    }
    ::close(fd);
    connection->disconnect();
    const double n = static_cast<double>(state.iterations());
    state.counters["library_us"] = n > 0 ? library / n : 0;
    state.counters["bare_us"] = n > 0 ? bare / n : 0;
    state.counters["ratio"] = bare > 0 ? library / bare : 0;
}

BENCHMARK(BM_FetchAllRecorded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkRecordedAsValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRecordedIntoRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkRecordedElements)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchOneByOneMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PreparedSelectOneRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareSelectOneRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_OneRowSelectsInTurns)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

// The program's ratios, from the figures of every run.
void printFigures(const pantu_bench::RunFigures& figures) {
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
    if (bare > 0) std::printf("prepared one-row select / bare round trip (separate runs): %.2fx\n", prepared / bare);
    std::printf("prepared one-row select / bare round trip (taken in turns): %.2fx (%.1f us / %.1f us)\n",
                figures.counter("BM_OneRowSelectsInTurns", "ratio"),
                figures.counter("BM_OneRowSelectsInTurns", "library_us"),
                figures.counter("BM_OneRowSelectsInTurns", "bare_us"));
    std::printf("resident MiB fetching 10^6 rows one by one: %.1f after 10^5 rows, %.1f after 10^6\n",
                figures.counter("BM_FetchOneByOneMemory", "rss_mib_at_1e5_rows"),
                figures.counter("BM_FetchOneByOneMemory", "rss_mib_at_1e6_rows"));
}

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printFigures); }
