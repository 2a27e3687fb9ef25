#pragma once

// Every benchmark program ends with one line: the figure it exists for beside
// its baseline and goal, "<what> ratio R (goal under|at most|at least G)".

#include <map>
#include <string>
#include <vector>

namespace BenchReport {

struct Result {
    double real_ns; // wall time per iteration
    // Processor time per iteration: the figure for one thread, as other programs on the
    // machine stretch the wall time.
    double cpu_ns;
    std::map<std::string, double> counters;
};

// Runs the benchmarks the program registered, printing them as usual, and returns
// each run under its name ("Name" or "Name/argument"). Runs that failed are absent.
std::map<std::string, Result> RunRegistered(int argc, char** argv);

// The figure of `name` in `results`; stops the program when the run is missing.
const Result& Get(const std::map<std::string, Result>& results, const std::string& name);

// printf-style text, for the description in the last line.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Processor seconds of the calling thread: other programs on the machine do
// not stretch it.
double ThreadSeconds();

// Runs this program again with glibc's per-size free lists (tcache and
// fastbins) turned off, unless they already are, and returns only then.
// Those lists hand a driver's per-command allocations back in the order an
// earlier reset freed them, each one a cold chunk; how many of a round's
// allocations they serve depends on what earlier rounds freed, so two
// recordings measured in one process would set each other's times. Stops
// the program when it cannot run again.
void RunWithNeutralHeap(char** argv);

// The median of `values` (the mean of the two middle ones for an even count).
double Median(std::vector<double> values);

// Runs both measurements of a round, `first` first in even rounds and
// `second` first in odd ones, so that neither always meets the machine the
// other left behind.
template <typename First, typename Second>
void InTurns(int round, First&& first, Second&& second) {
    if (round % 2 == 0) {
        first();
        second();
    } else {
        second();
        first();
    }
}

// Prints the last line: "<what> ratio <ratio> (goal <goal>)".
void PrintLastLine(const std::string& what, double ratio, const std::string& goal);

} // namespace BenchReport
