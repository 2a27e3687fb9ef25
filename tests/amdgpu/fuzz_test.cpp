// Random command streams placed flush against an unreadable page, so any
// read past a stream's end faults; register packets applied to a register
// file of its own heap block, so the sanitizer build catches a write past
// it. Bounded in count.

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "child_process.h"
#include "guarded_stream.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

using TestSupport::GuardedStream;
using TestSupport::kMaxStreamDwords;

constexpr PM4ItOpcode kRegisterOpcodes[] = {
    PM4ItOpcode::ClearState,    PM4ItOpcode::IndexBufferSize,  PM4ItOpcode::IndexBase,
    PM4ItOpcode::IndexType,     PM4ItOpcode::NumInstances,     PM4ItOpcode::DrawIndex2,
    PM4ItOpcode::DrawIndexAuto, PM4ItOpcode::DrawIndexOffset2, PM4ItOpcode::EventWrite,
    PM4ItOpcode::SetConfigReg,  PM4ItOpcode::SetShReg,         PM4ItOpcode::SetContextReg,
    PM4ItOpcode::SetUconfigReg, PM4ItOpcode::Nop,
};

// Mostly well-formed type-3 packets of register opcodes with random counts,
// offsets near the space ends and random values; type-2 fillers; now and
// then a raw random word (which may be a type-0 or type-1 header).
std::vector<u32> RandomStream(std::mt19937& rng, size_t max_dwords) {
    std::vector<u32> stream;
    const size_t target = std::uniform_int_distribution<size_t>{1, max_dwords}(rng);
    while (stream.size() < target) {
        const u32 pick = rng() % 64;
        if (pick == 0) {
            stream.push_back(static_cast<u32>(rng()));
            continue;
        }
        if (pick == 1) {
            stream.push_back(2u << 30);
            continue;
        }
        const PM4ItOpcode opcode = kRegisterOpcodes[rng() % std::size(kRegisterOpcodes)];
        const u32 count = static_cast<u32>(rng() % 8 == 0 ? rng() % 0x4000 : rng() % 20);
        stream.push_back(TestSupport::Packet3Header(opcode, count));
        const u32 near_end = static_cast<u32>(rng() % 4);
        const u32 offsets[] = {static_cast<u32>(rng() % 0x10000), 0xAFFF - near_end,
                               0xA3FF - near_end, 0x2FFF - near_end, 0x0FFF - near_end,
                               0x200 + static_cast<u32>(rng() % 0x60)};
        stream.push_back(offsets[rng() % std::size(offsets)]);
        for (u32 i = 0; i < count && stream.size() < target + 64; ++i) {
            stream.push_back(static_cast<u32>(rng()));
        }
    }
    stream.resize(std::min(stream.size(), max_dwords));
    return stream;
}

TEST(Pm4Fuzz, RegisterApplicationStaysInsideThePacketAndTheFile) {
    GuardedStream guarded;
    std::mt19937 rng{20261214};
    auto regs = std::make_unique<Regs>();
    RegDirty dirty;
    u64 checksum = 0;
    for (int i = 0; i < 50000; ++i) {
        std::vector<u32> packet = RandomStream(rng, 64);
        PM4Header header{packet[0]};
        if (header.type != 3) {
            continue;
        }
        // The caller's promise: the whole packet is readable.
        packet.resize(std::min<size_t>(packet.size(), header.type3.NumWords()));
        if (packet.size() < header.type3.NumWords()) {
            packet.resize(header.type3.NumWords(), static_cast<u32>(rng()));
        }
        const std::span<const u32> placed = guarded.Place(packet);
        Liverpool::ApplyGraphicsRegisterPacket(
            *regs, reinterpret_cast<const PM4Header*>(placed.data()), checksum, &dirty);
    }
}

// Runs streams through the command processor in a child; a fatal stop on a
// malformed stream (exit 23) is an accepted end, a signal is not.
TEST(Pm4Fuzz, PacketLoopStaysInsideTheStream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    for (u32 seed = 1; seed <= 40 && std::chrono::steady_clock::now() < deadline; ++seed) {
        const ::TestSupport::ChildExit child = ::TestSupport::RunToExit([seed] {
            GuardedStream guarded;
            const GuestMemory::ScopedHostRange guest{guarded.Begin(), guarded.Bytes()};
            std::mt19937 rng{seed};
            auto liverpool = std::make_unique<Liverpool>();
            for (int i = 0; i < 200; ++i) {
                const std::span<const u32> dcb =
                    guarded.Place(RandomStream(rng, kMaxStreamDwords));
                liverpool->SubmitGfx(dcb, {});
                while (!liverpool->IsGpuIdle()) {
                    std::this_thread::yield();
                }
            }
        });
        EXPECT_TRUE(child.code == 0 || child.code == 23) << "seed " << seed << " exit "
                                                         << child.code;
    }
}

} // namespace
} // namespace AmdGpu
