// The buffer-binding trace of ZOV_TRACE_SHADER.

#include "video_core/renderer_vulkan/vk_rasterizer_bind_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// Counts buffer bindings per program, range and access, and turns the counts into text once a
// period has passed. Note does not consult the list itself, so callers ask Traces first. The mutex
// guards the counts and the report time; the hashes are read without it, as they are set only
// here.
ShaderBindingTrace::ShaderBindingTrace(const char* list, Clock::time_point now)
    : hashes{ParseShaderHashList(list)}, last_report{now} {}

bool ShaderBindingTrace::Traces(u64 program_hash) const {
    return std::find(hashes.begin(), hashes.end(), program_hash) != hashes.end();
}

void ShaderBindingTrace::Note(u64 program_hash, VAddr address, u64 size, bool is_written,
                              const char* mode) {
    std::scoped_lock lock{mutex};
    // A new key starts from a count of zero. The latest mode replaces the earlier one, and only
    // its pointer is kept, so the text must outlive the next report.
    Entry& entry = entries[Key{program_hash, address, size, is_written}];
    ++entry.count;
    entry.mode = mode;
}

std::string ShaderBindingTrace::Report(Clock::time_point now, bool uses_dma) {
    std::scoped_lock lock{mutex};
    if (now - last_report < kPeriod) {
        return {};
    }
    last_report = now;
    std::string text;
    for (const auto& [key, entry] : entries) {
        const auto& [hash, address, size, is_written] = key;
        char line[256];
        std::snprintf(line, sizeof(line),
                      "Shader %016" PRIx64 " binds %#" PRIx64 "+%#" PRIx64
                      " %s, %s, x%" PRIu64 " (uses_dma %d)\n",
                      hash, address, size, is_written ? "written" : "read", entry.mode,
                      entry.count, uses_dma ? 1 : 0);
        text += line;
    }
    entries.clear();
    return text;
}

ShaderBindingTrace& ShaderBindingTrace::Get() {
    static ShaderBindingTrace trace{std::getenv("ZOV_TRACE_SHADER"), Clock::now()};
    return trace;
}

} // namespace Vulkan
