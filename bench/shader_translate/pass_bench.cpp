// The translation driver's pass phase per shader (everything after the front
// end: SSA, folding, lowering, structurizing, dead code) against the SPIR-V
// optimizer of SPIRV-Tools running SSA rewrite, constant propagation and
// aggressive dead-code elimination on glslang's output for the equivalent
// GLSL, over the translation corpus (goal: at most 0.5 of the optimizer's
// time). Both sides are timed in processor time of this thread, as other
// programs on the machine stretch the wall time.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <glslang/Public/ShaderLang.h>
#include <spirv-tools/optimizer.hpp>

#include "bench_report.h"
#include "corpus.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace {


} // namespace

int main() {
    const auto corpus = BenchCorpus::Load();
    if (corpus.empty()) {
        return 1;
    }
    std::vector<std::vector<u32>> spirv(corpus.size());
    glslang::InitializeProcess();
    size_t index = 0;
    for (const auto& [name, shader] : corpus) {
        if (!BenchCorpus::CompileGlsl(shader, spirv[index++])) {
            std::fprintf(stderr, "glslang refused %s\n", name.c_str());
            return 1;
        }
    }
    glslang::FinalizeProcess();

    spvtools::Optimizer optimizer{SPV_ENV_VULKAN_1_2};
    optimizer.RegisterPass(spvtools::CreateSSARewritePass())
        .RegisterPass(spvtools::CreateCCPPass())
        .RegisterPass(spvtools::CreateAggressiveDCEPass());
    spvtools::OptimizerOptions options;
    options.set_run_validator(false);
    // The same run without passes: what of the optimizer's time is reading
    // the module in, writing it out and freeing it. Reported beside the
    // ratio, which times the whole run as the comparison is defined.
    spvtools::Optimizer no_passes{SPV_ENV_VULKAN_1_2};

    Shader::Pools pools;
    const Shader::Profile profile{};
    std::vector<u32> optimized;
    std::vector<double> ratios;
    double passes_total = 0, optimizer_total = 0, module_total = 0;
    constexpr int Rounds = 5;
    for (int round = 0; round < Rounds; ++round) {
        double passes = 0, optimizer_time = 0;
        index = 0;
        for (const auto& [name, shader] : corpus) {
            Shader::Info info;
            Shader::RuntimeInfo runtime_info;
            BenchCorpus::Prepare(shader, info, runtime_info);
            Shader::IR::Program program = Shader::DecodeProgram(shader.words, info);
            pools.ReleaseContents();
            Shader::Gcn::CFG cfg{pools.cfg_block_pool, program.ins_list};
            Shader::EmitControlFlowGraph(program, cfg, pools, info, runtime_info, profile);
            double start = BenchReport::ThreadSeconds();
            Shader::RunPasses(program, cfg, pools, info, runtime_info, profile);
            passes += BenchReport::ThreadSeconds() - start;

            const std::vector<u32>& words = spirv[index++];
            start = BenchReport::ThreadSeconds();
            if (!optimizer.Run(words.data(), words.size(), &optimized, options)) {
                std::fprintf(stderr, "the SPIR-V optimizer refused %s\n", name.c_str());
                return 1;
            }
            optimizer_time += BenchReport::ThreadSeconds() - start;
        }
        ratios.push_back(passes / optimizer_time);
        passes_total += passes;
        optimizer_total += optimizer_time;
    }
    // Apart from the rounds, so that it does not change what they measure.
    for (int round = 0; round < Rounds; ++round) {
        for (const std::vector<u32>& words : spirv) {
            const double start = BenchReport::ThreadSeconds();
            if (!no_passes.Run(words.data(), words.size(), &optimized, options)) {
                std::fprintf(stderr, "the SPIR-V optimizer refused a module without passes\n");
                return 1;
            }
            module_total += BenchReport::ThreadSeconds() - start;
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const double shaders = Rounds * static_cast<double>(corpus.size());
    std::printf("%zu shaders: IR passes %.1f us per shader, SPIR-V optimizer %.1f us per shader\n",
                corpus.size(), passes_total / shaders * 1e6, optimizer_total / shaders * 1e6);
    std::printf("SPIR-V optimizer without passes (module in, out and freed) %.1f us per shader\n",
                module_total / shaders * 1e6);
    std::printf("IR pass phase per shader against the SPIR-V optimizer ratio %.3f "
                "(goal at most 0.5)\n",
                ratios[ratios.size() / 2]);
    return 0;
}
