// GCN-to-IR translation time per shader against glslang compiling the
// equivalent GLSL to SPIR-V, over a corpus of 20 to 2,000 instructions with
// branches and loops and of ALU-heavy straight-line code (goal: at most 0.5
// of glslang's time).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "programs.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> ReadGlsl(const std::string& path) {
    std::ifstream file(path);
    std::map<std::string, std::string> shaders;
    std::string line, name;
    while (std::getline(file, line)) {
        if (line.rfind("// shader ", 0) == 0) {
            name = line.substr(10);
            continue;
        }
        shaders[name] += line + "\n";
    }
    return shaders;
}

bool CompileGlsl(const std::string& source, std::vector<u32>& spirv) {
    glslang::TShader shader(EShLangCompute);
    const char* text = source.c_str();
    shader.setStrings(&text, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, EShLangCompute, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
    if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
        std::fprintf(stderr, "%s\n", shader.getInfoLog());
        return false;
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(EShMsgDefault)) {
        return false;
    }
    spirv.clear();
    glslang::GlslangToSpv(*program.getIntermediate(EShLangCompute), spirv);
    return !spirv.empty();
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    auto programs = Shader::Test::Listing("corpus");
    auto glsl = ReadGlsl(std::string(PROGRAMS_DIR) + "/corpus.glsl");
    programs.merge(std::map{Shader::Test::Listing("alu_corpus")});
    glsl.merge(ReadGlsl(std::string(PROGRAMS_DIR) + "/alu_corpus.glsl"));
    if (programs.empty() || programs.size() != glsl.size()) {
        std::fprintf(stderr, "corpus incomplete\n");
        return 1;
    }
    glslang::InitializeProcess();
    Shader::Pools pools;
    Shader::RuntimeInfo runtime_info;
    runtime_info.Initialize(Shader::HwStage::Compute, Shader::SwStage::Compute);
    const Shader::Profile profile{};
    std::vector<u32> spirv;
    std::vector<double> ratios;
    double gcn_total = 0, glsl_total = 0;
    for (int round = 0; round < 5; ++round) {
        double gcn = 0, glslang_time = 0;
        for (const auto& [name, words] : programs) {
            Shader::Info info;
            info.hw_stage = Shader::HwStage::Compute;
            info.sw_stage = Shader::SwStage::Compute;
            auto start = Clock::now();
            const Shader::IR::Program program =
                Shader::TranslateProgram(words, pools, info, runtime_info, profile);
            gcn += Seconds(start);
            start = Clock::now();
            if (!CompileGlsl(glsl.at(name), spirv)) {
                std::fprintf(stderr, "glslang refused %s\n", name.c_str());
                return 1;
            }
            glslang_time += Seconds(start);
        }
        ratios.push_back(gcn / glslang_time);
        gcn_total += gcn;
        glsl_total += glslang_time;
    }
    glslang::FinalizeProcess();
    std::sort(ratios.begin(), ratios.end());
    const double shaders = 5.0 * static_cast<double>(programs.size());
    std::printf("%zu shaders: GCN to IR %.1f us per shader, GLSL to SPIR-V %.1f us per shader\n",
                programs.size(), gcn_total / shaders * 1e6, glsl_total / shaders * 1e6);
    std::printf("GCN-to-IR translation time per shader against glslang ratio %.3f "
                "(goal at most 0.5)\n",
                ratios[ratios.size() / 2]);
    return 0;
}
