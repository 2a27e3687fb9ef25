// Building a module of 100,000 instructions, beside writing the same words
// into a plain vector (the floor any builder pays). Goal: within 3x.

#include <benchmark/benchmark.h>
#include <sirit/sirit.h>
#include "bench_report.h"

namespace {

constexpr int kInstructions = 100'000;

// A compute function of arithmetic, constants requested as emitters do
// (most of them already declared), loads, stores and composite extracts.
std::vector<std::uint32_t> BuildModule() {
    // The version word means SPIR-V 1.5, which is why the entry point below has to list the
    // private variable in its interface.
    Sirit::Module m(0x00010500);
    m.AddCapability(spv::Capability::Shader);
    const Sirit::Id void_type = m.TypeVoid();
    const Sirit::Id u32 = m.TypeInt(32, false);
    const Sirit::Id f32 = m.TypeFloat(32);
    const Sirit::Id f32x4 = m.TypeVector(f32, 4);
    const Sirit::Id pointer = m.TypePointer(spv::StorageClass::Private, u32);
    const Sirit::Id variable = m.AddGlobalVariable(pointer, spv::StorageClass::Private);
    const Sirit::Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    Sirit::Id value = m.OpLoad(u32, variable);
    Sirit::Id vector = m.OpUndef(f32x4);
    // Each pass emits four instructions, and i runs from 2 in steps of 4 while below 99,998, which
    // makes 24,999 passes or 99,996 instructions. The load and undef before the loop and the store
    // and return after it bring that to 100,000; declarations, label and function brackets come on
    // top.
    for (int i = 2; i < kInstructions - 2; i += 4) {
        // i & 63 goes through 2, 6, ... 62 and then repeats, so only 16 different integer
        // constants are requested. Adding to the previous value chains the passes together.
        value = m.OpIAdd(u32, value, m.Constant(u32, static_cast<std::uint32_t>(i & 63)));
        // Starting at 2 and stepping by 4 keeps i & 3 at 2, a valid component of the four-wide
        // vector.
        const Sirit::Id x = m.OpCompositeExtract(f32, vector, static_cast<std::uint32_t>(i & 3));
        vector = m.OpVectorTimesScalar(f32x4, vector, m.OpFMul(f32, x, m.Constant(f32, 0.5f)));
    }
    m.OpStore(variable, value);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", std::array{variable});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1, 1, 1);
    return m.Assemble();
}

void BM_BuildModule(benchmark::State& state) {
    for (auto _ : state) {
        // The timed span covers the declarations, the instructions, the final assembly and the
        // release of the returned words.
        benchmark::DoNotOptimize(BuildModule());
    }
    state.SetItemsProcessed(state.iterations() * kInstructions);
}
BENCHMARK(BM_BuildModule)->Unit(benchmark::kMillisecond);

// The same words, appended instruction by instruction to one vector.
void BM_PlainVectorSameWords(benchmark::State& state) {
    // The words are built once, outside the timed loop.
    const std::vector<std::uint32_t> words = BuildModule();
    for (auto _ : state) {
        // The first five words are the SPIR-V header, which has no instruction length to read.
        // Nothing is reserved, so the vector's regrowth is part of the measured floor.
        std::vector<std::uint32_t> out(words.begin(), words.begin() + 5);
        for (std::size_t at = 5; at < words.size();) {
            // The high half of an instruction's first word is its length, that word included. An
            // OpIAdd starts with 0x00050080, so count is 5 and the next instruction begins five
            // words on.
            const std::size_t count = words[at] >> 16;
            for (std::size_t k = 0; k < count; ++k) {
                out.push_back(words[at + k]);
            }
            at += count;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kInstructions);
}
BENCHMARK(BM_PlainVectorSameWords)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    // These lookups use the registered function names as text, so renaming a benchmark means
    // changing its string here too.
    const double module = BenchReport::Get(results, "BM_BuildModule").cpu_ns;
    const double plain = BenchReport::Get(results, "BM_PlainVectorSameWords").cpu_ns;
    BenchReport::PrintLastLine(
        BenchReport::Text("building a module of %d instructions %.2f ms, the same words into a "
                          "plain vector %.2f ms",
                          kInstructions, module / 1e6, plain / 1e6),
        module / plain, "at most 3");
    return 0;
}
