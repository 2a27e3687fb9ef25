#include "corpus.h"

#include <cstdio>
#include <fstream>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "programs.h"

namespace BenchCorpus {

namespace {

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

} // namespace

std::map<std::string, Shader> Load() {
    auto programs = ::Shader::Test::Listing("corpus");
    auto glsl = ReadGlsl(std::string(PROGRAMS_DIR) + "/corpus.glsl");
    programs.merge(std::map{::Shader::Test::Listing("alu_corpus")});
    glsl.merge(ReadGlsl(std::string(PROGRAMS_DIR) + "/alu_corpus.glsl"));
    std::map<std::string, Shader> corpus;
    for (auto& [name, words] : programs) {
        const auto source = glsl.find(name);
        if (source == glsl.end()) {
            break;
        }
        corpus[name] = Shader{std::move(words), std::move(source->second)};
    }
    if (corpus.empty() || corpus.size() != programs.size() || corpus.size() != glsl.size()) {
        std::fprintf(stderr, "corpus incomplete\n");
        return {};
    }
    return corpus;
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

} // namespace BenchCorpus
