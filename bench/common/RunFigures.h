// RunFigures — the console report of a benchmark program, keeping the figures
// of every run so the program can print its ratios to a baseline measured in
// the same run once all benchmarks are done.
#ifndef PANTU_BENCH_RUNFIGURES_H
#define PANTU_BENCH_RUNFIGURES_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace pantu_bench {

class RunFigures : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;  // a failed run has no figures
            Figures& f = m_figures[run.benchmark_name()];
            f.realTime = run.GetAdjustedRealTime();
            f.cpuTime = run.GetAdjustedCPUTime();
            for (const auto& [counter, value] : run.counters) f.counters[counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // A run is named exactly, or by the start of its name (the part before
    // "/min_time:…" and the like). Every figure of a run that is missing is 0.
    // Wall-clock time per iteration, in the benchmark's time unit.
    double realTime(const std::string& name) const { return find(name, &Figures::realTime); }
    // CPU time of the benchmark thread per iteration: less disturbed by other
    // load on a shared machine, but blind to time spent waiting.
    double cpuTime(const std::string& name) const { return find(name, &Figures::cpuTime); }
    // A counter of the run, e.g. "bytes_per_second" or "items_per_second".
    double counter(const std::string& name, const std::string& counterName) const {
        const Figures* f = figuresOf(name);
        if (f == nullptr) return 0;
        auto it = f->counters.find(counterName);
        return it == f->counters.end() ? 0 : it->second;
    }

private:
    struct Figures {
        double realTime = 0;
        double cpuTime = 0;
        std::map<std::string, double> counters;
    };

    const Figures* figuresOf(const std::string& name) const {
        auto exact = m_figures.find(name);
        if (exact != m_figures.end()) return &exact->second;
        for (const auto& [key, figures] : m_figures)
            if (key.rfind(name + "/", 0) == 0) return &figures;
        return nullptr;
    }
    double find(const std::string& name, double Figures::*figure) const {
        const Figures* f = figuresOf(name);
        return f == nullptr ? 0 : f->*figure;
    }

    std::map<std::string, Figures> m_figures;
};

// The whole of a benchmark program's main: runs the benchmarks the command
// line selects (after `setUp`, e.g. starting a server, once the arguments are
// read), then lets `report` print the program's ratios from their figures.
template <typename Report, typename SetUp = void (*)()>
int runAndReport(int argc, char** argv, Report report, SetUp setUp = [] {}) {
    benchmark::Initialize(&argc, argv);
    setUp();
    RunFigures runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    report(runs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace pantu_bench

#endif
