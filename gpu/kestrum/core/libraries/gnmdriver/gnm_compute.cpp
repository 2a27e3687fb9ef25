// Compute queues: rings of the game's PM4 packets mapped on the command
// processor, their doorbells, and the workload entries.

#include <array>
#include <optional>

#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "runtime_guest_pointer.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

// Per vqid - 1: the ring offset up to which it has been submitted. Under
// m_submit_lock.
std::array<u32, AmdGpu::Liverpool::NumComputeRings> asc_next_offs_dw{};

// The mapped ring of vqid, or nothing with an error line for a vqid that
// names none.
std::optional<AmdGpu::Liverpool::AscRing> MappedRing(u32 vqid, const char* what) {
    std::optional<AmdGpu::Liverpool::AscRing> ring;
    // Vqids count from 1 and slots from 0. The range test must come before the subtraction, since
    // a vqid of 0 would wrap to 0xFFFFFFFF. Either kind of miss leaves the ring empty and gets the
    // error line below.
    if (vqid >= 1 && vqid <= AmdGpu::Liverpool::NumComputeRings) {
        ring = liverpool->FindAscQueue(vqid - 1);
    }
    if (!ring) {
        LOG_ERROR(kLogClass, "{} of vqid {}, which names no mapped compute queue", what, vqid);
    }
    return ring;
}

} // namespace

// Returns the new vqid, counted from 1, or an error code that tells which argument was refused.
// Arguments are checked before a slot is taken, so a refused call maps nothing.
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    LOG_TRACE(kLogClass, "called");
    if (pipe_id > 6) {
        return static_cast<s32>(0x80D17000);
    }
    if (queue_id > 7) {
        return static_cast<s32>(0x80D17001);
    }
    if ((ring_base_addr % 256) != 0) {
        return static_cast<s32>(0x80D17003);
    }
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6 & 5 is 4.
    // Zero would pass that test, so it is refused separately.
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return static_cast<s32>(0x80D17002);
    }
    // Null passes, as 0 is a multiple of 4: the read pointer is optional, and the check and the
    // store below skip it.
    if ((reinterpret_cast<uintptr_t>(read_ptr_addr) % 4) != 0) {
        return static_cast<s32>(0x80D17004);
    }
    // The command processor reads the ring and writes the read pointer.
    if (!runtime_guest_in_mappings(ring_base_addr, u64{ring_size_dw} * 4) ||
        !runtime_guest_check("sceGnmMapComputeQueue", reinterpret_cast<const void*>(ring_base_addr),
                             u64{ring_size_dw} * 4, GuestAccess::Read)) {
        LOG_ERROR(kLogClass, "The ring at {:#x} ({} dwords) is not guest memory", ring_base_addr,
                  ring_size_dw);
        return static_cast<s32>(0x80D17003);
    }
    if (read_ptr_addr != nullptr &&
        (!runtime_guest_in_mappings(reinterpret_cast<u64>(read_ptr_addr), 4) ||
         !runtime_guest_check_out("sceGnmMapComputeQueue", read_ptr_addr))) {
        LOG_ERROR(kLogClass, "The read pointer at {} is not guest memory", fmt::ptr(read_ptr_addr));
        return static_cast<s32>(0x80D17004);
    }
    // The command processor serves 56 virtual queues.
    const std::optional<u32> slot =
        liverpool->MapAscQueue(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
    if (!slot) {
        LOG_ERROR(kLogClass, "No free compute queue for pipe {} queue {}", pipe_id, queue_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    // Adding 1 keeps 0 free, which sceGnmDingDong takes as no queue.
    const u32 vqid = *slot + 1;
    {
        // A new ring starts at its beginning.
        std::scoped_lock lock{m_submit_lock};
        // An offset left by an earlier ring in this slot would make the first doorbell submit from
        // the middle of the new one.
        asc_next_offs_dw[vqid - 1] = 0;
    }
    LOG_INFO(kLogClass, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    if (read_ptr_addr != nullptr) {
        *read_ptr_addr = 0;
    }
    return static_cast<s32>(vqid);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 /*pipePriority*/) {
    LOG_TRACE(kLogClass, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

// The result is 0 even for a vqid that names no ring; that case only gets the error line.
s32 sceGnmUnmapComputeQueue(u32 vqid) {
    if (MappedRing(vqid, "Unmap")) {
        // Work still queued on the ring ends at its next packet.
        liverpool->UnmapAscQueue(vqid - 1);
    }
    return 0;
}

// next_offs_dw is a position counted from the ring's start, not a length: what is submitted runs
// from the last doorbell's position up to this one.
void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) {
    LOG_DEBUG(kLogClass, "vqid {}, offset_dw {}", gnm_vqid, next_offs_dw);
    if (gnm_vqid == 0) {
        return;
    }
    const std::optional<AmdGpu::Liverpool::AscRing> ring = MappedRing(gnm_vqid, "Doorbell");
    if (!ring) {
        return;
    }
    const u32 slot = gnm_vqid - 1;
    const auto* base = reinterpret_cast<const u32*>(ring->base);
    const u32 ring_size_dw = ring->size_dw;
    // An offset equal to the ring's size is accepted, as it names the end of the last dword.
    if (next_offs_dw > ring_size_dw) {
        LOG_ERROR(kLogClass, "Doorbell of vqid {} at offset {} past its ring of {} dwords",
                  gnm_vqid, next_offs_dw, ring_size_dw);
        return;
    }
    std::scoped_lock lock{m_submit_lock};
    const bool decode_mode = SubmitLockOnDecode();
    // Outside decode mode the wait comes before the submission; in decode mode another wait
    // follows it instead. Both run with m_submit_lock held.
    if (!decode_mode) {
        WaitGpuIdle();
    }
    u32 offs_dw = asc_next_offs_dw[slot];
    // A doorbell that repeats the last offset has nothing new and submits nothing.
    if (next_offs_dw != offs_dw) {
        // The packets wrapped, so the ring's tail goes first to keep their order. With 1024
        // dwords, a last offset of 900 and a new one of 100, this submits 124 dwords from 900,
        // then 100 from the start.
        if (next_offs_dw < offs_dw && next_offs_dw != 0) {
            liverpool->SubmitAsc(gnm_vqid, {base + offs_dw, ring_size_dw - offs_dw}, ring->mapping);
            offs_dw = 0;
        }
        // Offset 0 means the ring was filled exactly to its end: from 900 of 1024 it submits 124
        // dwords in one piece, and the next doorbell starts at 0.
        const u32 end = next_offs_dw != 0 ? next_offs_dw : ring_size_dw;
        asc_next_offs_dw[slot] = next_offs_dw;
        liverpool->SubmitAsc(gnm_vqid, {base + offs_dw, end - offs_dw}, ring->mapping);
    }
    if (decode_mode) {
        WaitPreviousFrameAtSubmit();
    }
}

void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 /*workload_id*/) {
    LOG_DEBUG(kLogClass, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(gnm_vqid, next_offs_dw);
}

s32 sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream) {
    if (param1 == 0 || workload_stream == nullptr ||
        !runtime_guest_check_out(__func__, workload_stream)) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

// A stream of 16 or above still has its output written, as 0, a value that sceGnmEndWorkload
// refuses.
s32 sceGnmBeginWorkload(u32 workload_stream, u64* workload) {
    if (workload == nullptr || !runtime_guest_check_out(__func__, workload)) {
        return 3;
    }
    *workload = workload_stream < 16 ? 1 : 0;
    return workload_stream < 16 ? 0 : 1;
}

s32 sceGnmEndWorkload(u64 workload) {
    return workload >= 1 && workload < (u64{1} << 60) ? 0 : 2;
}

} // namespace Libraries::GnmDriver
