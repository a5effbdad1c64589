// main() for benchmark programs that compare our code with a reference in
// the same run: after the run it prints one line per pair,
//   "ratio <ours> / <reference> = <x>"  (time of ours over time of reference)
// so that a figure below 1 means we are faster.
#ifndef KSTV_BENCH_RATIO_H
#define KSTV_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kstv_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that logs and pipes read cleanly.
    RatioReporter()
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular)
    {
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// pairs: {ours, reference} benchmark names as printed (with arguments).
inline int runWithRatios(int argc, char **argv,
                         const std::vector<std::pair<std::string, std::string>> &pairs)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto &p : pairs) {
        auto a = reporter.times.find(p.first), b = reporter.times.find(p.second);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0)
            continue;
        std::fflush(stdout);
        std::printf("ratio %s / %s = %.3f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace kstv_bench

#endif
