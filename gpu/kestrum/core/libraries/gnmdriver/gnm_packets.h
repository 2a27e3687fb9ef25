#pragma once

// What the driver's packet writers share: header words, the filler NOP that
// pads a reserved run to its end, and storing a packet layout as dwords.

#include <array>
#include <bit>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "common/logging/log.h"
#include "common/types.h"
#include "runtime_guest_pointer.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

inline constexpr const char* kLogClass = "Lib.GnmDriver";

// The game's region of `dwords` dwords the entry is about to write: checked
// like every guest pointer, after the entry's own checks and before its first
// write, so a bad region is the entry's refusal rather than a host crash.
inline bool RegionWritable(const char* entry, u32* cmdbuf, u32 dwords) {
    return runtime_guest_check(entry, cmdbuf, u64{dwords} * 4, GuestAccess::Write);
}

// RegionWritable for an entry whose packets start with the dword `first`:
// the check is that dword's store, so it comes after every other check of
// the entry, and a refused region has nothing written.
inline bool RegionWritable(const char* entry, u32* cmdbuf, u32 dwords, u32 first) {
    return runtime_guest_check_store(entry, cmdbuf, u64{dwords} * 4, first);
}

// A block of `dwords` register values the entry reads from the game.
inline bool BlockReadable(const char* entry, const u32* regs, u32 dwords) {
    return runtime_guest_check(entry, regs, u64{dwords} * 4, GuestAccess::Read);
}

// A type-3 header for a packet of `dwords` dwords in all.
constexpr u32 Type3Header(AmdGpu::PM4ItOpcode opcode, u32 dwords, u32 predicate = 0,
                          AmdGpu::PM4ShaderType shader_type = AmdGpu::PM4ShaderType::ShaderGraphics) {
    return 0xC0000000u | ((dwords - 2) << 16) | (static_cast<u32>(opcode) << 8) |
           (static_cast<u32>(shader_type) << 1) | (predicate & 1);
}

constexpr AmdGpu::PM4Type3Header HeaderOf(u32 raw) {
    return std::bit_cast<AmdGpu::PM4Type3Header>(raw);
}

// A layout is filled in a zeroed value and copied whole, so the bits it does
// not name are written as 0 rather than kept from the guest's buffer. One
// store per dword, unrolled: a copy or a loop has the compiler assemble the
// dwords on the stack and load them back wider, which stalls store
// forwarding on every packet.
template <typename Packet>
u32* Store(u32* at, const Packet& packet) {
    static_assert(std::is_trivially_copyable_v<Packet> && sizeof(Packet) % 4 == 0);
    constexpr std::size_t kDwords = sizeof(Packet) / 4;
    const auto words = std::bit_cast<std::array<u32, kDwords>>(packet);
    [&]<std::size_t... i>(std::index_sequence<i...>) {
        ((at[i] = words[i]), ...);
    }(std::make_index_sequence<kDwords>{});
    return at + kDwords;
}

// A NOP of data_block_size + 1 dwords at `at`: only its header and first
// body dword are written; the rest keeps what the buffer held.
inline void WriteTrailingNop(u32* at, u32 data_block_size) {
    at[0] = 0xC0001000u | ((data_block_size - 1) << 16);
    at[1] = 0;
}

template <u32 data_block_size>
void WriteTrailingNop(u32* at) {
    static_assert(data_block_size >= 1);
    WriteTrailingNop(at, data_block_size);
}

} // namespace Libraries::GnmDriver

namespace Libraries::GnmDriver {

// Writes register packets one after another. In the update form every
// context-register packet becomes a NOP of the same length carrying the
// register and values, which the command processor skips.
class RegisterPacketWriter {
public:
    explicit RegisterPacketWriter(u32* at_, bool update_form_ = false)
        : at{at_}, update_form{update_form_} {}

    void Sh(u32 reg, std::initializer_list<u32> values) {
        Write(0xC0007600u, reg, values);
    }
    void Context(u32 reg, std::initializer_list<u32> values) {
        if (update_form) {
            Write(0xC0001000u, 0xC01E0000u | reg, values);
        } else {
            ContextAlways(reg, values);
        }
    }
    // A real SET_CONTEXT_REG even in the update form.
    void ContextAlways(u32 reg, std::initializer_list<u32> values) {
        Write(0xC0006900u, reg, values);
    }
    // A filler NOP of `dwords` dwords in all.
    void Nop(u32 dwords) {
        WriteTrailingNop(at, dwords - 1);
        at += dwords;
    }

private:
    void Write(u32 header, u32 second, std::initializer_list<u32> values) {
        *at++ = header | (static_cast<u32>(values.size()) << 16);
        *at++ = second;
        for (const u32 value : values) {
            *at++ = value;
        }
    }

    u32* at;
    bool update_form;
};

} // namespace Libraries::GnmDriver
