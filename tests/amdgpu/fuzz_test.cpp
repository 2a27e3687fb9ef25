// Random command streams placed flush against an unreadable page, so any
// read past a stream's end faults; register packets applied to a register
// file of its own heap block, so the sanitizer build catches a write past
// it. Bounded in count.

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pm4_builder.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

constexpr size_t kMaxStreamDwords = 20480; // room for a packet of count 0x3FFE

class GuardedStream {
public:
    GuardedStream() {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_bytes = (kMaxStreamDwords * 4 + page - 1) / page * page;
        base = static_cast<u8*>(mmap(nullptr, span_bytes + page, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base, MAP_FAILED);
        EXPECT_EQ(mprotect(base + span_bytes, page, PROT_NONE), 0);
    }
    ~GuardedStream() {
        munmap(base, span_bytes + page);
    }

    // The stream area, without its guard page.
    const void* Begin() const {
        return base;
    }
    size_t Bytes() const {
        return span_bytes;
    }

    std::span<const u32> Place(const std::vector<u32>& words) {
        u32* end = reinterpret_cast<u32*>(base + span_bytes);
        u32* begin = end - words.size();
        std::memcpy(begin, words.data(), words.size() * 4);
        return {begin, words.size()};
    }

private:
    size_t page = 0;
    size_t span_bytes = 0;
    u8* base = nullptr;
};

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
int DecodeStreamsInChild(u32 seed, int streams) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        GuardedStream guarded;
        const GuestMemory::ScopedHostRange guest{guarded.Begin(), guarded.Bytes()};
        std::mt19937 rng{seed};
        auto liverpool = std::make_unique<Liverpool>();
        for (int i = 0; i < streams; ++i) {
            const std::span<const u32> dcb = guarded.Place(RandomStream(rng, kMaxStreamDwords));
            liverpool->SubmitGfx(dcb, {});
            while (!liverpool->IsGpuIdle()) {
                std::this_thread::yield();
            }
        }
        liverpool.reset();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(Pm4Fuzz, PacketLoopStaysInsideTheStream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    for (u32 seed = 1; seed <= 40 && std::chrono::steady_clock::now() < deadline; ++seed) {
        const int status = DecodeStreamsInChild(seed, 200);
        ASSERT_TRUE(WIFEXITED(status)) << "seed " << seed << " signal " << WTERMSIG(status);
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23)
            << "seed " << seed << " exit " << WEXITSTATUS(status);
    }
}

} // namespace
} // namespace AmdGpu
