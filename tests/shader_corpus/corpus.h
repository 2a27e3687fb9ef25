#pragma once

// The generated corpus of compiled shaders: reading it, laying a program out
// as the guest's are, and translating it with the settings the pipeline
// cache derives from the program's registers.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Corpus {

struct CorpusShader {
    std::string name;
    std::string stage; // "cs", "ps" or "vs"
    std::vector<u32> user_data;
    u32 lds_bytes;
    std::array<u32, 3> workgroup;
    u32 interpolated; // the pixel shader's attributes
    std::vector<u32> code;
    // The compiler's register settings: (register byte address, value).
    std::vector<std::pair<u32, u32>> registers;

    // The code followed by its binary-info footer.
    std::vector<u32> Layout() const;
    HwStage Hardware() const;
    SwStage Software() const;
    // The stage's settings as the pipeline cache builds them from the
    // program's registers and the draw's state.
    RuntimeInfo StageSettings() const;

private:
    u32 Register(u32 address) const;
};

std::vector<CorpusShader> ReadCorpus();

// One program laid out as the guest's, its code found through the footer as
// the pipeline cache finds it, translated through the driver and emitted.
struct Translated {
    explicit Translated(const CorpusShader& shader);

    std::vector<u32> layout;
    std::array<u32, 16> user_data{};
    ShaderParams params;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    Pools pools;
    std::vector<u32> spirv;
};

// The push-data block: four floats, then the user-data registers the
// translated program reads, in register order.
std::array<u32, 32> PushData(const Info& info, std::span<const u32> user_data);

} // namespace Shader::Corpus
