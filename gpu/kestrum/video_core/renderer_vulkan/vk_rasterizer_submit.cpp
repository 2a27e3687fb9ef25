// Per-submission upkeep, the full stop, and the pixel shaders a debugging
// user asks to skip.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Each number is read as hexadecimal and the one character after it is skipped as a separator, so
// "1a2b,ff" gives 0x1a2b and 0xff. Parsing stops at the first text that is no number and keeps
// what it has: "1a,,2b" gives just 0x1a. Null or empty text gives an empty list.
std::vector<u64> ParseShaderHashList(const char* text) {
    std::vector<u64> hashes;
    while (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const u64 hash = std::strtoull(text, &end, 16);
        if (end == text) {
            break;
        }
        hashes.push_back(hash);
        text = *end == '\0' ? end : end + 1;
    }
    return hashes;
}

bool SkipByPixelShader(const Pipeline* pipeline) {
    // The variable is read at the first call and the list is kept for the life of the process, so
    // later changes to the environment have no effect.
    static const std::vector<u64> skipped = [] {
        const char* text = std::getenv("ZOV_SKIP_PS");
        std::vector<u64> hashes = ParseShaderHashList(text);
        if (text != nullptr) {
            std::printf("GPU: ZOV_SKIP_PS skips %zu pixel shader(s)\n", hashes.size());
        }
        return hashes;
    }();
    // With an empty list the pipeline pointer is not touched at all.
    if (skipped.empty() || !pipeline->HasStage(Shader::SwStage::Fragment)) {
        return false;
    }
    const u64 hash = pipeline->GetStage(Shader::SwStage::Fragment).pgm_hash;
    return std::find(skipped.begin(), skipped.end(), hash) != skipped.end();
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(kDrainOther, __LINE__, "OnSubmit");
    if (fault_process_pending) {
        fault_process_pending = false;
        buffer_cache.ProcessFaultBuffer();
    }
    texture_cache.ProcessDownloadImages();
    texture_cache.RunGarbageCollector();
    runtime.TickFrame();
}

void Rasterizer::Finish() {
    DrainDrawPipe(kDrainOther, __LINE__, "Finish");
    PublishSignals();
    scheduler.Finish();
}

} // namespace Vulkan
