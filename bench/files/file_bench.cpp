// Reading a 256 MiB file through the guest's file calls beside a direct read
// loop over the same file (goal: within 1.2x of the direct loop).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime_file.h"
#include "win32_compat.h"
#include "win32_crash.h"
#include "bench_report.h"

namespace {

// Measures whole passes over one temporary file, once with plain read calls and once through the
// runtime's file layer. Both benchmarks share a fixture that writes the file, points the runtime
// at its directory and holds the buffer that both read into, so the two loops differ only in the
// calls they make. main installs the crash handler first, runs both and divides their CPU times.
constexpr size_t kFileSize = size_t(256) << 20;
constexpr size_t kChunk = size_t(1) << 20;

struct Fixture {
    std::string base;
    std::string path;
    std::vector<char> buffer = std::vector<char>(kChunk);

    Fixture() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zov_file_bench_XXXXXX";
        base = mkdtemp(pattern);
        path = base + "/big.bin";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(kChunk, 'z');
        for (size_t done = 0; done < kFileSize; done += kChunk) {
            if (write(fd, block.data(), kChunk) != ssize_t(kChunk)) {
                std::abort();
            }
        }
        close(fd);
        runtime_file_configure(base.c_str(), (base + "/user").c_str());
    }
    ~Fixture() { runtime_win_remove_tree(base.c_str()); }
};

Fixture& fixture() {
    // Built on the first call, which both benchmarks make before their timed loop, so writing the
    // file is not measured. It lives until the program exits, when its destructor removes the
    // directory.
    static Fixture f;
    return f;
}

void BM_DirectRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const int fd = open(f.path.c_str(), O_RDONLY);
        size_t total = 0;
        // A full pass is 256 reads of 1 MiB and one more that returns 0 at the end of the file. A
        // negative result ends the loop too.
        for (ssize_t n; (n = read(fd, f.buffer.data(), kChunk)) > 0;) {
            total += size_t(n);
        }
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_GuestRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The guest path /app0 leads to the base directory that the fixture gave to
        // runtime_file_configure, so this is the same file the direct loop reads.
        const int fd = int(runtime_file_open("/app0/big.bin", 0, 0));
        size_t total = 0;
        for (int64_t n; (n = runtime_file_read(fd, f.buffer.data(), kChunk)) > 0;) {
            total += size_t(n);
        }
        runtime_file_close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

BENCHMARK(BM_DirectRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start: with the fault dispatcher in place the
    // guest-pointer checks touch pages under recovery instead of asking the
    // kernel about each page.
    crash_win_install();
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double guest = BenchReport::Get(results, "BM_GuestRead").cpu_ns;
    const double direct = BenchReport::Get(results, "BM_DirectRead").cpu_ns;
    BenchReport::PrintLastLine(
        BenchReport::Text("reading 256 MiB through the guest's file calls %.1f ms, direct read "
                          "loop %.1f ms",
                          guest / 1e6, direct / 1e6),
        guest / direct, "at most 1.2");
    return 0;
}
