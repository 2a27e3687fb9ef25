/*
 * Maps compute rings to slots and runs their command buffers as coroutines, one packet after the
 * other. Each submission carries a ticket for the mapping it was made under; the task checks it
 * under asc_mutex before each packet and after its waits, and drops the rest of the work once the
 * ring has gone. A packet cut by the end of a submission is kept in the ring's slot and joined
 * with the start of the next one. The guest's read pointer moves on as dwords are carried out or
 * saved. Indirect buffers run as child tasks that leave the pointer and the saved packet alone.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "common/assert.h"
#include "video_core/amdgpu/fences.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/marker_scope.h"
#include "video_core/amdgpu/pm4_packets.h"
#include "video_core/rasterizer_interface.h"

namespace AmdGpu {

namespace {

// SET_SH_REG offsets from First to Last, both included, go to a queue's own ComputeProgram, with
// First as its word 0. Other offsets go to the register file shared with graphics, counted from
// kShRegBase.
constexpr u32 kComputeWindowFirst = 0x200;
constexpr u32 kComputeWindowLast = 0x250;
constexpr u32 kShRegBase = 0x2C00;
constexpr u64 kChecksumSeed = 0xA5C0A5C0A5C0;

// A DISPATCH_DIRECT whose dimensions an earlier DMA of the same buffer was
// to fill: it dispatches indirectly from the DMA's source instead.
struct IndirectPatch {
    // Matched by address against the packet being run, so it has to point into the words of the
    // buffer itself, not at a copy.
    const u32* header;
    VAddr indirect_addr;
};

bool IsDispatchDirectHeader(u32 word) {
    // Keeps the packet type in the top two bits and the opcode in bits 8 to 15; the count and the
    // low byte do not matter. 0xC0031500 and 0xC0031502 both match.
    return (word & 0xC000FF00) == 0xC0001500;
}

// The compute queue's form of DISPATCH_INDIRECT: it carries a whole address, where the graphics
// form has an offset from the SET_BASE address. That is why ProcessCompute takes the length to
// check from this struct and not from LayoutBytes.
struct ComputeDispatchIndirect {
    PM4Type3Header header;
    u32 address_lo;
    u32 address_hi;
    u32 dispatch_initiator;

    VAddr Address() const {
        // Only the low 16 bits of the high dword count: lo 0x1000 with hi 0xABCD0002 gives
        // 0x200001000.
        return u64{address_lo} | (u64{address_hi & 0xFFFF} << 32);
    }
};
// The struct is laid over raw packet words, so padding or another field would shift what is read.
static_assert(sizeof(ComputeDispatchIndirect) == 16);

// A view of the words in place, valid as long as they are. Code that needs the packet after a
// yield, or in a signal that runs later, takes a copy.
template <typename T>
const T& As(const u32* at) {
    return *reinterpret_cast<const T*>(at);
}

} // namespace

// Returns the slot, or nothing when the table hands out one past NumComputeRings. That entry is
// erased again, so a refused mapping leaves nothing behind.
std::optional<u32> Liverpool::MapAscQueue(VAddr ring, u32* read_ptr, u32 ring_size_dw,
                                          u32 pipe_id) {
    std::scoped_lock lock{asc_mutex};
    const u32 slot = asc_queues.insert(ring, read_ptr, ring_size_dw, pipe_id);
    if (slot >= NumComputeRings) {
        asc_queues.erase(slot);
        return std::nullopt;
    }
    // A new number for each mapping tells two rings in the same slot apart: if the slot was mapped
    // as 7 and is mapped again as 8, tasks whose ticket says 7 are turned away.
    asc_queues[slot].mapping = ++asc_mappings;
    return slot;
}

// Does not wait for running work: a task of this ring finds the slot empty or renumbered at its
// next check and ends itself. A slot that is not mapped is ignored.
void Liverpool::UnmapAscQueue(u32 slot) {
    std::scoped_lock lock{asc_mutex};
    if (asc_queues.contains(slot)) {
        asc_queues.erase(slot);
    }
}

// Returns copies made under the lock, because the entry may be erased as soon as the lock is
// released. The mapping number is what a ticket is compared by.
std::optional<Liverpool::AscRing> Liverpool::FindAscQueue(u32 slot) {
    std::scoped_lock lock{asc_mutex};
    if (!asc_queues.contains(slot)) {
        return std::nullopt;
    }
    const AscQueueInfo& queue = asc_queues[slot];
    return AscRing{queue.map_addr, queue.ring_size_dw, queue.mapping};
}

// vqid picks the ring slot and, one higher, the entry in mapped_queues, as entry 0 is the graphics
// queue's. Parent and child buffers share vqid and ticket, so they work on the same compute state
// and both stop when the ring goes. acb is a view, and must stay readable until the task ends.
template <bool is_indirect>
Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid, AscTicket ticket) {
    // A queue without a mapped ring has no read pointer and keeps no split
    // packet across submissions.
    AscQueueInfo no_ring{};
    // Runs access on the task's ring under the slot lock; false once the
    // ring was unmapped or its slot mapped again since the submission.
    const auto with_ring = [&](const auto& access) {
        if (!ticket.has_ring) {
            access(no_ring);
            return true;
        }
        // Held for the length of access and not across a yield; mapping and unmapping would
        // otherwise be blocked for as long as a packet waits.
        std::scoped_lock lock{asc_mutex};
        if (!asc_queues.contains(vqid) || asc_queues[vqid].mapping != ticket.mapping) {
            return false;
        }
        access(asc_queues[vqid]);
        return true;
    };
    // The empty access turns with_ring into a plain test. A child stays silent and leaves the
    // warning to the outermost task, so that a ring lost deep in nested buffers is not reported at
    // each level.
    const auto ring_gone = [&] {
        if (with_ring([](AscQueueInfo&) {})) {
            return false;
        }
        if constexpr (!is_indirect) {
            LOG_WARNING("Render", "Compute queue {} was unmapped: the rest of its work is dropped",
                        vqid + 1);
        }
        return true;
    };
    ComputeProgram& cs_state = mapped_queues[vqid + 1].cs_state;
    // Lasts for this buffer only, since a DMA is turned into a patch just when the dispatch it
    // fills lies in the same buffer.
    std::vector<IndirectPatch> indirect_patches;
    // A packet that wrapped the ring end, joined from the slot's copy.
    std::array<u32, std::tuple_size_v<decltype(AscQueueInfo::tmp_packet)>> joined{};
    // The pointer counts dwords and wraps at the ring's size: 8 dwords read at 1020 of 1024 leave
    // it at 1028 % 1024 = 4. The sum is made in 64 bits so that it cannot overflow before the
    // modulo. An indirect buffer lies outside the ring, so for it the parent counts just the
    // packet that called it.
    const auto advance_ring = [&](u32 dwords) {
        if (is_indirect) {
            return;
        }
        with_ring([&](AscQueueInfo& queue) {
            // Without a read pointer there is nowhere to store, and a size of 0 would make the
            // modulo divide by zero.
            if (queue.read_addr == nullptr || queue.ring_size_dw == 0) {
                return;
            }
            const auto address = reinterpret_cast<VAddr>(queue.read_addr);
            u32 read = 0;
            if (!GuestMemory::Load(address, read) ||
                !GuestMemory::Store(address, static_cast<u32>((u64{read} + dwords) %
                                                              queue.ring_size_dw))) {
                ASSERT_MSG(false, "Compute queue {} read pointer at {:#x} is not guest memory",
                           vqid, address);
            }
        });
    };
    const auto bad_packet = [&](const u32* at) {
        ReportBadPacket(acb.data(), acb.size(), at, ~u64{0}, is_indirect ? 1 : 0);
    };

    // Comes before the probe, so the buffer of a submission whose ring went away before the first
    // resume is not touched.
    if (ring_gone()) {
        co_return;
    }
    // A submitted buffer is the guest's; an indirect one was probed by its parent.
    if constexpr (!is_indirect) {
        ASSERT_MSG(GuestMemory::Probe(acb),
                   "Compute queue {} buffer at {} ({} dwords) is not guest memory", vqid,
                   fmt::ptr(acb.data()), acb.size());
    }
    std::span<const u32> remaining = acb;
    while (!remaining.empty()) {
        ProcessCommands();
        if (rasterizer != nullptr) {
            rasterizer->DrainDrawPipe(258, 1830, "ProcessCompute");
        }

        // Tested after the two calls above, so that a mapping lost while they ran is noticed
        // before the packet acts.
        if (ring_gone()) {
            co_return;
        }
        const u32* at = remaining.data();
        // The dwords this packet takes out of remaining, which is less than its size when its head
        // was saved earlier.
        u32 occupies = 0;
        // Set in the lambda and acted on after it: a return in there would leave the lambda, not
        // the task, and advance_ring needs the mutex that is held at that point.
        bool split_again = false;
        if constexpr (!is_indirect) {
            with_ring([&](AscQueueInfo& queue) {
                if (queue.tmp_dwords == 0) {
                    return;
                }
                // The rest of a packet whose head the previous submission saved.
                const PM4Header head{queue.tmp_packet[0]};
                const u32 total = head.type == 3 ? head.type3.NumWords() : 1;
                // If 4 dwords of a 10-dword packet were saved, need is 6. A submission that brings
                // 6 or more completes it; one that brings 2 raises tmp_dwords to 6, and the task
                // ends until more comes.
                const u32 need = total - queue.tmp_dwords;
                const u32 take = static_cast<u32>(std::min<u64>(need, remaining.size()));
                std::copy_n(remaining.data(), take, queue.tmp_packet.data() + queue.tmp_dwords);
                if (take < need) {
                    // Split again: keep collecting in the next submission.
                    queue.tmp_dwords += take;
                    occupies = take;
                    split_again = true;
                    return;
                }
                // Copied out while the lock is held, so that the packet can be read without it and
                // the slot is free for the next split head.
                std::copy_n(queue.tmp_packet.data(), total, joined.data());
                queue.tmp_dwords = 0;
                at = joined.data();
                occupies = need;
            });
        }
        if (split_again) {
            advance_ring(occupies);
            co_return;
        }
        // Nothing was joined if at still points into the buffer. A joined packet is whole and has
        // its occupies set already.
        if (at == remaining.data()) {
            const PM4Header header{*at};
            occupies = header.type == 3 ? header.type3.NumWords() : 1;
            if (is_indirect && remaining.size() < occupies) {
                // Only a packet cut at the ring's wrap continues elsewhere:
                // one cut off at an indirect buffer's end ends that buffer.
                LOG_ERROR("Render",
                          "Compute queue {} indirect buffer at {} ends inside a packet of {} "
                          "dwords ({} left)",
                          vqid, fmt::ptr(acb.data()), occupies, remaining.size());
                co_return;
            }
            if (remaining.size() < occupies) {
                // A saved head is completed in an array of fixed size, so a packet that could not
                // fit whole is refused before any of it is stored.
                if (occupies > joined.size()) {
                    bad_packet(at);
                    ASSERT_MSG(false, "Split compute packet of {} dwords exceeds {} dwords",
                               occupies, joined.size());
                }
                const u32 have = static_cast<u32>(remaining.size());
                with_ring([&](AscQueueInfo& queue) {
                    std::copy_n(remaining.data(), have, queue.tmp_packet.data());
                    queue.tmp_dwords = have;
                });
                // The head counts as read, since the slot holds it now; the submission that brings
                // the rest counts the rest.
                advance_ring(have);
                co_return;
            }
        }

        const auto* header = reinterpret_cast<const PM4Header*>(at);
        if (header->type == 2) {
            remaining = remaining.subspan(1);
            advance_ring(1);
            continue;
        }
        if (header->type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", static_cast<u32>(header->type));
        }
        const PM4ItOpcode opcode = header->type3.Opcode();
        const u32 size = header->type3.NumWords();
        const u32 layout = opcode == PM4ItOpcode::DispatchIndirect
                               ? sizeof(ComputeDispatchIndirect)
                               : LayoutBytes(opcode);
        if (u64{size} * 4 < layout) [[unlikely]] {
            bad_packet(at);
            ASSERT_MSG(false, "PM4 packet {} of {} dwords is shorter than its {}-byte layout",
                       NameOf(opcode), size, layout);
        }

        switch (opcode) {
        case PM4ItOpcode::Nop:
        case PM4ItOpcode::EventWrite:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::DispatchDirect: {
            // A match means that the DMA meant to fill these dimensions was left out, so the words
            // in the packet are stale. The 12 bytes, three dimensions, are read from the DMA's
            // source instead.
            const auto patch = std::find_if(indirect_patches.begin(), indirect_patches.end(),
                                            [&](const IndirectPatch& p) { return p.header == at; });
            if (patch != indirect_patches.end()) {
                if (rasterizer != nullptr) {
                    rasterizer->DispatchIndirect(patch->indirect_addr, 0, 12);
                }
                break;
            }
            const auto& packet = As<PM4CmdDispatchDirect>(at);
            cs_state.dispatch_initiator = packet.dispatch_initiator;
            cs_state.dim_x = packet.dim_x;
            cs_state.dim_y = packet.dim_y;
            cs_state.dim_z = packet.dim_z;
            // Bit 0 of the initiator gates the dispatch. The state above is stored either way, and
            // has to be stored first, as DispatchDirect takes no arguments.
            if (rasterizer != nullptr && (packet.dispatch_initiator & 1) != 0) {
                InMarkerScope(
                    *rasterizer, [&] { rasterizer->DispatchDirect(); },
                    "asc[{}]:{}:DispatchDirect", vqid, fmt::ptr(at));
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto& packet = As<ComputeDispatchIndirect>(at);
            if (rasterizer != nullptr && (cs_state.dispatch_initiator & 1) != 0) {
                InMarkerScope(
                    *rasterizer,
                    [&] { rasterizer->DispatchIndirect(packet.Address(), 0, 12); },
                    "asc[{}]:{}:DispatchIndirect", vqid, fmt::ptr(at));
            }
            break;
        }
        case PM4ItOpcode::WriteData: {
            const auto& packet = As<PM4CmdWriteData>(at);
            if (rasterizer != nullptr) {
                // The write below is made at once on this thread, so copies and signals due before
                // it have to be finished first.
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
            }
            ASSERT_MSG((packet.dst_sel == 2 || packet.dst_sel == 5) && packet.wr_one_addr == 0,
                       "WRITE_DATA with destination {}{}", static_cast<u32>(packet.dst_sel),
                       packet.wr_one_addr != 0 ? " to one address" : "");
            const u32 count = packet.header.count;
            // Header, control and two address dwords come before the data, so a packet of 6 dwords
            // has count 4 and 4 - 2 = 2 data dwords, 8 bytes. Count 2 passes with no data; below
            // that the subtraction would wrap.
            if (count < 2 || count + 2 != size) {
                bad_packet(at);
                ASSERT_MSG(false, "WRITE_DATA of count {} carries no whole data", count);
            }
            const u64 bytes = (u64{count} - 2) * 4;
            if (!GuestMemory::Write(packet.Address(), packet.Data(), bytes)) {
                bad_packet(at);
                ASSERT_MSG(false, "WRITE_DATA reaches {:#x} ({} bytes), which is not guest memory",
                           packet.Address(), bytes);
            }
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const auto packet = As<PM4CmdMemSemaphore>(at);
            SemaphoreResult result;
            while ((result = RunMemSemaphore(packet)) == SemaphoreResult::Wait) {
                co_yield Task::promise_type::empty;
                if (ring_gone()) {
                    co_return;
                }
            }
            if (result == SemaphoreResult::BadAddress) {
                bad_packet(at);
                ASSERT_MSG(false, "MEM_SEMAPHORE at {:#x} is not guest memory", packet.Address());
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            // A copy: the packet may sit in the split-packet buffer, which the
            // next submission refills.
            const auto packet = As<PM4CmdWaitRegMem>(at);
            ASSERT_MSG(static_cast<PM4CmdWaitRegMem::Engine>(packet.engine) !=
                           PM4CmdWaitRegMem::Engine::Pfp,
                       "WAIT_REG_MEM on the prefetch parser of a compute queue");
            // The index comes straight from the packet, so it is checked before the loop uses it
            // on reg_array.
            if (!packet.IsMemory() && packet.reg >= kNumRegs) {
                bad_packet(at);
                ASSERT_MSG(false, "WAIT_REG_MEM polls register {:#x} outside the register file",
                           static_cast<u32>(packet.reg));
            }
            for (;;) {
                u32 value = 0;
                if (!packet.IsMemory()) {
                    value = regs.reg_array[packet.reg];
                } else if (!GuestMemory::Load(packet.Address(), value)) {
                    bad_packet(at);
                    ASSERT_MSG(false, "WAIT_REG_MEM polls {:#x}, which is not guest memory",
                               packet.Address());
                }
                if (packet.TestValue(value)) {
                    break;
                }
                // What the task waits for may hang on signals that are recorded but not submitted;
                // without this flush before the yield the wait might not end.
                if (rasterizer != nullptr && rasterizer->HasUnsubmittedSignals()) {
                    rasterizer->Flush();
                }
                co_yield Task::promise_type::empty;
                if (ring_gone()) {
                    co_return;
                }
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto& packet = As<PM4CmdIndirectBuffer>(at);
            const std::span<const u32> buffer{reinterpret_cast<const u32*>(packet.Address()),
                                              packet.ib_size};
            if (!GuestMemory::Probe(buffer)) {
                bad_packet(at);
                ASSERT_MSG(false, "Indirect buffer at {:#x} of {} dwords is not guest memory",
                           packet.Address(), buffer.size());
            }
            // When the ring goes, the child ends as if it were done, and the parent finds out by
            // its own check before the next packet.
            OwnedTask child{ProcessCompute<true>(buffer, vqid, ticket)};
            child.Resume();
            while (!child.Done()) {
                co_yield Task::promise_type::empty;
                child.Resume();
            }
            break;
        }
        case PM4ItOpcode::ReleaseMem: {
            const auto packet = As<PM4CmdReleaseMem>(at);
            const auto select = static_cast<DataSelect>(packet.data_sel);
            // Checked now because the signal may run later, when the packet can no longer be
            // named. Data32Low writes 4 bytes, the other selects in this range 8.
            if (select >= DataSelect::Data32Low && select <= DataSelect::PerfCounter) {
                const u32 width = select == DataSelect::Data32Low ? 4 : 8;
                if (!GuestMemory::IsGuestRange(packet.Address(), width)) {
                    bad_packet(at);
                    ASSERT_MSG(false, "RELEASE_MEM writes at {:#x}, which is not guest memory",
                               packet.Address());
                }
            }
            // Read now and captured by value below: by the time a deferred signal runs, the slot
            // may belong to another ring.
            u32 pipe_id = 0;
            with_ring([&](AscQueueInfo& queue) { pipe_id = queue.pipe_id; });
            // Without a rasterizer the signal is made at once. With honest labels it is handed
            // over to run after the GPU's work, with address 0 if it writes nothing. Otherwise,
            // and for a GDS store in either mode, the pending copies and signals are waited for
            // and it is made here.
            if (rasterizer == nullptr) {
                SignalReleaseMem(nullptr, packet, pipe_id);
            } else if (rasterizer->HonestLabels() && select != DataSelect::GdsMemStore) {
                rasterizer->ProcessDownloadImages();
                rasterizer->SignalAfterGpu(
                    [packet, pipe_id] { SignalReleaseMem(nullptr, packet, pipe_id); },
                    select != DataSelect::None ? packet.Address() : 0, packet.Data());
            } else {
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
                rasterizer->ProcessDownloadImages();
                SignalReleaseMem(rasterizer, packet, pipe_id);
            }
            break;
        }
        case PM4ItOpcode::DmaData: {
            const auto& dma = As<PM4DmaData>(at);
            if (dma.dst_addr_lo == 0x3022C || rasterizer == nullptr) {
                break;
            }
            ASSERT_MSG(dma.das == 0, "DMA_DATA with a register destination");
            // Looks for a DMA that fills a DISPATCH_DIRECT in this same buffer. With that packet's
            // header at acb_begin + 0x40, its dimensions start at 0x44; a 12-byte DMA to there
            // finds the header in target[-1]. The copy is then left out and the source remembered
            // for the dispatch.
            const auto acb_begin = reinterpret_cast<VAddr>(acb.data());
            const VAddr destination = dma.DstAddress();
            // The dword before the destination is read only when it lies in
            // this buffer too.
            if (dma.SrcIsMemory() && dma.DstIsMemory() && dma.num_bytes == 12 &&
                destination >= acb_begin + 4 && destination < acb_begin + acb.size_bytes() &&
                (destination - acb_begin) % 4 == 0) {
                const u32* target = acb.data() + (destination - acb_begin) / 4;
                if (IsDispatchDirectHeader(target[-1])) {
                    indirect_patches.push_back({target - 1, dma.SrcAddress()});
                    break;
                }
            }
            PerformDma(*rasterizer, dma);
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (rasterizer == nullptr) {
                break;
            }
            PM4CmdRewind packet{};
            // Loaded anew on each try, because the guest sets valid in the packet's own words
            // while the task is suspended.
            while (GuestMemory::Load(reinterpret_cast<VAddr>(at), packet) && !packet.valid) {
                co_yield Task::promise_type::empty;
                if (ring_gone()) {
                    co_return;
                }
            }
            if (!packet.valid) {
                bad_packet(at);
                ASSERT_MSG(false, "REWIND at {} is not guest memory", fmt::ptr(at));
            }
            break;
        }
        case PM4ItOpcode::SetShReg: {
            const auto& packet = *reinterpret_cast<const PM4CmdSetData*>(at);
            const u32 count = size - 2;
            if (packet.reg_offset >= kComputeWindowFirst &&
                packet.reg_offset <= kComputeWindowLast) {
                // Goes to the queue's own state and not to regs, so that queues do not overwrite
                // each other's compute program.
                SetComputeRegisters(cs_state, packet, count);
                break;
            }
            // Values past the register file are dropped.
            const u32 first = kShRegBase + packet.reg_offset;
            // A start past the register file gives 0 values, which keeps the subtraction from
            // wrapping.
            const u32 inside = first < kNumRegs ? std::min(count, kNumRegs - first) : 0;
            std::copy_n(packet.Values(), inside, regs.reg_array.begin() + first);
            // These registers are shared with graphics, so its checksum has to change too;
            // BeginPreparedSubmission would otherwise be given one that no longer describes regs.
            gfx_reg_checksum = HashRegisterPacket(gfx_reg_checksum ^ kChecksumSeed, {at, size});
            break;
        }
        case PM4ItOpcode::SetQueueReg: {
            const auto& packet = As<PM4CmdSetQueueReg>(at);
            LOG_WARNING("Render", "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        packet.vqid, packet.reg_offset);
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), header->type3.count + 1);
        }
        // By what the packet took from this buffer, not by its size. The read pointer follows
        // after the packet has acted, so the guest does not see it as read while it still waits.
        remaining = remaining.subspan(occupies);
        advance_ring(occupies);
    }
}

// The template's body is in this file, so both forms are instantiated here for callers elsewhere.
template Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32, AscTicket);
template Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32, AscTicket);

} // namespace AmdGpu
