// Shader module compilation and the shader dumps.

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

void EnsureFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code form does not throw, and the error is dropped. A missing folder shows up in
    // DumpShader as a file that does not open.
    std::filesystem::create_directories(folder, error);
}

} // namespace

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, size_t perm_idx,
                                              Shader::Backend::Bindings& bindings,
                                              u64& spirv_hash) {
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", info.hw_stage, info.pgm_hash,
             perm_idx != 0 ? "(permutation)" : "");
    // Written before the translation, so the guest code is on disk even if translating it stops
    // the process.
    DumpShader(code, info.pgm_hash, info.hw_stage, perm_idx, "bin");

    const CompileTimer timer;
    const Shader::IR::Program program =
        Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    std::vector<u32> spirv =
        Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    DumpShader(spirv, info.pgm_hash, info.hw_stage, perm_idx, "spv");
    // Replacement shaders are not read; the folder is kept for the tools
    // that expect it.
    EnsureFolder(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch");

    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = CompileSPV(spirv, device);
    // Moves the words away, so the dump and the module's creation, which both read them, have to
    // come first. The returned hash goes to the caller through spirv_hash.
    spirv_hash = RegisterShaderBinary(std::move(spirv), info.pgm_hash, perm_idx);
    SetObjectName(device, module, GetShaderName(info.hw_stage, info.pgm_hash, perm_idx));
    return module;
}

void PipelineCache::DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage,
                               size_t perm_idx, std::string_view ext) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    EnsureFolder(folder);
    // Guest code and SPIR-V of one permutation share a name and differ only in the extension,
    // "bin" or "spv".
    const auto path = folder / fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), ext);
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::BinaryFile,
                                  Common::FS::FileShareFlag::ShareReadOnly};
    // A file that cannot be opened only loses the dump; compilation goes on without a message.
    if (file.IsOpen()) {
        file.WriteSpan({reinterpret_cast<const u8*>(code.data()), code.size_bytes()});
    }
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<size_t> perm_idx) {
    // Tests whether an index was given, not its value, so permutation 0 still gets the suffix
    // "_0".
    if (perm_idx) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *perm_idx);
    }
    // The width of 18 includes the "0x", which leaves 16 digits: hash 0x1234 is written as
    // 0x0000000000001234, so names of one stage have equal length and sort by hash.
    return fmt::format("{}_{:#018x}", stage, hash);
}

} // namespace Vulkan
