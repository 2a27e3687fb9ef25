/*
 * Runs the constant engine's command stream as a coroutine: it walks PM4 type 3 packets, copies
 * their data into a RAM array and dumps ranges of that array to guest memory. ProcessGraphics owns
 * the outermost task and resumes it. The two meet in cblock, where ce_count is raised here and
 * de_count by the draw engine. ce_progress counts the packets begun, so that the resumer can tell
 * a task that moved from one that is stuck.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_packets.h"
#include "video_core/rasterizer_interface.h"
#include "zov_ce_stats.h"

namespace AmdGpu {

// Static, so the reset of cblock in ProcessGraphics clears the counters but leaves this data: what
// one submission wrote can be dumped by a later one.
std::array<u8, Liverpool::ConstantEngine::kRamBytes> Liverpool::ConstantEngine::constants_heap{};

namespace {

constexpr u32 kRamBytes = Liverpool::ConstantEngine::kRamBytes;

// The part of [offset, offset + size) inside the constant RAM; the rest is
// dropped with a warning.
u32 ClipToRam(const char* packet, u32 offset, u64 size) {
    // An offset at or past the end yields 0, which also keeps the subtraction from wrapping. Of
    // 0x100 bytes at kRamBytes - 0x40, 0x40 are kept.
    const u64 inside = offset < kRamBytes ? std::min<u64>(size, kRamBytes - offset) : 0;
    if (inside < size) {
        LOG_WARNING("Render", "{} reaches past the constant RAM (offset {:#x}, {} bytes); {} "
                    "bytes used", packet, offset, size, inside);
    }
    return static_cast<u32>(inside);
}

} // namespace

Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb) {
    std::span<const u32> remaining = ccb;
    while (!remaining.empty()) {
        ProcessCommands();
        // Counted before the packet acts, so a resume that only repeats a failed counter test adds
        // nothing here.
        ++ce_progress;
        const u32* at = remaining.data();
        const auto* header = reinterpret_cast<const PM4Header*>(at);
        if (header->type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", static_cast<u32>(header->type));
        }
        const u32 size = header->type3.NumWords();
        const u32 count = header->type3.count;
        if (size > remaining.size()) {
            // Cut off by the end of the buffer: never acted on.
            ReportBadPacket(ccb.data(), ccb.size(), at, ~u64{0}, 0);
            NextPacket(remaining, size);
            break;
        }
        const auto fields = [&](u64 bytes) {
            if (u64{size} * 4 < bytes) {
                ReportBadPacket(ccb.data(), ccb.size(), at, ~u64{0}, 0);
                ASSERT_MSG(false, "PM4 packet {} of {} dwords is shorter than its layout",
                           NameOf(header->type3.Opcode()), size);
            }
        };
        switch (header->type3.Opcode()) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::WriteConstRam: {
            fields(sizeof(PM4WriteConstRam));
            const auto& packet = *reinterpret_cast<const PM4WriteConstRam*>(at);
            // The data are the packet's payload after the offset.
            const u64 bytes = std::min<u64>(count, size - 2) * 4;
            const u32 inside = ClipToRam("WriteConstRam", packet.offset, bytes);
            std::memcpy(ConstantEngine::constants_heap.data() + packet.offset, packet.Data(),
                        inside);
            break;
        }
        case PM4ItOpcode::DumpConstRam: {
            fields(sizeof(PM4DumpConstRam));
            const auto& packet = *reinterpret_cast<const PM4DumpConstRam*>(at);
            const VAddr destination = packet.Address();
            const u32 bytes = packet.num_dw * 4u;
            if (ZovCeStats::Enabled()) {
                ZovCeStats::NoteWrite(ZovCeStats::Writer::ConstantEngine, destination, bytes);
            }
            // The wait must come before the write: PostDmaData notes the sources of copies that
            // may still be queued, and overwriting one early would change what the copy moves.
            if (rasterizer != nullptr) {
                rasterizer->WaitForPendingReads(destination, bytes);
            }
            const u32 inside = ClipToRam("DumpConstRam", packet.offset, bytes);
            const u8* source = ConstantEngine::constants_heap.data() + packet.offset;
            if (!GuestMemory::Write(destination, source, inside)) {
                ReportBadPacket(ccb.data(), ccb.size(), at, ~u64{0}, 0);
                ASSERT_MSG(false,
                           "DumpConstRam reaches {:#x} ({} bytes), which is not guest memory",
                           destination, inside);
            }
            if (rasterizer != nullptr && !rasterizer->CpuWriteTracking()) {
                rasterizer->NoteCommandWriteInOrder(destination, source, inside);
            }
            break;
        }
        case PM4ItOpcode::IndirectBufferConst: {
            fields(sizeof(PM4CmdIndirectBuffer));
            const auto& packet = *reinterpret_cast<const PM4CmdIndirectBuffer*>(at);
            const std::span<const u32> buffer{reinterpret_cast<const u32*>(packet.Address()),
                                              packet.ib_size};
            if (!GuestMemory::Probe(buffer)) {
                ReportBadPacket(ccb.data(), ccb.size(), at, ~u64{0}, 0);
                ASSERT_MSG(false, "Constant indirect buffer at {:#x} of {} dwords is not guest "
                           "memory", packet.Address(), buffer.size());
            }
            // The child ends before the next packet here is read, and its yields are passed up, so
            // a resume of the outermost task reaches the innermost buffer.
            OwnedTask child{ProcessCeUpdate(buffer)};
            child.Resume();
            while (!child.Done()) {
                co_yield Task::promise_type::empty;
                child.Resume();
            }
            break;
        }
        case PM4ItOpcode::IncrementCeCounter:
            // Comes after the dumps ahead of it in the stream, which is what lets WaitOnCeCounter
            // release the draw engine.
            ++cblock.ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            fields(sizeof(PM4CmdWaitOnDeCounterDiff));
            const u32 diff = reinterpret_cast<const PM4CmdWaitOnDeCounterDiff*>(at)->diff;
            // Wrapping: a constant engine ahead of the draw engine waits too.
            while (cblock.de_count - cblock.ce_count >= diff) {
                co_yield Task::promise_type::empty;
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(header->type3.Opcode()), count + 1);
        }
        remaining = NextPacket(remaining, size);
    }
}

} // namespace AmdGpu
