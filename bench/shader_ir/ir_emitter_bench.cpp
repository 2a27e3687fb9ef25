// Building IR through the emitter, the way one translation does: blocks and
// instructions from the pools, released before the next translation. Each
// instruction costs one pool slot; the emitter itself allocates nothing, which
// the heap allocations counted while emitting show beside one per instruction.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/recompiler.h"
#include "bench_report.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<u64> g_heap_allocations{0};

} // namespace

// Every heap allocation of the program passes here; those made while emitting are
// counted. The library's operator delete frees with free, as before.
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}

namespace {

using namespace Shader::IR;

u64 g_emitted = 0;

// A vector-ALU-like body: register reads, float arithmetic, a compare and
// writes back, per block.
void EmitBody(IREmitter& ir, u32 lane) {
    const F32 a = ir.GetVectorReg<F32>(static_cast<VectorReg>(lane % 200));
    const F32 b = ir.GetVectorReg<F32>(static_cast<VectorReg>(lane % 200 + 1));
    const F32F64 sum = ir.FPFma(a, b, ir.Imm32(1.0f));
    const U1 less = ir.FPLessThan(sum, ir.Imm32(0.5f));
    const U32 select{ir.Select(less, ir.Imm32(1u), ir.Imm32(2u))};
    const U32U64 shifted = ir.ShiftLeftLogical(select, ir.Imm32(3u));
    ir.SetVectorReg(static_cast<VectorReg>(lane % 200 + 2), U32{shifted});
    ir.SetVectorReg(static_cast<VectorReg>(lane % 200 + 3), F32{sum});
}

void BM_TranslateLikeProgram(benchmark::State& state) {
    const auto num_blocks = static_cast<size_t>(state.range(0));
    Shader::Pools pools;
    size_t instructions = 0;
    for (auto _ : state) {
        pools.inst_pool.ReleaseContents();
        pools.block_pool.ReleaseContents();
        BlockList blocks;
        for (size_t i = 0; i < num_blocks; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        // A chain of diamonds: block i branches to i+1 and i+2.
        for (size_t i = 0; i + 1 < num_blocks; ++i) {
            blocks[i]->AddBranch(blocks[i + 1]);
            if (i + 2 < num_blocks && i % 2 == 0) {
                blocks[i]->AddBranch(blocks[i + 2]);
            }
        }
        g_counting = true;
        for (size_t i = 0; i < num_blocks; ++i) {
            IREmitter ir{*blocks[i]};
            for (u32 lane = 0; lane < 16; ++lane) {
                EmitBody(ir, lane);
            }
            instructions += blocks[i]->size();
        }
        g_counting = false;
        const BlockList post_order = PostOrder(blocks.front());
        ComputeDominators(post_order);
        ComputeDominanceFrontiers(post_order);
        benchmark::DoNotOptimize(post_order.data());
    }
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    g_emitted += instructions;
}
BENCHMARK(BM_TranslateLikeProgram)->Arg(8)->Arg(64);

} // namespace

int main(int argc, char** argv) {
    BenchReport::RunRegistered(argc, argv);
    const double per_instruction =
        static_cast<double>(g_heap_allocations.load()) / static_cast<double>(g_emitted);
    BenchReport::PrintLastLine(
        BenchReport::Text("emitting %llu instructions: %llu heap allocations, against one per "
                          "instruction for heap-allocated instructions",
                          static_cast<unsigned long long>(g_emitted),
                          static_cast<unsigned long long>(g_heap_allocations.load())),
        per_instruction, "under 0.01");
    return 0;
}
