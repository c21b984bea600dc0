// What native calls cost, through the public header against the reference
// server.
//
//   BM_CommitRoundTrip   COMMIT through pantucore_executeVARNConnection: the
//                        baseline round trip (client CPU).
//   BM_GetNodeRoundTrip  GET_NODE of one node through pantucore_executeNative
//                        (client CPU): building the request from Variables,
//                        the exchange, and the value read back.
//   BM_BareRoundTrip     a GET_NODE request spelled out by hand on a plain
//                        socket, send/recv only: the fastest the server can
//                        be driven (wall-clock rate).
//   BM_SetNodes          10^5 SET_NODE calls (wall clock, nodes/s).
//   BM_OrderWalk         reading those nodes back with ORDER + GET_NODE
//                        (wall clock, nodes/s).
//   BM_Soak              10^5 calls with by-reference arguments and returned
//                        values; counters give the resident size before,
//                        after the first tenth and at the end.
//
// Client CPU is the benchmark thread's own CPU time, so the Python server's
// time is not counted. Ratios and rates are printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "common/BareWire.h"
#include "common/RunFigures.h"
#include "pantucore.h"

using pantu::CoreObject;
using pantu::MetaType;
using pantu::Variable;
using namespace pantu_bench;

namespace {

// Used three ways: the number of nodes BM_SetNodes writes, the number of calls BM_Soak makes, and
// the call count printed in the soak figures.
constexpr long kNodes = 100000;

// A function-local static, so the server process is built on the first call and every later caller
// gets the same one; each Session and BM_BareRoundTrip connect to its port.
pantu_test::ServerProcess& server() {
    static pantu_test::ServerProcess process;
    return process;
}

// A connection and its executor, released together.
struct Session {
    // Throws when no connection is made, so a benchmark never runs its loop without one; the VARN
    // executor is created from that connection and belongs to it.
    Session() {
        connection = pantucore_createConnection(nullptr, L"127.0.0.1", server().port(), L"PANTU", L"LedgerAdmin",
                                                L"Ledger7", 10, false, nullptr, L"tcp", true, 0, nullptr);
        if (connection == nullptr) throw std::runtime_error("connect");
        varn = pantucore_createVARN(connection);
    }
    // Releases the executor before the connection, the reverse of the order in which they were
    // made.
    ~Session() {
        pantucore_decrementReferenceCount(varn);
        pantucore_decrementReferenceCount(connection);
    }
    CoreObject* connection;
    CoreObject* varn;
};

// Builds a one-item subscript array holding n, which the caller owns; set_array_item hands back
// the item it replaced, and that item is deleted.
Variable* subscripts(long n) {
    Variable* a = Variable::new_array(1);
    delete a->set_array_item(0, Variable::new_integer(n));
    return a;
}

// Takes ownership of the result and always deletes it. A null result marks the run with
// SkipWithError, but the loop around the call keeps going.
void check(Variable* result, benchmark::State& state) {
    if (result == nullptr) state.SkipWithError("native call failed");
    delete result;
}

// The second field of statm is resident pages, turned into KiB; for example, 2500 pages of 4096
// bytes gives 10000 KiB. If the file cannot be read, the result is 0.
size_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// ---- benchmarks ------------------------------------------------------------------

void BM_CommitRoundTrip(benchmark::State& state) {
    // The Session is opened before the timed loop, so connect and login cost is left out of every
    // benchmark that opens one.
    Session s;
    for (auto _ : state) check(pantucore_executeVARNConnection(s.connection, pantu::VARNConnectionCode::COMMIT, nullptr), state);
}

void BM_GetNodeRoundTrip(benchmark::State& state) {
    Session s;
    std::unique_ptr<Variable> name(Variable::new_string("^BenchOne"));
    std::unique_ptr<Variable> subs(subscripts(1));
    std::unique_ptr<Variable> value(Variable::new_string("a value of some thirty bytes.."));
    // Writes ^BenchOne(1) once, outside the timed loop, so each timed GET_NODE finds a value to
    // read back.
    check(pantucore_executeNative(s.varn, pantu::SET_NODE, MetaType::NONE, name.get(), nullptr, subs.get(), value.get()),
          state);
    for (auto _ : state) {
        check(pantucore_executeNative(s.varn, pantu::GET_NODE, MetaType::STRING, name.get(), nullptr, subs.get(), nullptr),
              state);
    }
}

void BM_BareRoundTrip(benchmark::State& state) {
    int fd = bareLogin(server().port(), 0x20);
    if (fd < 0) throw std::runtime_error("bare login refused");
    // GET_NODE ^BenchOne(1): sysio 0xC241.
    Bytes m = messageOf(5, 0, 0xC241, {0x0A, 0x01, 'B', 'e', 'n', 'c', 'h', 'O', 'n', 'e', 0x03, 0x04, 0x01, 0x03, 0x04, 0x01});
    Bytes reply;
    uint32_t count = 5;
    for (auto _ : state) {
        // The same message buffer is reused, with its field at offset 4 rewritten on each trip;
        // count runs 5, 7, 9, and so on.
        put32(m.data() + 4, count);
        roundTrip(fd, m, reply);
        count += 2;
    }
    ::close(fd);
    // One item per round trip makes items_per_second the bare rate that printFigures divides the
    // other rates by.
    state.SetItemsProcessed(state.iterations());
}

// Runs a single pass (Iterations(1)), writing ^BenchMany(1..kNodes) with seven times the
// subscript, so node 3 holds 21; BM_OrderWalk, registered after it, reads these nodes back.
void BM_SetNodes(benchmark::State& state) {
    Session s;
    std::unique_ptr<Variable> name(Variable::new_string("^BenchMany"));
    for (auto _ : state) {
        for (long n = 1; n <= kNodes; ++n) {
            std::unique_ptr<Variable> subs(subscripts(n));
            std::unique_ptr<Variable> value(Variable::new_integer(n * 7));
            check(pantucore_executeNative(s.varn, pantu::SET_NODE, MetaType::NONE, name.get(), nullptr, subs.get(),
                                          value.get()),
                  state);
        }
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

// Walks forward from the empty subscript. ORDER gives the next subscript, GET_NODE reads that
// node, and the subscript becomes the start for the next ORDER: "" gives 1, 1 gives 2, and so on
// until an empty answer.
void BM_OrderWalk(benchmark::State& state) {
    Session s;
    std::unique_ptr<Variable> name(Variable::new_string("^BenchMany"));
    std::unique_ptr<Variable> forward(Variable::new_integer(1L));
    long seen = 0;
    for (auto _ : state) {
        seen = 0;
        std::unique_ptr<Variable> at(Variable::new_string(""));
        for (;;) {
            std::unique_ptr<Variable> subs(Variable::new_array(1));
            delete subs->set_array_item(0, at.release());
            std::unique_ptr<Variable> next(pantucore_executeNative(s.varn, pantu::ORDER, MetaType::VARIANT, name.get(),
                                                                   nullptr, subs.get(), forward.get()));
            // A null result from a failed ORDER also ends the walk, without SkipWithError, so it
            // shows only as a lower nodes_seen.
            if (next == nullptr || next->is_empty()) break;
            delete subs->set_array_item(0, next->make_clone_COPY());
            check(pantucore_executeNative(s.varn, pantu::GET_NODE, MetaType::INTEGER, name.get(), nullptr, subs.get(),
                                          nullptr),
                  state);
            at = std::move(next);
            ++seen;
        }
    }
    state.counters["nodes_seen"] = static_cast<double>(seen);
    // One item per node, although each node costs two calls (ORDER and GET_NODE).
    state.SetItemsProcessed(state.iterations() * seen);
}

void BM_Soak(benchmark::State& state) {
    Session s;
    std::unique_ptr<Variable> cls(Variable::new_string("Pantu.Calc"));
    std::unique_ptr<Variable> divmod(Variable::new_string("DivMod"));
    std::unique_ptr<Variable> seed(Variable::new_integer(0L));
    size_t before = 0, early = 0, after = 0;
    for (auto _ : state) {
        before = residentKiB();
        for (long i = 1; i <= kNodes; ++i) {
            // q and r are reference values made from seed and placed in args slots 2 and 3;
            // deleting args after the call releases them, so each call starts with fresh
            // references.
            Variable* q = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, MetaType::NONE, seed.get());
            Variable* r = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, MetaType::NONE, seed.get());
            Variable* args = Variable::new_array(4);
            delete args->set_array_item(0, Variable::new_integer(i * 13));
            delete args->set_array_item(1, Variable::new_integer(7L));
            delete args->set_array_item(2, q);
            delete args->set_array_item(3, r);
            check(pantucore_executeNative(s.varn, pantu::VALUE_CLASSMETHOD, MetaType::INTEGER, cls.get(), divmod.get(),
                                          args, nullptr),
                  state);
            delete args;
            // Sampled after call 10000, so the end-minus-early figure leaves out the growth of the
            // first tenth.
            if (i == kNodes / 10) early = residentKiB();
        }
        after = residentKiB();
    }
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_tenth_kib"] = static_cast<double>(early);
    state.counters["rss_end_kib"] = static_cast<double>(after);
}

// The first two benchmarks use default CPU time, which is the benchmark thread's own, so the
// server's work is not counted.
BENCHMARK(BM_CommitRoundTrip)->MinTime(1.0);
BENCHMARK(BM_GetNodeRoundTrip)->MinTime(1.0);
// Real time, because a send/recv loop spends most of its time waiting on the server.
BENCHMARK(BM_BareRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SetNodes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderWalk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// cpuTime values are divided by 1000 and printed as microseconds. For example, 30000 for GET_NODE
// and 20000 for COMMIT print 30.00 us, 20.00 us and a ratio of 1.50. A value of 0 or less skips
// the line.
void printFigures(const pantu_bench::RunFigures& runs) {
    const double commit = runs.cpuTime("BM_CommitRoundTrip"), get = runs.cpuTime("BM_GetNodeRoundTrip");
    if (commit > 0 && get > 0) {
        std::printf("client CPU per round trip: GET_NODE %.2f us, COMMIT %.2f us; ratio GET_NODE / COMMIT = %.2f\n",
                    get / 1000, commit / 1000, get / commit);
    }
    const double bare = runs.counter("BM_BareRoundTrip", "items_per_second");
    const double set = runs.counter("BM_SetNodes", "items_per_second");
    const double walk = runs.counter("BM_OrderWalk", "items_per_second");
    if (bare > 0) {
        // Only bare is checked, so a SET_NODE or walk rate of 0 prints as 0 and a ratio of 0.00.
        std::printf("bare round trips %.0f/s; SET_NODE %.0f nodes/s (%.2f of bare); ORDER walk %.0f nodes/s "
                    "(two calls a node, %.2f of bare)\n",
                    bare, set, set / bare, walk, walk / bare);
    }
    const double before = runs.counter("BM_Soak", "rss_before_kib"), early = runs.counter("BM_Soak", "rss_after_tenth_kib"),
                 end = runs.counter("BM_Soak", "rss_end_kib");
    if (end > 0) {
        std::printf("soak of %ld calls: resident %.0f KiB before, %.0f KiB after a tenth, %.0f KiB at the end "
                    "(growth after the first tenth: %.0f KiB)\n",
                    kNodes, before, early, end, end - early);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The lambda only calls server(), which creates the shared server process; printFigures
    // receives the collected run figures.
    return pantu_bench::runAndReport(argc, argv, printFigures, [] { server(); });
}
