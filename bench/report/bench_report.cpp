/*
 * Runs the registered Google Benchmark cases and turns their output into figures a program can
 * compare. RunRegistered passes a reporter a map to fill; the reporter stores per-iteration times
 * and counters by run name while still printing the console table, and Get reads them back after
 * the run. The remaining helpers format the closing line, take medians, read the thread's clock
 * and restart the process with fixed malloc settings.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_report.h"

namespace BenchReport {

namespace {

// The console output as usual, and every run kept.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that a piped last line is plain text.
    explicit CollectingReporter(std::map<std::string, Result>& results_)
        : ConsoleReporter{isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular}, results{results_} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows such as means are left out, and zero iterations would make the
            // divisions below meaningless.
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            const double iterations = static_cast<double>(run.iterations);
            // A repeated name reuses its entry, so the last repetition's times win.
            Result& result = results[run.benchmark_name()];
            // Accumulated times are total seconds: 0.5 s over 1,000,000 iterations gives 500 ns.
            result.real_ns = run.real_accumulated_time * 1e9 / iterations;
            result.cpu_ns = run.cpu_accumulated_time * 1e9 / iterations;
            for (const auto& [name, counter] : run.counters) {
                result.counters[name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, Result>& results;
};

} // namespace

std::map<std::string, Result> RunRegistered(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::map<std::string, Result> results;
    CollectingReporter reporter{results};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    return results;
}

const Result& Get(const std::map<std::string, Result>& results, const std::string& name) {
    const auto it = results.find(name);
    if (it == results.end()) {
        std::fprintf(stderr, "no result for %s (filtered out or failed)\n", name.c_str());
        std::exit(1);
    }
    return it->second;
}

std::string Text(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Text longer than 511 characters is cut off, still terminated.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

void PrintLastLine(const std::string& what, double ratio, const std::string& goal) {
    std::printf("%s ratio %.3g (goal %s)\n", what.c_str(), ratio, goal.c_str());
}

// Sorts its own copy, so the caller's order stays. Needs at least one value. For {4, 1, 3, 2},
// middle is 2 and the result (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void RunWithNeutralHeap(char** argv) {
    static constexpr char kTunables[] = "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0";
    const char* current = std::getenv("GLIBC_TUNABLES");
    // glibc reads its tunables at process start, hence the restart; this match stops the restarted
    // program from looping.
    if (current != nullptr && std::strcmp(current, kTunables) == 0) {
        return;
    }
    setenv("GLIBC_TUNABLES", kTunables, 1);
    execv("/proc/self/exe", argv);
    // Reached only when execv fails, since success replaces the process.
    std::fprintf(stderr, "cannot run again with GLIBC_TUNABLES=%s: %s\n", kTunables,
                 std::strerror(errno));
    std::exit(1);
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace BenchReport
