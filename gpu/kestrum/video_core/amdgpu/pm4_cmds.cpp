/*
 * Gives names to PM4 opcodes and events, steps through a command stream, and prints the diagnostic
 * for a malformed packet. The opcode and event names are generated from the same .inc lists that
 * define the enums, so a new row there reaches both.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/logging/log.h"
#include "video_core/amdgpu/guest_memory.h"
#include "zov_write_log.h"

namespace AmdGpu {

namespace {

// By value; the first name of a shared value wins.
constexpr std::array<std::string_view, 256> kOpcodeNames = [] {
    // One slot for each value of the 8-bit opcode field, empty until a row claims it. The table is
    // built during compilation, so a row with a value of 256 or more would not compile.
    std::array<std::string_view, 256> names{};
#define ZOV_PM4_OPCODE(name, value, graphics, compute, ce)                                         \
    if (names[value].empty()) {                                                                    \
        names[value] = #name;                                                                      \
    }
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef ZOV_PM4_OPCODE
    return names;
}();

} // namespace

std::string_view NameOf(PM4ItOpcode opcode) {
    const auto value = static_cast<u32>(opcode);
    return value < kOpcodeNames.size() ? kOpcodeNames[value] : std::string_view{};
}

std::string NameOf(EventType type) {
    switch (type) {
#define ZOV_PM4_EVENT(name, value)                                                                 \
    case EventType::name:                                                                          \
        return #name;
#include "video_core/amdgpu/pm4_events.inc"
#undef ZOV_PM4_EVENT
    }
    return std::to_string(static_cast<u32>(type));
}

// The array position is the enumerator's value. The event_index field of a packet has 4 bits, so 7
// to 15 can turn up and are given as digits.
std::string NameOf(EventIndex index) {
    static constexpr std::array<const char*, 7> kNames{
        "Other",          "ZpassDone",       "SamplePipelineStat", "SampleStreamoutStatSx",
        "CsVsPsPartialFlush", "AnyEopTimestamp", "CsPsEos"};
    const auto value = static_cast<u32>(index);
    return value < kNames.size() ? kNames[value] : std::to_string(value);
}

// dwords must not be 0, or a decoding loop would get the same packet again; NumWords() is always
// at least 1.
std::span<const u32> NextPacket(std::span<const u32> remaining, u32 dwords) {
    if (dwords > remaining.size()) [[unlikely]] {
        LOG_ERROR("Lib.GnmDriver",
                  ": packet length exceeds remaining submission size. Packet dword count={}, "
                  "remaining submission dwords={}",
                  dwords, remaining.size());
        return {};
    }
    return remaining.subspan(dwords);
}

void ReportBadPacket(const u32* base, u64 dwords, const u32* at, u64 seq, s32 depth) {
    const auto address = reinterpret_cast<VAddr>(at);
    const auto base_address = reinterpret_cast<VAddr>(base);
    const u64 byte_size = dwords * 4;
    // Guards each read through the packet pointer: for an address outside the buffer the dword is
    // printed as 0 and the hex lines are left out.
    const bool inside = at >= base && at < base + dwords;

    GuestMapping mapping;
    QueryGuestMapping(address, mapping);
    std::fprintf(stderr,
                 "Bad PM4 packet at %#llx: dword %#x, %#llx bytes into a %#llx-byte buffer at "
                 "%#llx (IB depth %d, submission %llu; memory type %d, prot %#x)\n",
                 static_cast<unsigned long long>(address), inside ? *at : 0u,
                 static_cast<unsigned long long>(address - base_address),
                 static_cast<unsigned long long>(byte_size),
                 static_cast<unsigned long long>(base_address), depth,
                 static_cast<unsigned long long>(seq), mapping.type, mapping.prot);

    if (inside) {
        // 64 bytes either side, clipped to the buffer, eight dwords a line.
        const u64 index = static_cast<u64>(at - base);
        // The comparison comes first because the unsigned subtraction would wrap near the start of
        // the buffer.
        const u64 first = index >= 16 ? index - 16 : 0;
        // The 17 counts the bad dword itself plus 16 after it. With index 20 in a 100-dword buffer
        // the range is 4 to 36, or 33 dwords: four full lines and one of a single dword.
        const u64 end = std::min<u64>(dwords, index + 17);
        for (u64 line = first; line < end; line += 8) {
            std::fprintf(stderr, "  %#llx:",
                         static_cast<unsigned long long>(base_address + line * 4));
            for (u64 i = line; i < std::min(end, line + 8); ++i) {
                std::fprintf(stderr, i == index ? " [%08x]" : " %08x", base[i]);
            }
            std::fprintf(stderr, "\n");
        }
    }
    // Covers the whole command buffer, also when the packet address lies outside it.
    ZovWriteLog::DumpRange(base_address, byte_size);
    std::fflush(stderr);
}

} // namespace AmdGpu
