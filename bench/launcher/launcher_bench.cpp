// Running a program that exits at once with its output in a log through
// RunHidden beside a raw posix_spawn + waitpid with the same redirection
// (goal: at least 0.9 times the raw runs per second).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_report.h"
#include "launcher_process.h"

// Times two ways of launching the same short program, with the output of both going to one shared
// temporary log, and compares their wall time per run. POSIX leaves it to the program to declare
// environ, which the raw side passes on so that its child inherits the environment.
extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

struct Log {
    std::string path;
    int fd;
    Log() {
        char pattern[] = "/tmp/zov_launcher_bench_XXXXXX";
        fd = mkstemp(pattern);
        // mkstemp replaces the X characters in place, so the pattern must be a writable array and
        // the path is copied only afterwards.
        path = pattern;
    }
    ~Log() {
        close(fd);
        unlink(path.c_str());
    }
};

// The log is made on first use, shared by both benchmarks, and closed and deleted when the program
// exits.
Log& log() {
    static Log instance;
    return instance;
}

void BM_RawSpawn(benchmark::State& state) {
    const int fd = log().fd;
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
        pid_t pid = 0;
        if (posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ) != 0) {
            std::abort();
        }
        int status = 0;
        // Waiting makes the measured time cover the child's whole run and reaps it, so no zombies
        // pile up over the iterations.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        benchmark::DoNotOptimize(status);
    }
}

void BM_RunHidden(benchmark::State& state) {
    const int fd = log().fd;
    const ZovArgv argv{kProgram};
    for (auto _ : state) {
        int code = -1;
        if (!RunHidden(argv, "", fd, 10000, &code)) {
            std::abort();
        }
        benchmark::DoNotOptimize(code);
    }
}

// UseRealTime appends "/real_time" to the benchmark's name, and main looks the results up under
// that longer name.
BENCHMARK(BM_RawSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunHidden)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    // Wall time: the work is the child's, which the parent's processor time misses.
    const double raw = BenchReport::Get(results, "BM_RawSpawn/real_time").real_ns;
    const double hidden = BenchReport::Get(results, "BM_RunHidden/real_time").real_ns;
    // The ratio of run rates is the inverse ratio of times: 500 us raw against 550 us hidden is
    // 2000 against 1818 runs/s, or about 0.91.
    BenchReport::PrintLastLine(
        BenchReport::Text("RunHidden of a program that exits at once %.0f runs/s, raw posix_spawn "
                          "+ waitpid %.0f runs/s",
                          1e9 / hidden, 1e9 / raw),
        raw / hidden, "at least 0.9");
    return 0;
}
