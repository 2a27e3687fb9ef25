#pragma once

// GPU breadcrumbs: every recorded draw, dispatch or pass is noted in its
// command stream's ring, and the GPU writes a marker before and after it.
// When the device is lost or stops making progress, the report compares
// each stream's marker with its notes and prints what finished, what was
// running and the commands around it, and saves the stuck shaders' code.
// On with ZOV_BREADCRUMBS=1 on a device with VK_AMD_buffer_marker. The hang
// files hold raw guest shader code and are written into "out/" when that
// folder is writable, else into the current directory.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace Vulkan::Breadcrumbs {

inline constexpr u32 MaxStreams = 16;
inline constexpr u32 RingSize = 32768;
inline constexpr u32 ArgSlots = 4096;
inline constexpr u32 StreamStride = 64;
inline constexpr u32 ArgsOffset = 1024;
inline constexpr u32 MarkerBufferSize = ArgsOffset + ArgSlots * 16;
inline constexpr u32 NoArgsSlot = 0xFFFFFFFF;

enum class Kind : u8 {
    Pass = 0,
    Draw = 1,
    DrawIndexed = 2,
    DrawIndirect = 3,
    Dispatch = 4,
    DispatchIndirect = 5,
};
const char* KindName(Kind kind);

// The description of one recorded command; see Kind for what each field means.
struct Crumb {
    Kind kind = Kind::Pass;
    const char* name = nullptr;
    u64 hash[2]{};
    u64 program[2]{};
    u64 address = 0;
    u32 count[3]{};
    u32 args_slot = NoArgsSlot;
};

// Registers a stream (the ring is allocated even when breadcrumbs are off);
// MaxStreams when all are taken.
u32 NewStream(const Instance& instance, const char* name);
bool Enabled();
// Stores the description and returns its id; 0 for a stream out of range.
u32 Note(u32 stream, const Crumb& crumb);
void Mark(vk::CommandBuffer cmdbuf, u32 stream, u32 id, bool after);
u32 ArgsSlot();
void CopyArgs(vk::CommandBuffer cmdbuf, vk::Buffer source, u64 offset, u32 slot);

// Brackets a pass recorded directly into a command buffer.
class Scope {
public:
    Scope(vk::CommandBuffer cmdbuf, u32 stream, const char* name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    vk::CommandBuffer cmdbuf;
    u32 stream;
    u32 id = 0;
};

// Each prints at most once per process; neither stops the process.
void ReportDeviceLost(const char* where);
void ReportStuck(const char* where);
void PrintProgress();

// Tests only: switches breadcrumbs on over a host array of MarkerBufferSize
// bytes standing in for the GPU-written buffer (nothing may be recorded
// then), and moves a stream's next note id on by `count`.
void EnableOverHostMarkers(u32* markers);
void SkipNotes(u32 stream, u64 count);

} // namespace Vulkan::Breadcrumbs
