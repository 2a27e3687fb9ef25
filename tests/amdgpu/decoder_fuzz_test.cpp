// Random command streams through the three decoders (graphics, constant
// engine, compute) with the recording rasterizer: each stream sits flush
// against an unreadable page, and the only guest memory is the streams and
// one scratch area, so the sanitizer build catches any access outside them,
// the register file, the queues' compute blocks, the split-packet buffers or
// the constant RAM. A fatal stop on a malformed stream (exit 23) is an
// accepted end, a signal is not; a stream that waits for memory the guest
// never writes ends its child. Bounded in count and time.

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_rasterizer.h"
#include "guarded_stream.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

using TestSupport::GuardedStream;

// Below 1 TiB, where every packet's address fields reach, and below 2 GiB,
// where the address sanitizer leaves room.
constexpr u64 kScratch = 0x61000000;
constexpr u64 kScratchBytes = 0x10000;

// Make picks from the whole array with equal chance, so a new entry joins the streams at once. One
// that carries addresses or selectors also needs a case in Packet, or those fields stay random
// words.
constexpr PM4ItOpcode kGraphicsOpcodes[] = {
    PM4ItOpcode::Nop,           PM4ItOpcode::SetBase,         PM4ItOpcode::ClearState,
    PM4ItOpcode::IndexType,     PM4ItOpcode::SetShReg,        PM4ItOpcode::SetContextReg,
    PM4ItOpcode::DrawIndex2,    PM4ItOpcode::DrawIndexAuto,   PM4ItOpcode::DrawIndirectMulti,
    PM4ItOpcode::DrawIndexIndirectCountMulti,                 PM4ItOpcode::DispatchDirect,
    PM4ItOpcode::DispatchIndirect, PM4ItOpcode::IndirectBuffer, PM4ItOpcode::WriteData,
    PM4ItOpcode::DmaData,       PM4ItOpcode::EventWriteEop,   PM4ItOpcode::EventWriteEos,
    PM4ItOpcode::WaitRegMem,    PM4ItOpcode::EventWrite,      PM4ItOpcode::IncrementDeCounter,
    PM4ItOpcode::WaitOnCeCounter, PM4ItOpcode::CondExec,      PM4ItOpcode::MemSemaphore,
    PM4ItOpcode::Rewind,        PM4ItOpcode::CopyData,
};

constexpr PM4ItOpcode kComputeOpcodes[] = {
    PM4ItOpcode::Nop,          PM4ItOpcode::DispatchDirect, PM4ItOpcode::DispatchIndirect,
    PM4ItOpcode::WriteData,    PM4ItOpcode::MemSemaphore,   PM4ItOpcode::WaitRegMem,
    PM4ItOpcode::IndirectBuffer, PM4ItOpcode::ReleaseMem,   PM4ItOpcode::DmaData,
    PM4ItOpcode::Rewind,       PM4ItOpcode::SetShReg,       PM4ItOpcode::SetQueueReg,
};

constexpr PM4ItOpcode kConstantOpcodes[] = {
    PM4ItOpcode::Nop,          PM4ItOpcode::WriteConstRam,      PM4ItOpcode::DumpConstRam,
    PM4ItOpcode::IndirectBufferConst, PM4ItOpcode::IncrementCeCounter,
    PM4ItOpcode::WaitOnDeCounterDiff,
};

// Packets of the given opcodes with payloads of random words, whose address
// fields mostly point into the scratch area and whose selector fields
// mostly hold accepted values; now and then a raw word or a filler.
class StreamMaker {
public:
    explicit StreamMaker(u32 seed) : rng{seed} {}

    // Packets are appended until a random target length is reached, and the last one may overshoot
    // it. N comes from the opcode array, so each decoder's list can have its own length.
    template <size_t N>
    std::vector<u32> Make(const PM4ItOpcode (&opcodes)[N], size_t max_dwords) {
        std::vector<u32> stream;
        const size_t target = std::uniform_int_distribution<size_t>{1, max_dwords}(rng);
        while (stream.size() < target) {
            const u32 pick = rng() % 64;
            if (pick == 0) {
                stream.push_back(static_cast<u32>(rng()));
                continue;
            }
            // Type 2 sits in the top two bits of a header, so this is the one-dword filler
            // 0x80000000.
            if (pick == 1) {
                stream.push_back(2u << 30);
                continue;
            }
            Append(stream, Packet(opcodes[rng() % N]));
        }
        // The cut may fall inside the last packet on purpose. With a limit of 256, an eight-dword
        // packet appended at 250 loses two dwords, and its header then promises words that lie
        // past the end of the stream.
        stream.resize(std::min(stream.size(), max_dwords));
        return stream;
    }

private:
    u32 Word() {
        return static_cast<u32>(rng());
    }
    // True seven times out of eight, so a malformed field stays common enough to be tried without
    // ending nearly every stream early.
    bool Often() {
        return rng() % 8 != 0;
    }
    // An address in the scratch area (now and then anywhere).
    u64 Address(u64 bytes) {
        if (!Often()) {
            return (u64{Word()} << 32) | Word();
        }
        // Rounding down to a multiple of 8 aligns the address and can only move the end of the
        // access lower. For 8 bytes the remainder is at most 0xFFF7, which becomes 0xFFF0, so the
        // access ends at 0xFFF8, inside the 0x10000 bytes.
        return kScratch + (rng() % (kScratchBytes - bytes)) / 8 * 8;
    }
    // Writes two dwords, low half first, so p must hold lo + 2 words. Callers test the size
    // beforehand.
    void Put(std::vector<u32>& p, size_t lo, u64 address) {
        p[lo] = static_cast<u32>(address);
        p[lo + 1] = static_cast<u32>(address >> 32);
    }

    std::vector<u32> Packet(PM4ItOpcode opcode) {
        // The payload has at least one dword, which lets every case below touch p[1] without a
        // size check. One packet in 32 draws a length of up to 0x4000 dwords instead of 12.
        u32 payload = static_cast<u32>(rng() % 12 + 1);
        if (rng() % 32 == 0) {
            payload = static_cast<u32>(rng() % 0x4000 + 1);
        }
        std::vector<u32> p(payload + 1);
        for (u32& word : p) {
            word = Word();
        }
        // Grows a short packet to the length its opcode's fields need, but leaves one in eight
        // short, to try packets that end before their fields do. That is why the cases test
        // p.size() again before they write further in.
        const auto ensure = [&](size_t dwords) {
            if (p.size() < dwords && Often()) {
                p.resize(dwords, Word());
            }
        };
        switch (opcode) {
        case PM4ItOpcode::SetBase:
            ensure(4);
            p[1] = Often() ? 1 : p[1];
            break;
        case PM4ItOpcode::SetContextReg:
            p[1] = Often() ? rng() % 0x400 : p[1];
            break;
        case PM4ItOpcode::SetShReg:
            // Offsets 0x200 to 0x25F cover the compute window and the first few registers behind
            // it.
            p[1] = Often() ? 0x200 + rng() % 0x60 : p[1];
            // Usually limits a long packet to 80 values behind the header and the offset, so that
            // long runs do not all sweep far past the window.
            if (p.size() > 82 && Often()) {
                p.resize(82);
            }
            break;
        case PM4ItOpcode::IndirectBuffer:
        case PM4ItOpcode::IndirectBufferConst: {
            ensure(4);
            const u32 dwords = static_cast<u32>(rng() % 64);
            if (p.size() >= 4) {
                // The nested stream is up to 63 dwords of whatever the scratch area holds, so
                // mostly random words. A length of zero is drawn too.
                Put(p, 1, Address(dwords * 4 + 8));
                p[3] = Often() ? dwords : p[3];
            }
            break;
        }
        case PM4ItOpcode::WriteData:
            ensure(5);
            if (p.size() >= 4) {
                p[1] = Often() ? 5u << 8 : p[1];
                Put(p, 2, Address(4 * p.size()));
            }
            break;
        case PM4ItOpcode::EventWriteEop:
            ensure(6);
            if (p.size() >= 6) {
                const u64 address = Address(8);
                p[2] = static_cast<u32>(address);
                // The upper address half shares its dword with two selectors: bits 24 and 25 get 0
                // to 2, bits 29 to 31 get 0 to 4.
                p[3] = Often() ? static_cast<u32>((address >> 32) & 0xFFFF) |
                                     ((rng() % 3) << 24) | ((rng() % 5) << 29)
                               : p[3];
                // When the lower selector is 1, the upper one is mostly cleared: 1 and 3 become 1
                // and 0. The pairing with a nonzero value stays in as a rare case.
                if (((p[3] >> 24) & 3) == 1 && Often()) {
                    p[3] &= ~(7u << 29);
                }
            }
            break;
        case PM4ItOpcode::EventWriteEos:
        case PM4ItOpcode::CondExec:
            ensure(5);
            if (p.size() >= 4) {
                const u64 address = Address(8);
                // The comparison counts as 0 or 1, so the address lands in dwords 2 and 3 for
                // EventWriteEos and one dword earlier, in 1 and 2, for CondExec.
                p[2 - (opcode == PM4ItOpcode::CondExec)] = static_cast<u32>(address);
                p[3 - (opcode == PM4ItOpcode::CondExec)] =
                    static_cast<u32>((address >> 32) & 0xFFFF) |
                    (opcode == PM4ItOpcode::EventWriteEos && Often() ? (2u << 29) : 0);
                if (opcode == PM4ItOpcode::CondExec) {
                    p[3] = rng() % 8;
                }
            }
            break;
        case PM4ItOpcode::WaitRegMem:
            ensure(7);
            if (p.size() >= 7) {
                // The usual value makes the wait succeed at once. The rare one keeps a random
                // comparison, which may never come true; WaitIdle then gives up on the stream.
                p[1] = Often() ? (1u << 4) : p[1] & ~(1u << 8); // Always, memory
                Put(p, 2, Address(4));
            }
            break;
        case PM4ItOpcode::MemSemaphore:
            ensure(3);
            if (p.size() >= 3) {
                const u64 address = Address(8);
                p[1] = static_cast<u32>(address);
                p[2] = static_cast<u32>((address >> 32) & 0xFF) | (Often() ? 6u << 29 : p[2]);
            }
            break;
        case PM4ItOpcode::Rewind:
            ensure(2);
            p[1] |= Often() ? 1u << 31 : 0;
            break;
        case PM4ItOpcode::EventWrite:
            ensure(4);
            if (p.size() >= 4 && Often()) {
                // Event 57 in the low six bits, with 1 in the field from bit 8.
                p[1] = 57 | (1u << 8);
                Put(p, 2, Address(128));
            }
            break;
        case PM4ItOpcode::ReleaseMem:
            ensure(7);
            if (p.size() >= 7) {
                // Bits 29 to 31 get 1 to 4, and the field at bit 24 gets 0 or 2.
                p[2] = Often() ? ((rng() % 4 + 1) << 29) | ((rng() % 2 * 2) << 24) : p[2];
                Put(p, 3, Address(8));
            }
            break;
        case PM4ItOpcode::DmaData:
            ensure(7);
            if (p.size() >= 7) {
                p[1] &= ~(1u << 27); // das
                p[6] &= ~(1u << 27);
            }
            break;
        case PM4ItOpcode::DumpConstRam:
            ensure(5);
            if (p.size() >= 5) {
                p[1] = Often() ? rng() % 0xC000 : p[1];
                // At most 31 dwords, or 124 bytes, which fit the 128 bytes asked of Address below.
                p[2] = rng() % 32;
                Put(p, 3, Address(128));
            }
            break;
        case PM4ItOpcode::WriteConstRam:
            // The start stays below 0xC000 while the number of values does not depend on it, so a
            // packet that starts close to 0xC000 runs past it.
            p[1] = Often() ? rng() % 0xC000 : p[1];
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff:
            ensure(2);
            p[1] = rng() % 3;
            break;
        default:
            break;
        }
        // Written last, because the cases above may have changed the length. The count field is
        // the packet size less two: seven dwords give 5.
        p[0] = TestSupport::Packet3Header(opcode, static_cast<u32>(p.size()) - 2);
        return p;
    }

    static void Append(std::vector<u32>& stream, const std::vector<u32>& packet) {
        stream.insert(stream.end(), packet.begin(), packet.end());
    }

    // Every choice draws from this one generator, so a seed repeats its streams. An added or
    // removed draw changes everything that follows it.
    std::mt19937 rng;
};

// Returns false after 200 ms without idling. The caller takes that as a stream waiting for memory
// that nobody will write.
bool WaitIdle(Liverpool& liverpool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{200};
    while (!liverpool.IsGpuIdle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void DecodeStreams(u32 seed, int streams) {
    // The address has to be exact because the packets are built around kScratch. With
    // MAP_FIXED_NOREPLACE the call fails if something already lives there, instead of replacing
    // it, and exit code 2 then fails the test.
    void* scratch =
        mmap(reinterpret_cast<void*>(kScratch), kScratchBytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (scratch == MAP_FAILED) {
        _exit(2);
    }
    StreamMaker maker{seed};
    std::mt19937 rng{seed};
    for (u64 i = 0; i < kScratchBytes / 4; ++i) {
        static_cast<u32*>(scratch)[i] = static_cast<u32>(rng());
    }
    // One area per decoder, since the graphics and constant streams of a submission are in use
    // together. Each is overwritten in the next round, so the processor must be idle before Place
    // is called again.
    GuardedStream dcb_area;
    GuardedStream ccb_area;
    GuardedStream acb_area;
    const GuestMemory::ScopedHostRange guest_scratch{scratch, kScratchBytes};
    const GuestMemory::ScopedHostRange guest_dcb{dcb_area.Begin(), dcb_area.Bytes()};
    const GuestMemory::ScopedHostRange guest_ccb{ccb_area.Begin(), ccb_area.Bytes()};
    const GuestMemory::ScopedHostRange guest_acb{acb_area.Begin(), acb_area.Bytes()};
    TestSupport::FakeRasterizer rasterizer;
    // Seeds spread over the setups: 1 and 5 run ordered tasks at once, 2 and 4 queue them, and 3
    // and 6 run without a rasterizer.
    rasterizer.queue_tasks = seed % 2 == 0;
    auto liverpool = std::make_unique<Liverpool>();
    if (seed % 3 != 0) {
        liverpool->AttachRasterizer(&rasterizer);
    }
    Liverpool::AscQueueInfo ring;
    ring.read_addr = static_cast<u32*>(scratch);
    ring.ring_size_dw = 256;
    liverpool->asc_queues.insert(ring);
    for (int i = 0; i < streams; ++i) {
        const auto dcb = dcb_area.Place(maker.Make(kGraphicsOpcodes, 4096));
        const auto ccb = ccb_area.Place(maker.Make(kConstantOpcodes, 256));
        // Odd rounds submit graphics alone. The constant stream is still generated, so the random
        // sequence does not depend on the parity.
        liverpool->SubmitGfx(dcb, i % 2 == 0 ? ccb : std::span<const u32>{});
        if (!WaitIdle(*liverpool)) {
            // Leaves without running destructors, as the command processor is still busy with the
            // stream.
            _exit(0); // waits for the guest
        }
        liverpool->SubmitAsc(1, acb_area.Place(maker.Make(kComputeOpcodes, 1024)));
        if (!WaitIdle(*liverpool)) {
            _exit(0);
        }
    }
    // Destroys the command processor while the rasterizer, the streams and the scratch range it
    // uses still exist.
    liverpool.reset();
}

// Each seed gets its own child, so a crash costs only that seed, and the message names the one to
// repeat. The deadline is checked between children.
TEST(Pm4Fuzz, ThreeDecodersStayInsideTheirMemory) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{25};
    int runs = 0;
    for (u32 seed = 1; seed <= 400 && std::chrono::steady_clock::now() < deadline; ++seed) {
        const ::TestSupport::ChildExit child =
            ::TestSupport::RunToExit([seed] { DecodeStreams(seed, 40); });
        EXPECT_TRUE(child.code == 0 || child.code == 23)
            << "seed " << seed << " exit " << child.code << "\n"
            << child.err.substr(child.err.size() > 4000 ? child.err.size() - 4000 : 0);
        ++runs;
    }
    // Keeps a very slow machine from passing with hardly any seeds run.
    EXPECT_GE(runs, 20);
}

} // namespace
} // namespace AmdGpu
