/*
 * Loads compiled shaders from the corpus directory and takes them through translation to SPIR-V.
 * ReadCorpus turns the manifest and its binary files into CorpusShader values. Constructing a
 * Translated then lays out code and footer, finds the code again through that footer, derives the
 * stage settings from the recorded registers, and translates and emits. PushData is used
 * afterwards, since it needs the register mask in the translated program's Info.
 */
#include "corpus.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "test_program.h"
#include "video_core/amdgpu/binary_info.h"

namespace Shader::Corpus {
namespace {

// Register byte addresses of the compiler's settings.
constexpr u32 kPsResource1 = 0xB028;
constexpr u32 kPsInputEnable = 0x286CC;
constexpr u32 kPsInputAddress = 0x286D0;
constexpr u32 kVsResource1 = 0xB128;
constexpr u32 kCsResource1 = 0xB848;

// A file that can't be opened yields an empty vector, not an error, so a missing .bin becomes a
// shader with no code.
std::vector<u8> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The FLOAT_MODE and VGPRS fields every resource register 1 shares.
void SetProperties(Properties& props, u32 resource1, bool graphics) {
    const u32 vgprs = resource1 & 0x3F;
    // The field is the low six bits, scaled by stage: a value of 3 gives 16 registers for graphics
    // and 12 for compute.
    props.num_allocated_vgprs = graphics ? (vgprs + 1) * 4 : vgprs * 4;
    // The shift binds tighter than the mask, so this takes bits 12 and 13; the next three fields
    // follow in two-bit steps up to bit 19.
    props.fp_round_mode32 = static_cast<AmdGpu::FpRoundMode>(resource1 >> 12 & 3);
    props.fp_round_mode16_64 = static_cast<AmdGpu::FpRoundMode>(resource1 >> 14 & 3);
    props.fp_denorm_mode32 = static_cast<AmdGpu::FpDenormMode>(resource1 >> 16 & 3);
    props.fp_denorm_mode16_64 = static_cast<AmdGpu::FpDenormMode>(resource1 >> 18 & 3);
}

} // namespace

std::vector<u32> CorpusShader::Layout() const {
    std::vector<u32> words = code;
    AmdGpu::BinaryInfo footer{};
    std::memcpy(footer.signature.data(), AmdGpu::BinaryInfo::kSignature.data(),
                footer.signature.size());
    // Counts the code in bytes without the footer, which lets Params cut the footer off again.
    footer.length = static_cast<u32>(code.size() * sizeof(u32));
    footer.shader_hash = std::hash<std::string>{}(name);
    const size_t at = words.size();
    // The footer is appended in whole words but copied by its byte size, so that size must stay a
    // multiple of four.
    words.resize(at + sizeof(footer) / sizeof(u32));
    std::memcpy(words.data() + at, &footer, sizeof(footer));
    return words;
}

// Any stage other than "cs" or "ps" counts as vertex, including a misspelt one; Software() must
// keep the same mapping.
HwStage CorpusShader::Hardware() const {
    return stage == "cs" ? HwStage::Compute : stage == "ps" ? HwStage::Fragment : HwStage::Vertex;
}

SwStage CorpusShader::Software() const {
    return stage == "cs" ? SwStage::Compute : stage == "ps" ? SwStage::Fragment : SwStage::Vertex;
}

// The first entry wins if an address occurs twice. An absent register reads as 0, which callers
// can't tell from a stored 0.
u32 CorpusShader::Register(u32 address) const {
    for (const auto& [reg, value] : registers) {
        if (reg == address) {
            return value;
        }
    }
    return 0;
}

RuntimeInfo CorpusShader::StageSettings() const {
    RuntimeInfo runtime{};
    runtime.Initialize(Hardware(), Software());
    runtime.props.num_user_data = static_cast<u32>(user_data.size());
    switch (Hardware()) {
    case HwStage::Compute:
        SetProperties(runtime.props, Register(kCsResource1), false);
        runtime.hw.cs.workgroup_size = workgroup;
        // Rounds up to a multiple of 512 bytes: 0 stays 0, 1 gives 512 and 513 gives 1024.
        runtime.hw.cs.shared_memory_size = (lds_bytes + 511) / 512 * 512;
        break;
    case HwStage::Fragment: {
        SetProperties(runtime.props, Register(kPsResource1), true);
        auto& fs = runtime.hw.fs;
        fs.en_flags.raw = Register(kPsInputEnable);
        fs.addr_flags.raw = Register(kPsInputAddress);
        fs.num_inputs = interpolated;
        // Attribute i reads parameter i, so the inputs map straight through without reordering.
        for (u32 i = 0; i < interpolated; ++i) {
            fs.inputs[i].param_index = static_cast<u8>(i);
        }
        fs.num_samples = 1;
        // Every target an 8-bit RGBA unorm buffer written as 32-bit floats.
        for (PsColorBuffer& buffer : fs.color_buffers) {
            buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
            buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
            buffer.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
            buffer.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                              AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
        }
        break;
    }
    default:
        SetProperties(runtime.props, Register(kVsResource1), true);
        // The corpus's vertex shaders take the vertex id and three more
        // inputs, the instance id last.
        runtime.props.num_input_vgprs = 3;
        break;
    }
    return runtime;
}

std::vector<CorpusShader> ReadCorpus() {
    const std::string dir = CORPUS_DIR;
    std::ifstream manifest(dir + "/corpus.txt");
    std::vector<CorpusShader> shaders;
    std::string line;
    while (std::getline(manifest, line)) {
        // A new stream for every line starts in decimal again, so the hex mode set after the
        // counts doesn't leak into the next line.
        std::istringstream in(line);
        CorpusShader shader{};
        u32 user_count;
        in >> shader.name >> shader.stage >> user_count >> shader.lds_bytes >>
            shader.workgroup[0] >> shader.workgroup[1] >> shader.workgroup[2] >>
            shader.interpolated >> std::hex;
        // The words that follow are hexadecimal while the counts before them are decimal: "10"
        // means ten above and sixteen here.
        shader.user_data.resize(user_count);
        for (u32& word : shader.user_data) {
            in >> word;
        }
        const std::vector<u8> code = ReadBytes(dir + "/" + shader.name + ".bin");
        // The division drops a tail of one to three bytes, and the copy below is sized from the
        // rounded word count.
        shader.code.resize(code.size() / sizeof(u32));
        std::memcpy(shader.code.data(), code.data(), shader.code.size() * sizeof(u32));
        const std::vector<u8> config = ReadBytes(dir + "/" + shader.name + ".config");
        // Entries are eight bytes, address then value, in host byte order. An incomplete last
        // entry is ignored: 20 bytes give two pairs.
        for (size_t at = 0; at + 8 <= config.size(); at += 8) {
            u32 pair[2];
            std::memcpy(pair, config.data() + at, sizeof(pair));
            shader.registers.emplace_back(pair[0], pair[1]);
        }
        shaders.push_back(std::move(shader));
    }
    return shaders;
}

namespace {

// The user data lands in `registers`, which the params point at.
ShaderParams Params(const CorpusShader& shader, std::span<const u32> layout,
                    std::array<u32, 16>& registers) {
    const AmdGpu::BinaryInfo& footer =
        AmdGpu::SearchBinaryInfo(layout.data(), layout.size() * sizeof(u32));
    // A view into the caller's layout, not a copy, so the layout has to outlive it.
    const std::span<const u32> code = layout.first(footer.length / sizeof(u32));
    ShaderParams params{};
    // The array holds 16 words, so a shader may carry at most 16 user-data words; unused ones keep
    // the zeros they were initialised with.
    std::copy(shader.user_data.begin(), shader.user_data.end(), registers.begin());
    params.user_data = registers;
    params.code = code;
    params.hash = std::hash<std::string>{}(shader.name);
    return params;
}

} // namespace

// Members initialise in the order the struct declares them, and this relies on it: Params reads
// layout and fills user_data. If user_data were declared after params, its own zero initialiser
// would wipe the copied words.
Translated::Translated(const CorpusShader& shader)
    : layout{shader.Layout()}, params{Params(shader, layout, user_data)},
      info{shader.Hardware(), shader.Software(), params}, runtime_info{shader.StageSettings()},
      profile{SpirvTest::LavapipeProfile()} {
    const IR::Program program =
        TranslateProgram(params.code, pools, info, runtime_info, profile);
    Backend::Bindings bindings{};
    spirv = Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
}

// The first four words stay zero. If the mask has bits 0 and 3 set, user_data[0] goes to push[4]
// and user_data[3] to push[5], with no gap for the unread registers. Mask bits past the end of
// user_data are ignored.
std::array<u32, 32> PushData(const Info& info, std::span<const u32> user_data) {
    std::array<u32, 32> push{};
    u32 slot = 0;
    for (u32 reg = 0; reg < user_data.size(); ++reg) {
        if ((info.ud_mask.mask >> reg & 1) != 0) {
            push[4 + slot++] = user_data[reg];
        }
    }
    return push;
}

} // namespace Shader::Corpus
