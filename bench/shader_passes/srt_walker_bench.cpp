// Refreshing a flat user-data buffer through a generated walker against a
// plain C++ gather of the same words from the same table tree: a root table
// of 48 words with two nested tables of 32 words each (goal: at most 1.25
// times the gather's time).

#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

// Builds both sides of the comparison from one set of tables: the constructor links the tables by
// address, writes IR that reads every word of them, runs the flattening pass, and notes which slot
// each word was given. The tables must not be resized afterwards, as words and the pointers stored
// in the tables are raw addresses into them.
struct Tree {
    // A deque keeps the references returned by Table valid while further tables are appended.
    std::deque<std::vector<u32>> tables;
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    // (source word, slot) of every flattened read: what the gather copies.
    std::vector<std::pair<const u32*, u32>> words;
    Pools pools;
    Info info;

    std::vector<u32>& Table(size_t dwords) {
        auto& table = tables.emplace_back(dwords);
        for (size_t i = 0; i < dwords; ++i) {
            // The new table is already counted in size(), so the root holds 1000 to 1047 and the
            // nested tables 2000 to 2031 and 3000 to 3031.
            table[i] = static_cast<u32>(tables.size() * 1000 + i);
        }
        return table;
    }
    // Splits the address into low word, then high word, so at must have two words of room.
    static void Point(u32* at, const std::vector<u32>& table) {
        const u64 address = reinterpret_cast<u64>(table.data());
        at[0] = static_cast<u32>(address);
        at[1] = static_cast<u32>(address >> 32);
    }

    Tree() {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        auto& root = Table(48);
        auto& first = Table(32);
        auto& second = Table(32);
        Point(&root[0], first);
        Point(&root[2], second);
        Point(&user_data[0], root);
        info.user_data = user_data;

        IR::Program program{info};
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        IR::IREmitter ir{*block};
        const IR::Value root_ptr = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg::S0),
                                                         ir.GetUserData(IR::ScalarReg::S1));
        std::vector<std::pair<IR::U32, const u32*>> reads;
        // Words 0 to 3 are the two nested pointers, which the next loop reads, so this one starts
        // at 4 and adds 44 reads.
        for (u32 i = 4; i < 48; ++i) {
            reads.emplace_back(ir.ReadConst(root_ptr, ir.Imm32(i)), &root[i]);
        }
        // The offsets match the Point calls above. Each pass adds two pointer words and 32 table
        // words, which brings the reads to 44 + 2 * 34 = 112.
        for (const auto& [at, table] : {std::pair{0u, &first}, std::pair{2u, &second}}) {
            const IR::U32 lo = ir.ReadConst(root_ptr, ir.Imm32(at));
            const IR::U32 hi = ir.ReadConst(root_ptr, ir.Imm32(at + 1));
            reads.emplace_back(lo, &root[at]);
            reads.emplace_back(hi, &root[at + 1]);
            const IR::Value ptr = ir.CompositeConstruct(lo, hi);
            for (u32 i = 0; i < 32; ++i) {
                reads.emplace_back(ir.ReadConst(ptr, ir.Imm32(i)), &(*table)[i]);
            }
        }
        program.post_order_blocks = IR::PostOrder(block);
        Optimization::FlattenExtendedUserdataPass(program);
        // Slots exist only once the pass has run. Just addresses and slot numbers are kept, so
        // words does not depend on the local program.
        for (const auto& [read, source] : reads) {
            words.emplace_back(source, Optimization::GetFlatbufOffset(read.Inst()));
        }
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so construction is
// not measured.
Tree& GetTree() {
    static Tree tree;
    return tree;
}

void BM_WalkerRefresh(benchmark::State& state) {
    Info& info = GetTree().info;
    for (auto _ : state) {
        info.RefreshFlatBuf();
        benchmark::DoNotOptimize(info.flattened_ud_buf.data());
    }
}
BENCHMARK(BM_WalkerRefresh);

// The same refresh with the words gathered in C++ from a list.
void BM_PlainGather(benchmark::State& state) {
    Tree& tree = GetTree();
    std::vector<u32> flat(tree.info.srt_info.flattened_bufsize_dw);
    for (auto _ : state) {
        // Slots 0 to 15 mirror the user data, so flat must hold at least 16 words.
        std::fill_n(flat.begin(), 16, 0u);
        std::copy(tree.user_data.begin(), tree.user_data.end(), flat.begin());
        for (const auto& [source, slot] : tree.words) {
            flat[slot] = *source;
        }
        benchmark::DoNotOptimize(flat.data());
        // Makes the compiler treat the writes to flat as observed, so the copy loop cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainGather);

} // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double walker = BenchReport::Get(results, "BM_WalkerRefresh").cpu_ns;
    const double gather = BenchReport::Get(results, "BM_PlainGather").cpu_ns;
    BenchReport::PrintLastLine(
        BenchReport::Text("flat-buffer refresh of %zu words through the walker against a plain "
                          "gather",
                          GetTree().words.size()),
        walker / gather, "at most 1.25");
    return 0;
}
