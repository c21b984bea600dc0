// What batches and long values cost, end to end against the reference
// server (wall-clock time: the server's work is part of what a host waits
// for).
//
//   BM_ExecuteManyRows       executemany of 10^5 rows x 4 columns (integer,
//                            double, 16-byte text, integer) in one request;
//                            counters: the encoded sets' bytes, and how far
//                            the client's peak resident memory rose during
//                            the call (the host's argument array is built
//                            before it).
//   BM_SinglePreparedInserts the same 10^5 rows, one prepared execute each.
//   BM_ReadLongBinary        select + fetchone + reading a 50 MiB BLOB value;
//                            counter: the rise of peak resident memory while
//                            the value is read, in units of the value's size
//                            (the receive buffer plus the value handed out
//                            is 2).
//
// The ratio of the two insert runs is printed at the end of the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "common/RunFigures.h"
#include "list/ListWriter.h"
#include "pantucore.h"

using pantu::Variable;
using Owned = std::unique_ptr<Variable>;

namespace {

constexpr int kRows = 100000;
constexpr size_t kLongValue = size_t(50) << 20;

pantu_test::ServerProcess& server() {
    static pantu_test::ServerProcess process;
    return process;
}

// Resident or peak resident KiB of this process (VmRSS / VmHWM).
long statusKiB(const char* field) {
    long value = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
        std::fclose(f);
    }
    return value;
}

// Starts a new peak: the peak resident figure becomes the current one.
void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

class Session {
public:
    Session() {
        connection = pantucore_createConnection(nullptr, L"127.0.0.1", server().port(), L"PANTU", L"test", L"test", 10,
                                                false, nullptr, L"tcp", true, 0, nullptr);
        if (connection == nullptr) throw std::runtime_error("no connection");
        Owned made(pantucore_executeDBAPI(pantu::DBAPICode::NEW_CURSOR, connection, nullptr));
        cursor = made->get_core_object();
        pantucore_incrementReferenceCount(cursor);
    }
    ~Session() {
        pantucore_decrementReferenceCount(cursor);
        pantucore_decrementReferenceCount(connection);
    }
    Owned run(pantu::DBAPICode code, Variable* arguments) {
        Owned r(pantucore_executeDBAPI(code, cursor, arguments));
        if (!r) throw std::runtime_error("a cursor call failed");
        return r;
    }
    void sql(const std::wstring& text, Variable* parameters = nullptr) {
        Owned arguments(Variable::new_array(parameters ? 2 : 1));
        arguments->set_array_item(0, Variable::new_string(text));
        if (parameters) arguments->set_array_item(1, parameters);
        run(pantu::DBAPICode::EXECUTE, arguments.get());
    }
    pantu::CoreObject* connection = nullptr;
    pantu::CoreObject* cursor = nullptr;
};

Variable* rowValues(int i) {
    char label[17];
    std::snprintf(label, sizeof label, "entry-%010d", i);
    return Variable::new_array(4, Variable::new_integer(static_cast<long long>(i)), Variable::new_double(i * 0.25),
                               Variable::new_string(label), Variable::new_integer(static_cast<long long>(i % 97)));
}

const wchar_t* const kInsert = L"INSERT INTO entries VALUES (?, ?, ?, ?)";

void freshTable(Session& s) {
    s.sql(L"DROP TABLE IF EXISTS entries");
    s.sql(L"CREATE TABLE entries (id INTEGER, share DOUBLE, label VARCHAR(16), bucket INTEGER)");
}

void BM_ExecuteManyRows(benchmark::State& state) {
    Session s;
    double rise = 0, encoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        freshTable(s);
        Owned arguments(Variable::new_array(2));
        arguments->set_array_item(0, Variable::new_string(kInsert));
        Variable* sets = Variable::new_array(kRows);
        for (int i = 0; i < kRows; ++i) sets->set_array_item(i, rowValues(i));
        arguments->set_array_item(1, sets);
        pantu::ListWriter writer(pantu::Unicode, true);
        for (int i = 0; i < kRows; ++i)
            for (size_t k = 0; k < 4; ++k) writer.set(sets->get_array_item(i)->get_array_item(k));
        encoded = writer.getOffset();
        resetPeak();
        const long before = statusKiB("VmRSS");
        state.ResumeTiming();
        Owned result = s.run(pantu::DBAPICode::EXECUTEMANY, arguments.get());
        state.PauseTiming();
        rise = (statusKiB("VmHWM") - before) * 1024.0;
        if (result->get_length() != static_cast<size_t>(kRows)) state.SkipWithError("wrong result length");
        state.ResumeTiming();
    }
    state.counters["encoded_MiB"] = encoded / (1 << 20);
    state.counters["peak_rise_MiB"] = rise / (1 << 20);
}

void BM_SinglePreparedInserts(benchmark::State& state) {
    Session s;
    for (auto _ : state) {
        state.PauseTiming();
        freshTable(s);
        state.ResumeTiming();
        for (int i = 0; i < kRows; ++i) {
            Owned values(rowValues(i));
            Owned arguments(Variable::new_array(2));
            arguments->set_array_item(0, Variable::new_string(kInsert));
            arguments->set_array_item(1, values.release());
            s.run(pantu::DBAPICode::EXECUTE, arguments.get());
        }
    }
}

void BM_ReadLongBinary(benchmark::State& state) {
    Session s;
    s.sql(L"DROP TABLE IF EXISTS scans");
    s.sql(L"CREATE TABLE scans (scan BLOB)");
    {
        std::vector<unsigned char> content(kLongValue, 0x5A);
        s.sql(L"INSERT INTO scans VALUES (?)", Variable::new_array(1, Variable::new_bytes_COPY(content.data(), content.size())));
    }
    double firstRise = -1;
    for (auto _ : state) {
        s.sql(L"SELECT scan FROM scans");
        Owned row = s.run(pantu::DBAPICode::FETCHONE, nullptr);
        Owned key(Variable::new_array(1, Variable::new_integer(0LL)));
        resetPeak();
        const long before = statusKiB("VmRSS");
        Owned value(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), key.get()));
        const double rise = (statusKiB("VmHWM") - before) * 1024.0;
        if (firstRise < 0) firstRise = rise;
        if (!value || value->get_length() != kLongValue) state.SkipWithError("wrong value");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLongValue));
    state.counters["first_read_peak_rise_values"] = firstRise / kLongValue;
}

}  // namespace

BENCHMARK(BM_ExecuteManyRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SinglePreparedInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadLongBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The program's ratios, from the figures of every run.
void printFigures(const pantu_bench::RunFigures& figures) {
    const double many = figures.realTime("BM_ExecuteManyRows");
    const double single = figures.realTime("BM_SinglePreparedInserts");
    if (many > 0)
        std::printf("\n10^5 single prepared inserts / one executemany of the same rows: %.1fx (%.0f ms / %.0f ms)\n",
                    single / many, single, many);
    std::printf("executemany: encoded sets %.1f MiB, client peak resident rise %.1f MiB\n",
                figures.counter("BM_ExecuteManyRows", "encoded_MiB"),
                figures.counter("BM_ExecuteManyRows", "peak_rise_MiB"));
    std::printf("50 MiB BLOB read: first read's peak resident rise %.2f x the value's size\n",
                figures.counter("BM_ReadLongBinary", "first_read_peak_rise_values"));
}

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printFigures); }
