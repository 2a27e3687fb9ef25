#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

// Steps over the submitted packets; compute packets are not decoded yet.
Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid) {
    (void)vqid;
    std::span<const u32> remaining = acb;
    while (!remaining.empty()) {
        ProcessCommands();
        const auto* header = reinterpret_cast<const PM4Header*>(remaining.data());
        remaining = NextPacket(remaining, header->type == 3 ? header->type3.NumWords() : 1);
    }
    co_return;
}

} // namespace AmdGpu
