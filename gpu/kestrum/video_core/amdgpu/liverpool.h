#pragma once

// The GPU front end: the register file, one queue of decoder tasks per
// hardware queue (graphics and 56 compute queues), and the GPU command
// thread that resumes those tasks in rotation, runs host commands between
// packets, retires frames and raises the GPU-idle interrupt.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/driver_interface.h"
#include "video_core/amdgpu/liverpool_task.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace VideoCore {
class RasterizerInterface;
struct PreparedDraw;
}
namespace Libraries::VideoOut {
struct VideoOutPort;
}

namespace AmdGpu {

// Indirect-buffer nesting depth handed to a child decoder when it starts.
extern s32 g_dcb_depth;

class Liverpool {
public:
    static constexpr u32 NumGfxRings = 1;
    static constexpr u32 NumComputeRings = 56;
    static constexpr u32 NumTotalQueues = NumGfxRings + NumComputeRings;
    static constexpr u32 NumColorBuffers = 8;

    struct GpuQueue {
        std::mutex m_access;
        std::atomic<u32> dcb_buffer_offset{0};
        std::atomic<u32> ccb_buffer_offset{0};
        std::vector<u32> dcb_buffer;
        std::vector<u32> ccb_buffer;
        std::deque<Task::Handle> submits;
        ComputeProgram cs_state{};
    };

    // One mapped compute ring.
    struct AscQueueInfo {
        VAddr map_addr = 0;
        u32* read_addr = nullptr;
        u32 ring_size_dw = 0;
        u32 pipe_id = 0;
        std::array<u32, 1024> tmp_packet{}; // a packet that wraps the ring end
        u32 tmp_dwords = 0;
        // Which mapping of the slot this is: a task submitted under another
        // one ends without touching the ring.
        u64 mapping = 0;
    };

    // What a doorbell reads of a mapped ring.
    struct AscRing {
        VAddr base = 0;
        u32 size_dw = 0;
        u64 mapping = 0;
    };

    // A guest write handed to the draw pipe but not yet performed.
    struct PendingFence {
        VAddr address = 0;
        u64 data = 0;
        u32 num_bytes = 0;
        u64 position = 0;
    };

    struct ConstantEngine {
        static constexpr u32 kRamBytes = 48 * 1024;
        // The on-chip constant RAM: one for the process, never cleared.
        static std::array<u8, kRamBytes> constants_heap;

        u32 ce_compare_count = 0;
        u32 ce_count = 0;
        u32 de_count = 0;
    };

    // A private copy of a submission's command buffers (ZOV_COPY_GPU_BUFFERS).
    struct SubmittedCopy {
        std::vector<u32> data; // the DCB, then the CCB
        const u32* guest_dcb = nullptr;
        u64 dcb_dwords = 0;
        const u32* guest_ccb = nullptr;
        u64 ccb_dwords = 0;
        std::chrono::steady_clock::time_point submitted;
    };

    Liverpool();
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Ends the processing thread: nothing calls the rasterizer afterwards, so
    // it may go while this object still exists. Destruction does it too.
    void Stop();

    // Queues a graphics submission (ccb may be empty).
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // Queues a compute submission on virtual queue vqid, 1-56, under the
    // given mapping of its ring's slot (the current one by default): once
    // the ring is unmapped or its slot mapped again, the task ends at its
    // next packet, so it never advances another ring's read pointer.
    void SubmitAsc(u32 vqid, std::span<const u32> acb, std::optional<u64> mapping = {});

    // Compute rings, in slots shared with the game threads that map, unmap
    // and ring them; the command thread reads a slot under the same lock.
    // MapAscQueue gives the slot, or nothing when all 56 are taken.
    std::optional<u32> MapAscQueue(VAddr ring, u32* read_ptr, u32 ring_size_dw, u32 pipe_id);
    void UnmapAscQueue(u32 slot);
    std::optional<AscRing> FindAscQueue(u32 slot);
    // Queues a decoder task on queue qid (0 graphics, 1-56 compute): the
    // tail that both submissions share.
    void SubmitTask(u32 qid, Task task);

    // True on the command thread (which decodes every queue).
    bool OnCommandThread() const {
        return std::this_thread::get_id() == gpu_id.load(std::memory_order_acquire);
    }

    // Runs func on the command thread between packets; with wait, returns
    // once it ran. On the command thread itself it runs at once.
    template <bool wait>
    void SendCommand(Common::UniqueFunction<void> func) {
        if (std::this_thread::get_id() == gpu_id.load(std::memory_order_acquire)) {
            func();
            return;
        }
        std::binary_semaphore done{0};
        {
            std::unique_lock lock{submit_mutex};
            if (commands_closed) {
                // The thread has stopped: nothing would ever run it.
                lock.unlock();
                func();
                return;
            }
            if constexpr (wait) {
                command_queue.emplace_back([func = std::move(func), &done] {
                    func();
                    done.release();
                });
            } else {
                command_queue.emplace_back(std::move(func));
            }
            ++num_commands;
            submit_cv.notify_one();
        }
        if constexpr (wait) {
            done.acquire();
        }
    }

    // Runs every queued host command, oldest first. Called between every
    // two packets: inline, so that the empty queue costs one load.
    void ProcessCommands() {
        if (num_commands.load(std::memory_order_relaxed) != 0) {
            RunQueuedCommands();
        }
    }

    // Raises GpuIdle when nothing was submitted since generation and nothing
    // is pending.
    void SignalGpuIdle(u64 generation);
    // Retires the frames whose submissions are all decoded.
    void SignalDecodedFrames();
    bool IsGpuIdle() const;
    // End of a frame's submissions; frame is 0 unless the driver holds
    // submissions until they are decoded.
    void NoteSubmitDone(u64 frame);

    // The compute registers of the queue the command thread is serving (the
    // graphics queue's outside a task), which a dispatch reads. Command
    // thread only.
    ComputeProgram& GetCsRegs() {
        return mapped_queues[std::max(curr_qid, 0)].cs_state;
    }

    void AttachRasterizer(VideoCore::RasterizerInterface* rasterizer_) {
        std::scoped_lock lock{attach_mutex};
        rasterizer = rasterizer_;
        ++attachments;
    }
    // Lets go of leaving between two packets of the command thread (at once
    // once the thread has stopped): when this returns, neither the command
    // thread nor a submission calls it again, so it may go.
    void DetachRasterizer(VideoCore::RasterizerInterface* leaving);
    void AttachVideoOutPort(Libraries::VideoOut::VideoOutPort* port) {
        vo_port = port;
    }
    void AttachDriver(DriverInterface* driver_) {
        driver = driver_;
    }

    // Applies one type-3 packet of header->NumWords() readable dwords to
    // regs when its opcode writes registers, marks the changed blocks in
    // dirty (when given) and folds the packet into checksum; any other
    // packet changes nothing. False when a SET packet reached past its
    // register space (only the values inside it were written).
    static bool ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& checksum,
                                            RegDirty* dirty);
    static u64 HashRegisterPacket(u64 checksum, std::span<const u32> packet);
    // Moves gfx_reg_checksum after regs was written outside a command packet
    // (a test's or benchmark's set-up): the pipeline key memos trust the
    // checksum to see every register write.
    void NoteDirectRegisterWrite();

    // A fence, label or small write decoded but not yet retired leaves this
    // 32-bit value at address. Command thread only.
    bool PendingFenceValue(VAddr address, u32& value);

    Regs regs{};
    std::array<CbDbExtent, NumColorBuffers> last_cb_extent{};
    CbDbExtent last_db_extent{};
    RegDirty pipe_dirty{};
    std::deque<PendingFence> pending_fences;
    u64 gfx_reg_checksum = 0;
    u64 gfx_submit_seq = 0;
    std::mutex asc_mutex;
    Common::SlotVector<AscQueueInfo> asc_queues;
    std::array<GpuQueue, NumTotalQueues> mapped_queues;
    std::atomic<u32> num_mapped_queues{1};
    VAddr indirect_args_addr = 0;
    u32 num_counter_pairs = 8;
    u64 pixel_counter = 0;
    ConstantEngine cblock{};
    VideoCore::RasterizerInterface* rasterizer = nullptr;
    Libraries::VideoOut::VideoOutPort* vo_port = nullptr;
    const bool guest_markers_enabled;

private:
    // Where a graphics packet was found, for the bad-packet report.
    struct PacketSite {
        std::span<const u32> buffer;
        u64 seq;
        s32 depth;
    };

    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 seq,
                         std::shared_ptr<SubmittedCopy> copy);
    // The ring a compute task was submitted for: none, or a slot's mapping.
    struct AscTicket {
        bool has_ring = false;
        u64 mapping = 0;
    };
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 vqid, AscTicket ticket);
    Task ProcessCeUpdate(std::span<const u32> ccb);

    // Guest writes, fences and events of the graphics stream.
    void PostEventWriteEop(const PacketSite& site, const u32* at);
    void PostEventWriteEos(const PacketSite& site, const u32* at);
    void PostWriteData(const PacketSite& site, const u32* at, u32 size);
    void PostDmaData(const u32* at);
    void EventWrite(const PacketSite& site, const u32* at);
    // The pending-fence list: retirement, pruning, appending.
    bool FenceRetired(const PendingFence& fence) const;
    void PrunePendingFences();
    void RecordPendingFence(VAddr address, u64 data, u32 num_bytes);
    // A memory wait on one of the video-out port's flip labels, while no
    // compute work is pending: blocks the command thread until it passes.
    bool WaitsOnFlipLabel(VAddr address);
    void WaitVoLabel(const std::function<bool()>& passes);
    // Resumes the constant engine while it may make progress; false when a
    // resumption changed nothing (the two engines wait on each other).
    bool ResumeConstantEngine(OwnedTask& ce);

    // Graphics packets: the extent hint after a target setup, compute
    // registers set through the graphics queue, host markers, draws and
    // dispatches.
    void ApplyExtentHints(std::span<const u32> remaining, u32 size);
    // Applies the SET packets at the front of stream that need nothing
    // beyond their application (inside their space, outside the compute
    // window, no target setup) while no host command waits, with the
    // checksum kept in a register across them; returns the dwords used.
    size_t ApplyPlainRegisterPackets(std::span<const u32> stream);
    static void SetComputeRegisters(ComputeProgram& cs_state, const PM4CmdSetData& packet,
                                    u32 count);
    void HostMarker(const u32* at, u32 size);
    void DrawPacket(PM4ItOpcode opcode, const u32* at, const VideoCore::PreparedDraw* prepared);
    void DispatchPacket(PM4ItOpcode opcode, const u32* at);

    // Constant-engine packets run so far, to tell a stuck engine.
    u64 ce_progress = 0;
    bool warned_ce_cycle = false;

    void RunQueuedCommands();
    void Process(std::stop_token stoken);
    bool HasWork() const;
    // After a task was queued on qid: count it and wake the thread.
    void NoteSubmitted(u32 qid);
    void ServeQueues(const std::stop_token& stoken);
    void EndFrame();
    void SignalIdle();

    DriverInterface* driver;
    std::atomic<u32> num_submits{0};
    u64 gfx_submitted = 0;
    u64 gfx_decoded = 0;
    u64 decoded_total = 0;
    Task::Handle last_decoded{};
    std::deque<std::pair<u64, u64>> frame_ends; // (submission count, frame)
    std::atomic<bool> work_retired{true};
    u64 submissions_total = 0;
    std::atomic<u32> num_commands{0};
    std::atomic<bool> submit_done{false};
    bool commands_closed = false;
    std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::deque<Common::UniqueFunction<void>> command_queue;
    std::atomic<std::thread::id> gpu_id{};
    u32 gpu_tid = 0;
    s32 curr_qid = -1;
    u64 asc_mappings = 0; // under asc_mutex
    // Held by the submitting thread while it calls the rasterizer, and by
    // whoever changes it. attachments counts the changes: a submission's
    // prepared draws belong to the rasterizer attached when it began.
    std::mutex attach_mutex;
    u64 attachments = 0;
    // Last: started when everything above exists, stopped first.
    std::jthread process_thread;
};

} // namespace AmdGpu
