// Random command streams placed flush against an unreadable page, so any
// read past a stream's end faults; register packets applied to a register
// file of its own heap block, so the sanitizer build catches a write past
// it, and checked against what each packet's dwords say. Bounded in count.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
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

// What register application must do with a packet, computed from the
// packet's own dwords: the register words from the public register
// reference (byte address / 4), the SET bases from the PM4 reference, the
// hash dword by dword as documented. The file holds words 0 to 0xCFFF.
class RegisterModel {
public:
    explicit RegisterModel(const Regs& start) : regs{std::make_unique<Regs>(start)} {}

    // Applies the packet; returns whether every value it carries landed.
    bool Apply(std::span<const u32> packet) {
        dirty = {};
        const auto opcode = static_cast<PM4ItOpcode>((packet[0] >> 8) & 0xFF);
        const size_t size = packet.size();
        bool landed = true;
        switch (opcode) {
        case PM4ItOpcode::ClearState:
            regs->SetDefaults();
            dirty.reset = true;
            break;
        case PM4ItOpcode::IndexBufferSize: // the count of indices, as the draws read it
            Write(kVgtNumIndices, packet[1]);
            break;
        case PM4ItOpcode::IndexBase:
            if (size >= 3) {
                WriteBase(packet[1], packet[2]);
            }
            break;
        case PM4ItOpcode::IndexType:
            Write(kVgtDmaIndexType, packet[1]);
            break;
        case PM4ItOpcode::NumInstances:
            Write(kVgtNumInstances, packet[1]);
            break;
        case PM4ItOpcode::DrawIndex2:
            if (size >= 6) {
                Write(kVgtDmaMaxSize, packet[1]);
                WriteBase(packet[2], packet[3]);
                Write(kVgtNumIndices, packet[4]);
                Write(kVgtDrawInitiator, packet[5]);
            }
            break;
        case PM4ItOpcode::DrawIndexOffset2:
            if (size >= 5) {
                Write(kVgtDmaMaxSize, packet[1]);
                Write(kVgtNumIndices, packet[3]);
                Write(kVgtDrawInitiator, packet[4]);
            }
            break;
        case PM4ItOpcode::DrawIndexAuto:
            if (size >= 3) {
                Write(kVgtNumIndices, packet[1]);
                Write(kVgtDrawInitiator, packet[2]);
            }
            break;
        case PM4ItOpcode::EventWrite:
            if ((packet[1] & 0x3F) != kSoVgtStreamoutFlush) {
                return true; // no register packet: not hashed either
            }
            Write(kCpStrmoutCntl, regs->reg_array[kCpStrmoutCntl] | 1);
            break;
        case PM4ItOpcode::SetConfigReg:
            landed = Set(0x2000, packet, false);
            break;
        case PM4ItOpcode::SetShReg:
            landed = Set(0x2C00, packet, true);
            break;
        case PM4ItOpcode::SetContextReg:
            landed = Set(0xA000, packet, false);
            break;
        case PM4ItOpcode::SetUconfigReg:
            landed = Set(0xC000, packet, false);
            break;
        default:
            return true;
        }
        for (const u32 dword : packet) {
            checksum = (checksum ^ dword) * 0x9E3779B97F4A7C15ull;
            checksum ^= checksum >> 29;
        }
        return landed;
    }

    std::unique_ptr<Regs> regs;
    RegDirty dirty;
    u64 checksum = 0;

private:
    static constexpr u32 kVgtDmaBaseHi = 0x287E4 / 4;
    static constexpr u32 kVgtDmaBase = 0x287E8 / 4;
    static constexpr u32 kVgtDrawInitiator = 0x287F0 / 4;
    static constexpr u32 kVgtDmaMaxSize = 0x28A78 / 4;
    static constexpr u32 kVgtDmaIndexType = 0x28A7C / 4;
    static constexpr u32 kCpStrmoutCntl = 0x300FC / 4;
    static constexpr u32 kVgtNumIndices = 0x30930 / 4;
    static constexpr u32 kVgtNumInstances = 0x30934 / 4;
    static constexpr u32 kSoVgtStreamoutFlush = 31;
    static constexpr u32 kFileWords = 0xD000;

    void Write(u32 word, u32 value) {
        regs->reg_array[word] = value;
        dirty.blocks.Set(word / 32);
    }
    void WriteBase(u32 lo, u32 hi) {
        Write(kVgtDmaBase, lo);
        u32& high = regs->reg_array[kVgtDmaBaseHi];
        high = (high & ~0xFFu) | (hi & 0xFF);
    }
    // count values from dword 2 on, to base + offset on, inside the file;
    // the SH space's compute window (offsets 0x200-0x250) goes elsewhere.
    bool Set(u32 base, std::span<const u32> packet, bool sh) {
        const u32 offset = packet[1] & 0xFFFF;
        const u32 count = static_cast<u32>(packet.size()) - 2;
        if (sh && offset >= 0x200 && offset <= 0x250) {
            return true;
        }
        if (base + offset >= kFileWords) {
            return count == 0;
        }
        u32 written = 0;
        for (u32 i = 0; i < count && base + offset + i < kFileWords; ++i, ++written) {
            Write(base + offset + i, packet[2 + i]);
        }
        return written == count;
    }
};

// Register packets of every register opcode, flush against an unreadable
// page: after each one the whole register file, the dirty blocks, the
// checksum and the result equal what the packet's own dwords say.
TEST(Pm4Fuzz, RegisterPacketsWriteExactlyWhatTheirDwordsSay) {
    GuardedStream guarded;
    std::mt19937 rng{20261214};
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    RegisterModel model{*regs};
    u64 checksum = 0;
    int applied = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<u32> packet = RandomStream(rng, 64);
        PM4Header header{packet[0]};
        if (header.type != 3) {
            continue;
        }
        // The caller's promise: the whole packet is readable.
        packet.resize(header.type3.NumWords(), static_cast<u32>(rng()));
        const std::span<const u32> placed = guarded.Place(packet);
        RegDirty dirty;
        const bool landed = Liverpool::ApplyGraphicsRegisterPacket(
            *regs, reinterpret_cast<const PM4Header*>(placed.data()), checksum, &dirty);
        const bool expected_landed = model.Apply(packet);
        ++applied;

        const std::string what = "packet " + std::to_string(i) + " header " +
                                 std::to_string(packet[0]) + " offset " +
                                 std::to_string(packet.size() > 1 ? packet[1] : 0) + " of " +
                                 std::to_string(packet.size()) + " dwords";
        ASSERT_EQ(landed, expected_landed) << what;
        ASSERT_EQ(checksum, model.checksum) << what;
        ASSERT_EQ(dirty.reset, model.dirty.reset) << what;
        ASSERT_EQ(dirty.blocks.words, model.dirty.blocks.words) << what;
        if (std::memcmp(regs->reg_array.data(), model.regs->reg_array.data(),
                        sizeof regs->reg_array) != 0) {
            const auto [ours, theirs] =
                std::mismatch(regs->reg_array.begin(), regs->reg_array.end(),
                              model.regs->reg_array.begin());
            FAIL() << what << ": word " << (ours - regs->reg_array.begin()) << " holds " << *ours
                   << ", the packet says " << *theirs;
        }
    }
    EXPECT_GT(applied, 10000);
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
