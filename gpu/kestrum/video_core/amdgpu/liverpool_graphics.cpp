#include "common/assert.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

// Walks the command buffer and keeps the register file current; draws,
// dispatches, fences and waits are not decoded yet.
Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 seq,
                                std::shared_ptr<SubmittedCopy> copy) {
    (void)ccb;
    (void)copy;
    const s32 depth = g_dcb_depth;
    bool warned_clipped = false;
    std::span<const u32> remaining = dcb;
    while (!remaining.empty()) {
        ProcessCommands();
        const auto* header = reinterpret_cast<const PM4Header*>(remaining.data());
        u32 size = 1;
        switch (header->type) {
        case 0:
            ReportBadPacket(dcb.data(), dcb.size(), remaining.data(), seq, depth);
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                            header->type0.base, header->type0.count + 1);
        case 1:
            ReportBadPacket(dcb.data(), dcb.size(), remaining.data(), seq, depth);
            UNREACHABLE_MSG("Wrong PM4 type {}", 1);
        case 2:
            break;
        case 3:
            size = header->type3.NumWords();
            if (size > remaining.size()) {
                // Cut off by the end of the buffer: never acted on.
                ReportBadPacket(dcb.data(), dcb.size(), remaining.data(), seq, depth);
                break;
            }
            if (!ApplyGraphicsRegisterPacket(regs, header, gfx_reg_checksum, &pipe_dirty) &&
                !warned_clipped) {
                warned_clipped = true;
                LOG_WARNING("Render",
                            "Register packet at {} writes past its register space; only the "
                            "values inside it were written",
                            fmt::ptr(header));
            }
            break;
        }
        remaining = NextPacket(remaining, size);
    }
    co_return;
}

} // namespace AmdGpu
