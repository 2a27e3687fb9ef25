// Whole random command streams through the three decoders, each with an
// asserted outcome. Every packet type a decoder knows is mixed in, built to
// its layout with addresses in guest memory; a stream ends with a write of
// its own mark, so a stream of such packets must decode to its end. A stream
// with one packet of random words (or one random header) must either decode
// to its end, stop with a named message, or end its buffer at a reported bad
// packet (or, for a broken wait of the constant engine, wait); never a
// signal, an unnamed stop, a silent end or a hang. Bounded in count and
// time; the sanitizer build catches any access outside the memory given.

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_rasterizer.h"
#include "guarded_stream.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

using TestSupport::GuardedStream;

// Scratch the packets read and write, a read-only area of small well-formed
// indirect buffers, and the marks each stream writes last: below 2 GiB,
// where the address sanitizer leaves room.
constexpr u64 kScratch = 0x63000000;
constexpr u64 kScratchBytes = 0x10000;
constexpr u64 kBuffers = 0x63100000;
constexpr u64 kMarks = 0x63200000;
constexpr u64 kPage = 0x1000;
// Dwords of each indirect buffer in the area, one per engine.
constexpr u32 kIbDwords = 64;

enum class Engine { Graphics, Compute, Constant };

#define ZOV_PM4_OPCODE(name, value, gfx, compute, constant)                                       \
    {PM4ItOpcode::name, gfx != 0, compute != 0, constant != 0},
struct Known {
    PM4ItOpcode opcode;
    bool graphics;
    bool compute;
    bool constant;
};
constexpr Known kKnown[] = {
#include "video_core/amdgpu/pm4_opcodes.inc"
};
#undef ZOV_PM4_OPCODE

std::vector<PM4ItOpcode> OpcodesOf(Engine engine) {
    std::vector<PM4ItOpcode> opcodes;
    for (const Known& known : kKnown) {
        const bool handled = engine == Engine::Graphics  ? known.graphics
                             : engine == Engine::Compute ? known.compute
                                                         : known.constant;
        if (handled) {
            opcodes.push_back(known.opcode);
        }
    }
    return opcodes;
}

class Streams {
public:
    explicit Streams(u32 seed) : rng{seed} {}

    // A stream of well-formed packets of the engine, with one broken packet
    // when broken, ending with the write of mark value at slot.
    std::vector<u32> Make(Engine engine, size_t max_dwords, bool broken, u32 slot, u32 value) {
        const std::vector<PM4ItOpcode> opcodes = OpcodesOf(engine);
        const size_t target = rng() % max_dwords + 1;
        const size_t broken_at = broken ? rng() % (target / 8 + 1) : ~size_t{0};
        std::vector<u32> stream;
        for (size_t n = 0; stream.size() < target; ++n) {
            const PM4ItOpcode opcode = opcodes[rng() % opcodes.size()];
            // Its wait ends only once the draw engine has counted far
            // enough, which a random mix cannot promise.
            if (opcode == PM4ItOpcode::WaitOnDeCounterDiff && n != broken_at) {
                continue;
            }
            if (n == broken_at) {
                broken_opcode = opcode;
                Append(stream, Broken(opcode));
            } else {
                Append(stream, WellFormed(engine, opcode));
            }
        }
        Append(stream, Mark(engine, slot, value));
        return stream;
    }

    // The small indirect buffers the well-formed ones point at.
    std::vector<u32> IndirectBuffer(Engine engine) {
        std::vector<u32> buffer;
        while (buffer.size() < kIbDwords) {
            const PM4ItOpcode opcode =
                engine == Engine::Constant ? PM4ItOpcode::IncrementCeCounter : PM4ItOpcode::Nop;
            Append(buffer, TestSupport::Packet3(opcode, {Word()}));
        }
        return buffer;
    }

    // The opcode of the last broken packet.
    PM4ItOpcode broken_opcode = PM4ItOpcode::Nop;

private:
    u32 Word() {
        return static_cast<u32>(rng());
    }
    u32 Below(u32 bound) {
        return static_cast<u32>(rng() % bound);
    }
    // An address of bytes in the scratch area, aligned to 8.
    u64 Scratch(u64 bytes) {
        return kScratch + (rng() % (kScratchBytes - bytes)) / 8 * 8;
    }
    static u32 Lo(u64 address) {
        return static_cast<u32>(address);
    }
    static u32 Hi(u64 address) {
        return static_cast<u32>(address >> 32);
    }
    static void Append(std::vector<u32>& stream, const std::vector<u32>& packet) {
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    static std::vector<u32> Packet(PM4ItOpcode opcode, std::vector<u32> payload) {
        payload.insert(payload.begin(),
                       TestSupport::Packet3Header(opcode, static_cast<u32>(payload.size()) - 1));
        return payload;
    }

    // The packet's layout in random words, its payload at least one dword.
    std::vector<u32> Random(PM4ItOpcode opcode, u32 extra) {
        const u32 dwords = std::max<u32>(LayoutBytes(opcode) / 4 - 1, 1) + extra;
        std::vector<u32> payload(dwords);
        for (u32& word : payload) {
            word = Word();
        }
        return payload;
    }

    std::vector<u32> WellFormed(Engine engine, PM4ItOpcode opcode) {
        std::vector<u32> p = Random(opcode, Below(4));
        switch (opcode) {
        case PM4ItOpcode::SetBase:
            p = {1, Lo(Scratch(64)), 0};
            break;
        case PM4ItOpcode::DispatchIndirect:
            if (engine == Engine::Compute) {
                const u64 args = Scratch(12);
                p = {Lo(args), Hi(args), Word()};
            } else {
                p = {Below(64) * 4, Word()};
            }
            break;
        case PM4ItOpcode::DispatchDirect:
            p = {Below(4) + 1, Below(4) + 1, 1, Word()};
            break;
        case PM4ItOpcode::CondExec: {
            const u64 flag = Scratch(8);
            p = {Lo(flag), Hi(flag), 0, 0};
            break;
        }
        case PM4ItOpcode::IndirectBuffer:
        case PM4ItOpcode::IndirectBufferConst: {
            const u64 base = kBuffers + static_cast<u64>(engine) * kIbDwords * 4;
            p = {Lo(base), Hi(base), kIbDwords};
            break;
        }
        case PM4ItOpcode::WriteData: {
            const u32 count = Below(8) + 1;
            const u64 address = Scratch(count * 4);
            p = {5u << 8, Lo(address), Hi(address)};
            for (u32 i = 0; i < count; ++i) {
                p.push_back(Word());
            }
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const u64 address = Scratch(8);
            p = {Lo(address), Hi(address) | (6u << 29)}; // signal
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const u64 address = Scratch(4);
            p = {1u << 4, Lo(address), Hi(address), Word(), Word(), Word()}; // always
            break;
        }
        case PM4ItOpcode::EventWrite:
            p = {Below(64)};
            if (p[0] == 57) {
                const u64 address = Scratch(128);
                p = {57 | (1u << 8), Lo(address), Hi(address)};
            }
            break;
        case PM4ItOpcode::EventWriteEop: {
            const u64 address = Scratch(8);
            const u32 data_sel = Below(5);
            const u32 int_sel = data_sel == 0 ? Below(3) : Below(2) * 2;
            p = {Below(64), Lo(address), Hi(address) | (int_sel << 24) | (data_sel << 29), Word(),
                 Word()};
            break;
        }
        case PM4ItOpcode::EventWriteEos: {
            const u64 address = Scratch(8);
            p = {Below(64), Lo(address), Hi(address) | (2u << 29), Word()};
            break;
        }
        case PM4ItOpcode::ReleaseMem: {
            const u64 address = Scratch(8);
            p = {Below(64), (Below(5) << 29) | (Below(2) * 2 << 24), Lo(address), Hi(address),
                 Word(), Word()};
            break;
        }
        case PM4ItOpcode::DmaData: {
            const u32 bytes = Below(64) * 4 + 4;
            const u64 source = Scratch(bytes);
            const u64 destination = Scratch(bytes);
            p = {0, Lo(source), Hi(source), Lo(destination), Hi(destination), bytes};
            break;
        }
        case PM4ItOpcode::Rewind:
            p = {1u << 31};
            break;
        case PM4ItOpcode::SetShReg:
            if (engine == Engine::Compute || Below(2) == 0) {
                // The compute program's window, inside it.
                p = {0x204 + Below(8)};
                for (u32 i = Below(8) + 1; i > 0; --i) {
                    p.push_back(Word());
                }
            } else {
                p[0] = Below(0x400 - static_cast<u32>(p.size()));
            }
            break;
        case PM4ItOpcode::SetContextReg:
            // Below the render and depth target registers, whose writes
            // carry extent hints.
            p[0] = Below(0x300 - static_cast<u32>(p.size()));
            break;
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetUconfigReg:
            p[0] = Below(0x100);
            break;
        case PM4ItOpcode::WriteConstRam:
            p[0] = Below(0x1000) * 4;
            break;
        case PM4ItOpcode::DumpConstRam: {
            const u32 dwords = Below(16) + 1;
            const u64 address = Scratch(dwords * 4);
            p = {Below(0x1000) * 4, dwords, Lo(address), Hi(address)};
            break;
        }
        case PM4ItOpcode::WaitOnCeCounter:
        case PM4ItOpcode::IncrementCeCounter:
        case PM4ItOpcode::IncrementDeCounter:
            p = {0};
            break;
        default:
            break;
        }
        return Packet(opcode, p);
    }

    // The opcode over random words of a random length (now and then shorter
    // than its layout), or a random header.
    std::vector<u32> Broken(PM4ItOpcode opcode) {
        if (Below(4) == 0) {
            return {Word(), Word(), Word()};
        }
        std::vector<u32> p = Random(opcode, Below(8));
        if (Below(4) == 0) {
            p.resize(Below(static_cast<u32>(p.size())) + 1);
        }
        return Packet(opcode, p);
    }

    // The stream's last packets: its mark written to slot. The constant
    // engine writes its mark through its RAM.
    static std::vector<u32> Mark(Engine engine, u32 slot, u32 value) {
        const u64 address = kMarks + slot * 4;
        if (engine == Engine::Constant) {
            std::vector<u32> packets = Packet(PM4ItOpcode::WriteConstRam, {0, value});
            Append(packets, Packet(PM4ItOpcode::DumpConstRam, {0, 1, Lo(address), Hi(address)}));
            return packets;
        }
        return Packet(PM4ItOpcode::WriteData, {5u << 8, Lo(address), Hi(address), value});
    }

    std::mt19937 rng;
};

bool WaitIdle(Liverpool& liverpool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    while (!liverpool.IsGpuIdle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void* MapAt(u64 address, u64 bytes) {
    void* area = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (area == MAP_FAILED) {
        _exit(2);
    }
    return area;
}

// Decodes `streams` rounds (graphics with constant, then compute) and prints
// what became of each: "whole" when every mark was written. Stops at the
// first round that did not end whole.
void Decode(u32 seed, int streams, bool broken) {
    Streams maker{seed};
    std::mt19937 rng{seed};
    auto* scratch = static_cast<u32*>(MapAt(kScratch, kScratchBytes));
    for (u64 i = 0; i < kScratchBytes / 4; ++i) {
        scratch[i] = static_cast<u32>(rng());
    }
    auto* buffers = static_cast<u32*>(MapAt(kBuffers, kPage));
    for (const Engine engine : {Engine::Graphics, Engine::Compute, Engine::Constant}) {
        const std::vector<u32> buffer = maker.IndirectBuffer(engine);
        std::copy(buffer.begin(), buffer.end(), buffers + static_cast<u32>(engine) * kIbDwords);
    }
    mprotect(buffers, kPage, PROT_READ);
    auto* marks = static_cast<volatile u32*>(MapAt(kMarks, kPage));
    GuardedStream dcb_area;
    GuardedStream ccb_area;
    GuardedStream acb_area;
    const GuestMemory::ScopedHostRange guest_scratch{scratch, kScratchBytes};
    const GuestMemory::ScopedHostRange guest_buffers{buffers, kPage};
    const GuestMemory::ScopedHostRange guest_marks{const_cast<u32*>(marks), kPage};
    const GuestMemory::ScopedHostRange guest_dcb{dcb_area.Begin(), dcb_area.Bytes()};
    const GuestMemory::ScopedHostRange guest_ccb{ccb_area.Begin(), ccb_area.Bytes()};
    const GuestMemory::ScopedHostRange guest_acb{acb_area.Begin(), acb_area.Bytes()};
    TestSupport::FakeRasterizer rasterizer;
    rasterizer.queue_tasks = seed % 2 == 0;
    auto liverpool = std::make_unique<Liverpool>();
    if (seed % 3 != 0) {
        liverpool->AttachRasterizer(&rasterizer);
    }
    Liverpool::AscQueueInfo ring;
    // Clear of the marks and of every packet's writes.
    ring.read_addr = const_cast<u32*>(marks) + 0x200;
    ring.ring_size_dw = 256;
    const auto ring_slot = liverpool->asc_queues.insert(ring);
    for (int i = 0; i < streams; ++i) {
        const u32 value = static_cast<u32>(i) + 1;
        // One packet of one of the three streams is broken.
        const u32 which = static_cast<u32>(rng() % 3);
        const auto dcb =
            dcb_area.Place(maker.Make(Engine::Graphics, 2048, broken && which == 0, 0, value));
        const auto ccb =
            ccb_area.Place(maker.Make(Engine::Constant, 128, broken && which == 1, 1, value));
        liverpool->SubmitGfx(dcb, ccb);
        // A rewind packet without its valid bit waits for the guest to set
        // it, as the hardware does.
        const auto waits_for_rewind = [&](bool broken_here) {
            return broken && broken_here && maker.broken_opcode == PM4ItOpcode::Rewind;
        };
        if (!WaitIdle(*liverpool)) {
            if (waits_for_rewind(which != 2)) {
                fmt::print(stderr, "round {}: graphics waits for its rewind\n", i);
                _exit(5);
            }
            fmt::print(stderr, "round {}: graphics still running\n", i);
            _exit(3);
        }
        liverpool->SubmitAsc(1,
                             acb_area.Place(maker.Make(Engine::Compute, 512, broken && which == 2,
                                                       2, value)));
        if (!WaitIdle(*liverpool)) {
            if (waits_for_rewind(which == 2)) {
                fmt::print(stderr, "round {}: compute waits for its rewind\n", i);
                _exit(5);
            }
            fmt::print(stderr, "round {}: compute still running\n", i);
            _exit(3);
        }
        // A packet running past the submission's end waits in the ring for
        // the rest of it, which the next submission brings.
        if (which == 2 && marks[2] != value && liverpool->asc_queues[ring_slot].tmp_dwords != 0) {
            fmt::print(stderr, "round {}: compute waits for the rest of a packet\n", i);
            _exit(6);
        }
        // Nothing makes the draw engine count as far as a broken wait asks.
        if (which == 1 && maker.broken_opcode == PM4ItOpcode::WaitOnDeCounterDiff &&
            marks[0] == value && marks[2] == value) {
            fmt::print(stderr, "round {}: the constant engine waits for the draw engine\n", i);
            _exit(5);
        }
        if (marks[0] != value || marks[1] != value || marks[2] != value) {
            fmt::print(stderr, "round {}: ended early (marks {} {} {})\n", i, marks[0], marks[1],
                       marks[2]);
            _exit(4);
        }
    }
    fmt::print(stderr, "whole\n");
    liverpool.reset();
    _exit(0);
}

// The message of a named stop: the line after the critical one, "" for a
// stop without one.
std::string StopMessage(const std::string& err) {
    for (const char* lead : {"Assertion Failed!\n", "Unreachable code!\n"}) {
        const size_t at = err.rfind(lead);
        if (at == std::string::npos) {
            continue;
        }
        const size_t begin = at + std::string(lead).size();
        const std::string message = err.substr(begin, err.find('\n', begin) - begin);
        return message.starts_with("STOP:") ? "" : message;
    }
    return "";
}

// A seed bound from the environment, to run more seeds than CI does.
u32 Seed(const char* name, u32 fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<u32>(std::strtoul(value, nullptr, 10)) : fallback;
}

std::string Tail(const std::string& err) {
    return err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
}

TEST(Pm4StreamFuzz, WellFormedStreamsOfEveryPacketTypeDecodeWhole) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{15};
    int children = 0;
    for (u32 seed = 1; seed <= 60 && std::chrono::steady_clock::now() < deadline; ++seed) {
        const ::TestSupport::ChildExit child =
            ::TestSupport::RunToExit([seed] { Decode(seed, 20, false); });
        EXPECT_EQ(child.code, 0) << "seed " << seed << "\n" << Tail(child.err);
        EXPECT_NE(child.err.find("whole\n"), std::string::npos) << "seed " << seed;
        ++children;
    }
    EXPECT_GE(children, 10);
}

TEST(Pm4StreamFuzz, AStreamWithABrokenPacketEndsWholeOrWithANamedStop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    int whole = 0;
    int stopped = 0;
    int cut = 0;
    for (u32 seed = Seed("ZOV_FUZZ_FIRST_SEED", 1); seed <= Seed("ZOV_FUZZ_LAST_SEED", 150) && std::chrono::steady_clock::now() < deadline; ++seed) {
        const ::TestSupport::ChildExit child =
            ::TestSupport::RunToExit([seed] { Decode(seed, 1, true); });
        if (child.code == 0) {
            ++whole;
        } else if (child.code == 23) {
            EXPECT_NE(StopMessage(child.err), "") << "seed " << seed << " stopped unnamed\n"
                                                  << Tail(child.err);
            ++stopped;
        } else if ((child.code == 4 && child.err.find("Bad PM4 packet at") != std::string::npos) ||
                   child.code == 5 || child.code == 6) {
            ++cut;
        } else {
            ADD_FAILURE() << "seed " << seed << " exit " << child.code << "\n" << Tail(child.err);
        }
    }
    EXPECT_GE(whole, 5);
    EXPECT_GE(stopped, 5);
    std::printf("broken streams: %d whole, %d stopped, %d cut off or waiting\n", whole, stopped,
                cut);
}

} // namespace
} // namespace AmdGpu
