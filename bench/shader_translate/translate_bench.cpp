// GCN-to-IR translation time per shader against glslang compiling the
// equivalent GLSL to SPIR-V, over a corpus of 20 to 2,000 instructions with
// branches and loops, of ALU-heavy straight-line code and of vertex, pixel
// and compute shaders (goal: at most 0.5 of glslang's time).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <glslang/Public/ShaderLang.h>

#include "corpus.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const auto corpus = BenchCorpus::Load();
    if (corpus.empty()) {
        return 1;
    }
    glslang::InitializeProcess();
    // One set of pools lives outside both loops, so the same pools serve each shader in all five
    // rounds.
    Shader::Pools pools;
    const Shader::Profile profile{};
    std::vector<u32> spirv;
    std::vector<double> ratios;
    double gcn_total = 0, glsl_total = 0;
    for (int round = 0; round < 5; ++round) {
        double gcn = 0, glslang_time = 0;
        for (const auto& [name, shader] : corpus) {
            Shader::Info info;
            Shader::RuntimeInfo runtime_info;
            // Prepare fills the fresh info objects before the clock starts, so its cost counts for
            // neither side.
            BenchCorpus::Prepare(shader, info, runtime_info);
            auto start = Clock::now();
            // The program is a named local, so it is destroyed at the end of the loop body, after
            // both timings have been taken.
            const Shader::IR::Program program =
                Shader::TranslateProgram(shader.words, pools, info, runtime_info, profile);
            gcn += Seconds(start);
            start = Clock::now();
            if (!BenchCorpus::CompileGlsl(shader, spirv)) {
                std::fprintf(stderr, "glslang refused %s\n", name.c_str());
                return 1;
            }
            glslang_time += Seconds(start);
        }
        // Each round gives one ratio of summed times, so a long shader weighs more than a short
        // one.
        ratios.push_back(gcn / glslang_time);
        gcn_total += gcn;
        glsl_total += glslang_time;
    }
    glslang::FinalizeProcess();
    // Sorting puts the median in the middle: with five rounds, index 5 / 2 = 2 is the third
    // smallest ratio.
    std::sort(ratios.begin(), ratios.end());
    // The 5.0 has to match the number of rounds. With 40 shaders, for example, the totals are
    // divided by 200 translations.
    const double shaders = 5.0 * static_cast<double>(corpus.size());
    std::printf("%zu shaders: GCN to IR %.1f us per shader, GLSL to SPIR-V %.1f us per shader\n",
                corpus.size(), gcn_total / shaders * 1e6, glsl_total / shaders * 1e6);
    std::printf("GCN-to-IR translation time per shader against glslang ratio %.3f "
                "(goal at most 0.5)\n",
                ratios[ratios.size() / 2]);
    return 0;
}
