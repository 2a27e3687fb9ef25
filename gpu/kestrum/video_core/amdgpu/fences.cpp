/*
 * Carries out the memory writes, interrupts, DMA transfers and semaphore steps that command
 * packets ask for. The Run functions copy their packet, bring earlier host copies and deferred
 * signals into order through the rasterizer, and then write guest memory or hand the write over as
 * a callback. End-of-pipe and release fences share EopFenceValue, and their value goes out before
 * their interrupt. A failed write to guest memory ends in StopBadFenceAddress.
 */
#include "video_core/amdgpu/fences.h"

#include <cstring>

#include "common/assert.h"
#include "common/singleton.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/rasterizer_interface.h"
#include "zov_copy.h"
#include "zov_stats.h"
#include "zov_toggles.h"
#include "zov_write_log.h"

namespace AmdGpu {

namespace {

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// The environment is read once, on the first call, so a later change has no effect; only a value
// starting with '1' turns this on.
bool AsyncFences() {
    static const bool on = [] {
        const char* value = std::getenv("ZOV_ASYNC_FENCES");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Copying the bytes avoids any demand on the alignment of the packet data.
template <typename T>
T Copy(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Through the backing view first (whatever the page protection), then a
// direct store of the width the fence has.
void FenceWrite(const char* packet, VAddr address, u64 value, u32 num_bytes) {
    // With 4 bytes, the low half of value is written, since the host is little-endian.
    if (GuestMemory::WriteBacking(address, &value, num_bytes)) {
        return;
    }
    if (!GuestMemory::Write(address, &value, num_bytes)) {
        StopBadFenceAddress(packet, address, num_bytes);
    }
}

} // namespace

void StopBadFenceAddress(const char* packet, VAddr address, u64 size) {
    ASSERT_MSG(false, "{} writes {} bytes at {:#x}, which is not guest memory", packet, size,
               address);
    // The function is declared noreturn, so control must not run off its end even if the assertion
    // were to return.
    unreachable_impl();
}

// Turns a data select into a value and a width: Data32Low with 0x100000002 gives 2 in 4 bytes. The
// clocks are read during this call, so a deferred fence carries the time of its signal, not of its
// decoding. GdsMemStore has no value here and must be handled by the caller.
FenceValue EopFenceValue(DataSelect select, u64 data) {
    switch (select) {
    case DataSelect::None:
        return {};
    case DataSelect::Data32Low:
        return {data & 0xFFFFFFFF, 4};
    case DataSelect::Data64:
        return {data, 8};
    case DataSelect::GpuClock64:
        return {GetGpuClock64(), 8};
    case DataSelect::PerfCounter:
        return {GetGpuPerfCounter(), 8};
    default:
        UNREACHABLE();
    }
}

void SignalEop(const PM4CmdEventWriteEop& eop, u64 seq) {
    (void)seq;
    // Checked on the raw field, before EopFenceValue, so that the stop can name the number.
    if (eop.data_sel > static_cast<u32>(DataSelect::PerfCounter)) {
        UNREACHABLE_MSG("EVENT_WRITE_EOP with data select {}", eop.data_sel);
    }
    const FenceValue fence = EopFenceValue(eop.DataSel(), eop.Data());
    // A width of 0 means data select None: no write, though an interrupt may still follow.
    if (fence.num_bytes != 0) {
        ZovWriteLog::Note(eop.Address(), &fence.value, fence.num_bytes,
                          ZovWriteLog::Source::Fence);
        FenceWrite("EVENT_WRITE_EOP", eop.Address(), fence.value, fence.num_bytes);
        ++ZovStats::eop_written;
    }
    // The interrupt comes after the write, so that a guest thread woken by it finds the new value.
    switch (eop.IntSel()) {
    case InterruptSelect::None:
        return;
    case InterruptSelect::IrqOnly:
        // An interrupt-only packet must not carry data; past this check it behaves like the
        // write-confirm case.
        ASSERT_MSG(eop.DataSel() == DataSelect::None,
                   "EVENT_WRITE_EOP asks for an interrupt only, with data select {}",
                   eop.data_sel);
        [[fallthrough]];
    case InterruptSelect::IrqWhenWriteConfirm:
        Irq().Signal(Platform::InterruptId::GfxEop);
        return;
    case InterruptSelect::IrqUndocumented:
        UNREACHABLE_MSG("EVENT_WRITE_EOP with interrupt select 3");
    }
}

void WriteEosLabel(VAddr address, u64 value, u32 num_bytes) {
    ZovWriteLog::Note(address, &value, num_bytes, ZovWriteLog::Source::Fence);
    FenceWrite("EVENT_WRITE_EOS", address, value, num_bytes);
}

// Picks one of four ways to deliver the fence: after the GPU work, after the asynchronous copies,
// after the recorder's host copies, or right here once the waits are done. The order of the tests
// is their priority, and HonestLabels wins over the others.
void RunEventWriteEop(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    const auto eop = Copy<PM4CmdEventWriteEop>(data);
    if (eop.DataSel() != DataSelect::None) {
        ++ZovStats::eop_decoded;
    }
    rasterizer.ProcessDownloadImages();
    // Captures the packet by value, because the signal may run after this function has returned.
    const auto signal = [eop] { SignalEop(eop, 0); };
    if (rasterizer.HonestLabels()) {
        // Label 0 stands for a packet that writes nothing. The value is cut to its low dword for
        // Data32Low, as EopFenceValue does.
        const VAddr label = eop.DataSel() == DataSelect::None ? 0 : eop.Address();
        const u64 value = eop.DataSel() == DataSelect::Data32Low ? eop.data_lo : eop.Data();
        rasterizer.SignalAfterGpu(signal, label, value);
    } else if (AsyncFences() && !ZovToggle::Disabled(ZovToggle::AsyncFences)) {
        ZovCopy::AfterCopies(signal);
    } else if (rasterizer.OnRecordingThread() && !ZovToggle::Disabled(ZovToggle::RecorderFences)) {
        rasterizer.SignalAfterHostCopies(signal);
    } else {
        // Signalling on the spot must not overtake earlier copies or fences that are still
        // pending, hence both waits.
        rasterizer.WaitHostCopies();
        rasterizer.WaitDeferredSignals();
        signal();
    }
}

// Only a SignalFence under HonestLabels is deferred. Everything else, GdsStore included, waits
// first and writes before returning.
void RunEventWriteEos(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    using Command = PM4CmdEventWriteEos::Command;
    const auto eos = Copy<PM4CmdEventWriteEos>(data);
    const auto command = static_cast<Command>(eos.command);
    if (rasterizer.HonestLabels() && command == Command::SignalFence) {
        rasterizer.ProcessDownloadImages();
        rasterizer.SignalAfterGpu([eos] { WriteEosLabel(eos.Address(), eos.data, 4); },
                                  eos.Address(), eos.data);
        return;
    }
    rasterizer.WaitHostCopies();
    rasterizer.WaitDeferredSignals();
    rasterizer.ProcessDownloadImages();
    switch (command) {
    case Command::GdsStore: {
        ASSERT_MSG(eos.size == 1, "EVENT_WRITE_EOS stores {} GDS dwords", eos.size);
        // The GDS dword is read back on the CPU, so the GPU work that may still change it has to
        // finish first.
        rasterizer.Finish();
        const u32 value = rasterizer.ReadDataFromGds(eos.gds_index);
        if (!GuestMemory::Store(eos.Address(), value)) {
            StopBadFenceAddress("EVENT_WRITE_EOS", eos.Address(), 4);
        }
        break;
    }
    case Command::SignalFence:
        WriteEosLabel(eos.Address(), eos.data, 4);
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", eos.command);
    }
}

// The body holds count + 1 dwords, three of which are control and address, which leaves count - 2
// of data: a count of 5 writes 12 bytes. A count below 2 would wrap to a huge size, so the
// decoder's check is a precondition.
void RunWriteData(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    const auto write = Copy<PM4CmdWriteData>(data);
    // The decoder posts only packets whose data lie inside them.
    const u64 size = (u64{write.header.count} - 2) * 4;
    // The payload has a variable length and is not part of the copied struct, so it is read from
    // behind the packet in data, which must stay valid throughout the call.
    const auto* bytes = static_cast<const u8*>(data) + sizeof(PM4CmdWriteData);
    rasterizer.WaitHostCopiesFor(write.Address(), size);
    rasterizer.WaitDeferredSignals();
    ZovWriteLog::Note(write.Address(), bytes, size, ZovWriteLog::Source::WriteData);
    if (!GuestMemory::Write(write.Address(), bytes, size)) {
        StopBadFenceAddress("WRITE_DATA", write.Address(), size);
    }
}

// Chooses a fill for immediate data and a copy otherwise. A GDS end is addressed by the low
// address dword alone, as an offset. The trailing flags tell which end is GDS, destination first
// and then source in CopyBuffer. A pairing without a branch stops.
void PerformDma(VideoCore::RasterizerInterface& rasterizer, const PM4DmaData& dma) {
    const DmaDataSrc src = dma.SrcSel();
    const DmaDataDst dst = dma.DstSel();
    if (src == DmaDataSrc::Data && dst == DmaDataDst::Gds) {
        rasterizer.FillBuffer(dma.dst_addr_lo, dma.num_bytes, dma.data, true);
    } else if (dma.SrcIsMemory() && dst == DmaDataDst::Gds) {
        rasterizer.CopyBuffer(dma.dst_addr_lo, dma.SrcAddress(), dma.num_bytes, true, false);
    } else if (src == DmaDataSrc::Gds && dma.DstIsMemory()) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.src_addr_lo, dma.num_bytes, false, true);
    } else if (src == DmaDataSrc::Data && dma.DstIsMemory()) {
        rasterizer.FillBuffer(dma.DstAddress(), dma.num_bytes, dma.data, false);
    } else if (dma.SrcIsMemory() && dma.DstIsMemory()) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.SrcAddress(), dma.num_bytes, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", dma.src_sel, dma.dst_sel);
    }
}

void RunDmaData(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    const auto dma = Copy<PM4DmaData>(data);
    // PerformDma would take a register number for a memory address.
    ASSERT_MSG(dma.das == 0, "DMA_DATA with a register destination");
    // Only a memory destination needs the waits, as pending host copies and label writes could
    // touch the same bytes; a GDS destination goes straight to the transfer.
    if (dma.DstIsMemory()) {
        rasterizer.WaitHostCopiesFor(dma.DstAddress(), dma.num_bytes);
        rasterizer.WaitDeferredSignals();
    }
    PerformDma(rasterizer, dma);
}

void SignalFlip(VideoCore::RasterizerInterface& rasterizer, const void*) {
    // The flip shows guest memory: what the GPU drew goes there first.
    rasterizer.ProcessDownloadImages();
    // Fences from before the flip are delivered before the guest hears of the flip.
    rasterizer.WaitDeferredSignals();
    Irq().Signal(Platform::InterruptId::GfxFlip);
}

// Writes directly, without the waits of the Run functions. The GDS select becomes a rasterizer
// copy of num_dw dwords, so num_dw 4 copies 16 bytes; the other selects go through EopFenceValue.
void SignalReleaseMem(VideoCore::RasterizerInterface* rasterizer, const PM4CmdReleaseMem& packet,
                      u32 pipe_id) {
    const auto select = static_cast<DataSelect>(packet.data_sel);
    if (select == DataSelect::GdsMemStore) {
        // Without a rasterizer there is no GDS to copy from.
        if (rasterizer != nullptr) {
            rasterizer->CopyBuffer(packet.Address(), packet.gds_index, packet.num_dw * 4u, false,
                                   true);
        }
    } else if (packet.data_sel > 5) {
        UNREACHABLE_MSG("RELEASE_MEM with reserved data select {}", packet.data_sel);
    } else if (select != DataSelect::None) {
        // None writes nothing; the interrupt below may still be asked for.
        const FenceValue fence = EopFenceValue(select, packet.Data());
        if (!GuestMemory::Write(packet.Address(), &fence.value, fence.num_bytes)) {
            StopBadFenceAddress("RELEASE_MEM", packet.Address(), fence.num_bytes);
        }
    }
    switch (packet.int_sel) {
    case 0:
        return;
    case 2:
    case 3:
        // The pipe id serves directly as the interrupt number, so the InterruptId values of the
        // compute queues must match their pipe ids.
        Irq().Signal(static_cast<Platform::InterruptId>(pipe_id));
        return;
    default:
        UNREACHABLE_MSG("RELEASE_MEM with interrupt select {}", packet.int_sel);
    }
}

// Makes one attempt and never blocks. A wait on 2 stores 1 and is Done; a wait on 0 returns Wait
// with memory untouched, and the caller has to try again. A signal turns 2 into 3, or into 1 when
// its type is Write.
SemaphoreResult RunMemSemaphore(const PM4CmdMemSemaphore& packet) {
    const VAddr address = packet.Address();
    u64 word = 0;
    if (!GuestMemory::Load(address, word)) {
        return SemaphoreResult::BadAddress;
    }
    if (packet.IsSignaling()) {
        const bool write =
            packet.signal_type == static_cast<u32>(PM4CmdMemSemaphore::SignalType::Write);
        word = write ? 1 : word + 1;
    } else if (word == 0) {
        return SemaphoreResult::Wait;
    } else {
        --word;
    }
    return GuestMemory::Store(address, word) ? SemaphoreResult::Done : SemaphoreResult::BadAddress;
}

// The mask applies to the value read, not to ref: value 0x1234 with mask 0xFF gives 0x34, which
// equals a ref of 0x34. A ref with bits outside the mask can therefore never compare equal.
bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    const u32 masked = value & mask;
    switch (static_cast<Function>(function)) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return masked < ref;
    case Function::LessThanEqual:
        return masked <= ref;
    case Function::Equal:
        return masked == ref;
    case Function::NotEqual:
        return masked != ref;
    case Function::GreaterThanEqual:
        return masked >= ref;
    case Function::GreaterThan:
        return masked > ref;
    case Function::Reserved:
        break;
    }
    UNREACHABLE_MSG("WAIT_REG_MEM with the reserved function");
}

} // namespace AmdGpu
