#pragma once

// The driver's submission state: the command processor it feeds, the lock
// that orders every submission, doorbell and frame end, and the throttles
// that keep the game from running ahead of the GPU.

#include <memory>
#include <mutex>

#include "common/types.h"
#include "video_core/amdgpu/irq_controller.h"

namespace AmdGpu {
class DriverInterface;
class Liverpool;
}

namespace Libraries::GnmDriver {

// The command processor; created by the library's registration.
extern std::unique_ptr<AmdGpu::Liverpool> liverpool;

// Held by every submission, doorbell and sceGnmSubmitDone; taken before the
// throttles' own lock.
extern std::mutex m_submit_lock;

// True when held submissions are released as they are decoded (honest
// labels on and ZOV_SUBMIT_LOCK not "gpu"): the frames-in-flight throttle.
bool SubmitLockOnDecode();
// Before a submission in the GPU-idle mode: waits while the lock is set.
void WaitGpuIdle();
// After a submission in the decode mode: past the allowance, waits for the
// previous frame.
void WaitPreviousFrameAtSubmit();
// From the command processor.
void NoteFramesRetired(u64 frame);
void ReleaseSubmissionLock();
void ResetSubmissionLock(Platform::InterruptId id);
// The command processor's way back to the functions above.
AmdGpu::DriverInterface& DriverHooks();

// Submission entries: 0, 0x80D11000 for a bad request, 0x80D11081 for a
// full flip queue, or the video-out library's refusal of the flip.
s32 sceGnmSubmitCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes,
                                      u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
// Ends the frame; always 0.
s32 sceGnmSubmitDone();
// 1, or 0 while the submission lock is set.
s32 sceGnmAreSubmitsAllowed();

// Compute queues: the new vqid (1-56) or an error.
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 pipePriority);
s32 sceGnmUnmapComputeQueue(u32 vqid);
void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 workload_id);
s32 sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream);
s32 sceGnmBeginWorkload(u32 workload_stream, u64* workload);
s32 sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
