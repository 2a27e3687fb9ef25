/*
 * Joins each shader program with the GLSL text of the same name and prepares it for either
 * translator. Load gathers three listings, pairs them by name and returns a complete corpus or an
 * empty one, taking each stage from the name's prefix. That stage steers the rest: Prepare chooses
 * the user data and runtime settings by it, and CompileGlsl the glslang language.
 */
#include "corpus.h"

#include <array>
#include <cstdio>
#include <fstream>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "programs.h"

namespace BenchCorpus {

namespace {

// Splits the text at its "// shader " lines, whose remainder after ten characters is the name.
// Text ahead of the first such line is filed under an empty name, and a file that cannot be opened
// gives an empty map; Load's size check is what notices either.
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

// The stage corpus names its programs after their stage.
Stage StageOf(const std::string& name) {
    if (name.starts_with("vs_")) {
        return Stage::Vertex;
    }
    return name.starts_with("ps_") ? Stage::Pixel : Stage::Compute;
}

EShLanguage LanguageOf(Stage stage) {
    switch (stage) {
    case Stage::Vertex:
        return EShLangVertex;
    case Stage::Pixel:
        return EShLangFragment;
    case Stage::Compute:
        break;
    }
    return EShLangCompute;
}

} // namespace

std::map<std::string, Shader> Load() {
    std::map<std::string, std::vector<u32>> programs;
    std::map<std::string, std::string> glsl;
    for (const std::string listing : {"corpus", "alu_corpus", "stage_corpus"}) {
        // merge keeps the entry already present, so a name found in two listings stays with the
        // earlier one.
        programs.merge(std::map{::Shader::Test::Listing(listing)});
        glsl.merge(ReadGlsl(std::string(PROGRAMS_DIR) + "/" + listing + ".glsl"));
    }
    std::map<std::string, Shader> corpus;
    for (auto& [name, words] : programs) {
        const auto source = glsl.find(name);
        if (source == glsl.end()) {
            // Stopping early leaves corpus smaller than programs, which the check below reports.
            break;
        }
        corpus[name] = Shader{std::move(words), std::move(source->second), StageOf(name)};
    }
    // Moving the words and text out leaves the map entries in place, so the sizes still count.
    // With 10 programs and 11 GLSL texts, the last comparison fails.
    if (corpus.empty() || corpus.size() != programs.size() || corpus.size() != glsl.size()) {
        std::fprintf(stderr, "corpus incomplete\n");
        return {};
    }
    return corpus;
}

namespace {

// Buffer descriptor words 1 and 3: the stride, then x, y, z, w selects with the
// number and data formats.
constexpr u32 kFloat32x4 = 0xFAC | (7u << 12) | (14u << 15);
// Differs from kFloat32x4 only in the data format at bit 15. 0xFAC holds the selects 4, 5, 6 and 7
// in three bits each, lowest first.
constexpr u32 kFloat32x2 = 0xFAC | (7u << 12) | (11u << 15);
constexpr u32 Stride(u32 bytes) {
    return bytes << 16;
}

// s0..s15 as each stage's programs read them: descriptors from s4 on.
constexpr std::array<u32, 16> kVertexUserData{
    0, 0, 0, 0,
    0x1000, 0, 16, kFloat32x4,                // constants
    0x2000, Stride(16), 1024, kFloat32x4,     // positions
    0x8000, Stride(8), 1024, kFloat32x2};     // texture coordinates
// Extents are stored less one, so 255 stands for 256. The image takes s4 to s11 and the sampler
// s12 to s15.
constexpr std::array<u32, 16> kPixelUserData{
    0, 0, 0, 0,
    // A 256 x 256 RGBA8 2D image, then a sampler of all-zero fields.
    0x100, 10u << 20, 255u | (255u << 14), 0xFAC | (9u << 28), 255u << 13, 0, 0, 0,
    0, 0, 0, 0};
constexpr std::array<u32, 16> kComputeUserData{
    0, 0, 0, 0,
    0x1000, 0, 1u << 20, kFloat32x4, // raw storage
    0, 0, 0, 0, 0, 0, 0, 0};

} // namespace

// Initialize comes first in each case, before the stage's own fields are set.
void Prepare(const Shader& shader, ::Shader::Info& info, ::Shader::RuntimeInfo& runtime_info) {
    using ::Shader::HwStage;
    using ::Shader::SwStage;
    switch (shader.stage) {
    case Stage::Vertex:
        runtime_info.Initialize(HwStage::Vertex, SwStage::Vertex);
        info.user_data = kVertexUserData;
        break;
    case Stage::Pixel: {
        runtime_info.Initialize(HwStage::Fragment, SwStage::Fragment);
        info.user_data = kPixelUserData;
        runtime_info.hw.fs.addr_flags.persp_center_ena = 1;
        runtime_info.hw.fs.num_inputs = 2;
        ::Shader::PsColorBuffer& target = runtime_info.hw.fs.color_buffers[0];
        // The export format, the target format and the identity swizzle agree on four 32-bit
        // floats.
        target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        target.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                          AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
        break;
    }
    case Stage::Compute:
        runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        info.user_data = kComputeUserData;
        break;
    }
    // The length of each user-data array above.
    runtime_info.props.num_user_data = 16;
    // Copied from runtime_info after the switch, so the two records cannot disagree on the stage.
    info.hw_stage = runtime_info.hw_stage;
    info.sw_stage = runtime_info.sw_stage;
}

bool CompileGlsl(const Shader& source, std::vector<u32>& spirv) {
    const EShLanguage language = LanguageOf(source.stage);
    glslang::TShader shader(language);
    const char* text = source.glsl.c_str();
    shader.setStrings(&text, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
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
    // Cleared only here, so a failed parse or link leaves the caller's old words in place; the
    // return value has to be checked.
    spirv.clear();
    glslang::GlslangToSpv(*program.getIntermediate(language), spirv);
    return !spirv.empty();
}

} // namespace BenchCorpus
