// Decoding speed over a large generated program in a typical shader mix,
// against memcpy of the same bytes on one core in the same run (goal: the
// ratio that 50 million instructions per second gives on the machine the
// goal was set on).

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/decode.h"
#include "bench_report.h"

namespace {

using namespace Shader::Gcn;

// Instructions as llvm-mc encodes them for Sea Islands.
const std::vector<std::vector<u32>> kMix = {
    {0xC0800510},             // s_load_dwordx4 s[0:3], s[4:5], 0x10
    {0xC2000501},             // s_buffer_load_dword s0, s[4:7], 0x1
    {0xBF8C0070},             // s_waitcnt vmcnt(0) lgkmcnt(0)
    {0x80020201},             // s_add_u32 s2, s1, s2
    {0xBE84047E},             // s_mov_b64 s[4:5], exec
    {0x06020702},             // v_add_f32 v1, v2, v3
    {0x060206FF, 0x3F800001}, // v_add_f32 v1, 0x3f800001, v3
    {0x10020702},             // v_mul_f32 v1, v2, v3
    {0x7E020302},             // v_mov_b32 v1, v2
    {0x7C020501},             // v_cmp_lt_f32 vcc, v1, v2
    {0xD2820001, 0x04120702}, // v_mad_f32 v1, v2, v3, v4
    {0xD2060A01, 0x28020702}, // v_add_f32_e64 v1, -v2, |v3| clamp mul:2
    {0xD24A0801, 0x00020702}, // v_add_i32_e64 v1, s[8:9], v2, v3
    {0xC8040D02},             // v_interp_p1_f32 v1, v2, attr3.y
    {0xE0305010, 0x01010102}, // buffer_load_dword v1, v2, s[4:7], s1 offen offset:16 glc
    {0xF0800F00, 0x00820004}, // image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
    {0xD8340000, 0x00000201}, // ds_write_b32 v1, v2
    {0xF800180F, 0x03020100}, // exp mrt0 v0, v1, v2, v3 done vm
};

std::vector<u32> GenerateProgram(std::size_t instructions) {
    std::mt19937 rng(1234);
    std::vector<u32> words;
    for (std::size_t i = 0; i < instructions; ++i) {
        const auto& inst = kMix[rng() % kMix.size()];
        words.insert(words.end(), inst.begin(), inst.end());
    }
    return words;
}

void BM_DecodeProgram(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::vector<u32> program = GenerateProgram(count);
    GcnDecodeContext context;
    for (auto _ : state) {
        GcnCodeSlice code(program.data(), program.data() + program.size());
        while (!code.atEnd()) {
            GcnInst inst = context.decodeInstruction(code);
            benchmark::DoNotOptimize(inst);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodeProgram)->Arg(1 << 20);

// The baseline: the same program's bytes copied once per iteration.
void BM_CopyProgram(benchmark::State& state) {
    const std::vector<u32> program = GenerateProgram(static_cast<std::size_t>(state.range(0)));
    std::vector<u32> copy(program.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy.data());
        std::memcpy(copy.data(), program.data(), program.size() * sizeof(u32));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.size() * sizeof(u32)));
}
BENCHMARK(BM_CopyProgram)->Arg(1 << 20);

// As the translation driver uses it: every record appended to a list.
void BM_DecodeIntoList(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::vector<u32> program = GenerateProgram(count);
    GcnDecodeContext context;
    std::vector<GcnInst> list;
    list.reserve(count);
    for (auto _ : state) {
        list.clear();
        GcnCodeSlice code(program.data(), program.data() + program.size());
        while (!code.atEnd()) {
            list.push_back(context.decodeInstruction(code));
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodeIntoList)->Arg(1 << 16);

} // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    // Decoding's speed over memcpy's on the same bytes when decoding runs at 50 million
    // instructions per second (5.77 bytes each): memcpy's median on an idle machine was
    // 42 GB/s (Release, five runs).
    constexpr double kGoal = 0.0069;
    const double decode_ns = BenchReport::Get(results, "BM_DecodeProgram/1048576").cpu_ns;
    const double copy_ns = BenchReport::Get(results, "BM_CopyProgram/1048576").cpu_ns;
    const double bytes = static_cast<double>(GenerateProgram(1 << 20).size() * sizeof(u32));
    std::printf("decoding %.1f million instructions (%.0f MB) per second; memcpy %.0f MB per second\n",
                (1 << 20) * 1e3 / decode_ns, bytes * 1e3 / decode_ns, bytes * 1e3 / copy_ns);
    BenchReport::PrintLastLine("GCN decode against memcpy of the same bytes", copy_ns / decode_ns,
                               BenchReport::Text("at least %g", kGoal));
    return 0;
}
