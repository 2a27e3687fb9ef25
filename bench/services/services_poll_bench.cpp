// The polls a game makes every frame, called through the pointers the
// runtime resolves for their import names, against an empty function called
// the same way (goal: each within 3x of the empty call).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench_report.h"
#include "runtime_import_names.h"
#include "runtime_np.h"
#include "runtime_services.h"
#include "win32_crash.h"

namespace {

using Poll = int32_t(uint64_t, uint64_t, uint64_t, uint64_t);

void* Resolve(const char* symbol) {
    for (std::size_t i = 0; i < import_name_count; i++) {
        if (std::strcmp(import_names[i].symbol_name, symbol) == 0) {
            const char* import_name = import_names[i].import_name;
            void* function = runtime_np_resolve(import_name);
            if (function == nullptr) {
                function = runtime_services_resolve(import_name);
            }
            if (function != nullptr) {
                return function;
            }
        }
    }
    std::fprintf(stderr, "%s does not resolve\n", symbol);
    std::abort();
}

__attribute__((noinline)) int32_t EmptyCall(uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// Arguments that every poll accepts: handle 1 and writable outputs.
alignas(16) uint8_t scratch[64];

void CallThrough(benchmark::State& state, void* function) {
    Poll* volatile poll = reinterpret_cast<Poll*>(function);
    const uint64_t out = reinterpret_cast<uint64_t>(scratch);
    for (auto _ : state) {
        benchmark::DoNotOptimize(poll(out, out, 1, out));
    }
}

const char* const kPolls[] = {"sceNetCtlGetState", "sceNetCtlCheckCallback", "sceNpCheckCallback",
                              "scePlayGoGetProgress"};

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start: with the fault dispatcher in place the
    // guest-pointer checks touch pages under recovery instead of asking the
    // kernel about each page.
    crash_win_install();
    benchmark::RegisterBenchmark("Empty", [](benchmark::State& state) {
        CallThrough(state, reinterpret_cast<void*>(&EmptyCall));
    });
    for (const char* name : kPolls) {
        void* function = Resolve(name);
        benchmark::RegisterBenchmark(name, [function](benchmark::State& state) {
            CallThrough(state, function);
        });
    }
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double empty = BenchReport::Get(results, "Empty").cpu_ns;
    double worst = 0;
    const char* worst_name = "";
    for (const char* name : kPolls) {
        const double ratio = BenchReport::Get(results, name).cpu_ns / empty;
        if (ratio > worst) {
            worst = ratio;
            worst_name = name;
        }
    }
    BenchReport::PrintLastLine(
        BenchReport::Text("per-frame polls against an empty call, worst (%s)", worst_name), worst,
        "at most 3");
    return 0;
}
