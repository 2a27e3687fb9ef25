// Default hardware and context state, debug markers, the flip wait and VGT
// control: fixed blocks written into the game's region.

#include <algorithm>
#include <cstring>

#include "core/libraries/gnmdriver/default_state_tables.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

// Selects the context state block through UseContextState400; while it is 0, the 32-dword block is
// used.
s32 sdk_version = 0;

namespace {

using Payload = AmdGpu::PM4CmdNop::PayloadType;

// These sizes count dwords, as do the size arguments of the entries: 256 is 1024 bytes.
constexpr u32 kHardwareStateSize = 256;
constexpr u32 kContextStateSize = 32;
constexpr u32 kContextState400Size = 256;

// A null region is refused like a short one (nothing written, result 0).
u32 WriteHardwareState(const char* entry, u32* cmdbuf, u32 size, std::span<const u32> table) {
    // A larger region is accepted, but only its first 256 dwords are checked and written.
    if (cmdbuf == nullptr || size < kHardwareStateSize ||
        !RegionWritable(entry, cmdbuf, kHardwareStateSize)) {
        return 0;
    }
    const std::span<const u32> clear = ClearStateSequence();
    u32* at = std::copy(clear.begin(), clear.end(), cmdbuf);
    // The table's own ClearState is already in the clear sequence.
    at = std::copy(table.begin() + 2, table.end(), at);
    // The filler takes its length without the header, hence the - 1: with 156 dwords left it gets
    // 155. At least two dwords must be left, as the filler writes a header and one body dword.
    WriteTrailingNop(at, static_cast<u32>(cmdbuf + kHardwareStateSize - at) - 1);
    return kHardwareStateSize;
}

u32 WriteContextState(const char* entry, u32* cmdbuf, u32 size, u32 block_size,
                      std::span<const u32> table) {
    // Unlike the hardware state, the size must match exactly. The whole table is copied, so it
    // must not be longer than block_size.
    if (cmdbuf == nullptr || size != block_size || !RegionWritable(entry, cmdbuf, size)) {
        return 0;
    }
    std::copy(table.begin(), table.end(), cmdbuf);
    return block_size;
}

bool UseContextState400() {
    return sdk_version >= 0x4000000;
}

// The length of the game's marker text, which ends inside the region of
// `size` dwords whenever the size fits it; false when it does not, or when
// the text is unreadable (with a log line).
bool MarkerLength(const char* entry, const char* marker, u32 size, std::size_t* len) {
    // Widened to 64 bits first, so that a large size does not overflow when turned into bytes.
    const u64 limit = u64{size} * 4;
    if (!runtime_guest_check_string(entry, marker, limit)) {
        return false;
    }
    *len = strnlen(marker, limit);
    // strnlen returns the limit itself when it meets no zero, so only a smaller length proves that
    // the text ends within the limit.
    return *len < limit;
}

// NOP(packet_size + 2) with the payload type, then the text and its zero
// from byte 8 and zeros to the end.
s32 WriteTextMarker(const char* entry, u32* cmdbuf, u32 size, const char* marker,
                    Payload payload) {
    std::size_t len = 0;
    if (cmdbuf == nullptr || marker == nullptr || !MarkerLength(entry, marker, size, &len)) {
        return -1;
    }
    // The caller must have reserved exactly this packet. For a text of 5 characters it is 13 / 4 +
    // 2 * (17 / 8) = 3 + 4 = 7, so size must be 9.
    const std::size_t packet_size = (len + 8) / 4 + 2 * ((len + 12) / 8);
    if (size != packet_size + 2 || !RegionWritable(entry, cmdbuf, size)) {
        return -1;
    }
    // The count field holds the packet's dwords less two, which is packet_size itself: 7 gives the
    // header 0xC0071000 for 9 dwords.
    cmdbuf[0] = 0xC0001000u | static_cast<u32>(packet_size << 16);
    cmdbuf[1] = static_cast<u32>(payload);
    u8* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, len + 1);
    // For 5 characters in 9 dwords, the text and its zero fill bytes 8 to 13, and this clears the
    // 22 bytes from 14 to 35.
    std::memset(bytes + 8 + len + 1, 0, size * 4 - (8 + len + 1));
    return 0;
}

} // namespace

// This entry and its 175, 200 and 350 forms differ only in the table they pass. The result is the
// number of dwords filled, 256, or 0 on refusal.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteHardwareState(__func__, cmdbuf, size, InitSequence());
}

u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteHardwareState(__func__, cmdbuf, size, InitSequence175());
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteHardwareState(__func__, cmdbuf, size, InitSequence200());
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteHardwareState(__func__, cmdbuf, size, InitSequence350());
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size < kHardwareStateSize ||
        !RegionWritable(__func__, cmdbuf, kHardwareStateSize)) {
        return 0;
    }
    constexpr u32 kComputeSh = 0xC0017602;
    // Three packets of 3 dwords and one of 7 make 16 dwords. Each header's count field must stay
    // in step with the values after it, or the next header is read from the wrong place.
    const u32 block[] = {kComputeSh, 0x216, 0xFFFFFFFF, kComputeSh, 0x217, 0xFFFFFFFF,
                         kComputeSh, 0x215, 0x00000170, // cs_program resource_limits
                         0xC0055800, 0x28000000, 0, 0, 0, 0, 10};
    u32* at = std::copy(std::begin(block), std::end(block), cmdbuf);
    // After the 16 dwords of the block 240 remain, so the filler gets 239.
    WriteTrailingNop(at, static_cast<u32>(cmdbuf + kHardwareStateSize - at) - 1);
    return kHardwareStateSize;
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteContextState(__func__, cmdbuf, size, kContextStateSize, CtxInitSequence());
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return WriteContextState(__func__, cmdbuf, size, kContextState400Size, CtxInitSequence400());
}

// Makes the same choice as sceGnmDrawInitToDefaultContextStateInternalSize, so a region of the
// size reported there meets the exact size test here. Changing sdk_version between the two calls
// would break that match.
s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    return static_cast<s32>(UseContextState400()
                                ? sceGnmDrawInitToDefaultContextState400(cmdbuf, size)
                                : sceGnmDrawInitToDefaultContextState(cmdbuf, size));
}

s32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(kLogClass, "called");
    return UseContextState400() ? kContextState400Size : kContextStateSize;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 4 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // The count of 2 in the header makes this a NOP of 4 dwords, the only size accepted.
    const u32 block[] = {0xC0021000, 0, 0, 0};
    std::copy(std::begin(block), std::end(block), cmdbuf);
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 6 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // The second dword marks this NOP as a pop; it carries no text, so its size is fixed at 6.
    const u32 block[] = {0xC0041000, static_cast<u32>(Payload::DebugMarkerPop), 0, 0, 0, 0};
    std::copy(std::begin(block), std::end(block), cmdbuf);
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLogClass, "called");
    return WriteTextMarker(__func__, cmdbuf, size, marker, Payload::DebugMarkerPush);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLogClass, "called");
    return WriteTextMarker(__func__, cmdbuf, size, marker, Payload::DebugSetMarker);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(kLogClass, "called");
    std::size_t len = 0;
    if (cmdbuf == nullptr || marker == nullptr || !MarkerLength(__func__, marker, size, &len)) {
        return -1;
    }
    // The colour makes this longer than a plain text marker. For 5 characters it is 17 / 4 + 2 *
    // (21 / 8) = 4 + 4 = 8, so size must be 10.
    const std::size_t packet_size = (len + 12) / 4 + 2 * ((len + 16) / 8);
    if (size != packet_size + 2 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    cmdbuf[0] = 0xC0001000u | static_cast<u32>(packet_size << 16);
    cmdbuf[1] = static_cast<u32>(Payload::DebugColorMarkerPush);
    u8* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, len + 1);
    // The colour sits 8 bytes past the text's zero, at an unaligned byte.
    std::memcpy(bytes + len + 17, &color, sizeof(color));
    // With 5 characters in 10 dwords, the colour takes bytes 22 to 25 and this clears the 14 bytes
    // from 26 to 39.
    std::memset(bytes + len + 21, 0, size * 4 - (len + 21));
    return 0;
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 7 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    u64 labels = 0;
    // A negative result is an error, otherwise it is the number of labels. It must be ruled out
    // before the cast below, where it would turn into a huge count and let any index through.
    const s32 count = VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &labels);
    if (count < 0) {
        LOG_ERROR(kLogClass, "No buffer labels for video-out handle {}: {:#x}", vo_handle,
                  static_cast<u32>(count));
        return -1;
    }
    if (buf_idx >= static_cast<u32>(count)) {
        LOG_ERROR(kLogClass, "Buffer index {} past the port's {} labels", buf_idx, count);
        return -1;
    }
    // Labels are 8 bytes apart, so index 2 lies 16 bytes past the first. The two lowest address
    // bits are cleared.
    const u64 label = (labels + u64{buf_idx} * sizeof(u64)) & ~u64{3};
    const u32 block[] = {0xC0053C00, 0x13, static_cast<u32>(label), static_cast<u32>(label >> 32),
                         0,          0xFFFFFFFF, 10};
    std::copy(std::begin(block), std::end(block), cmdbuf);
    return 0;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(kLogClass, "called");
    // The group size must stay below 256 and the wave mode at 0 or 1, so that neither spills into
    // other bits of the register value.
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one >= 256 ||
        partial_vs_wave_mode > 1 || wd_switch_only_on_eop_mode > 1 ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // Header, register and one value make the 3 dwords. A wave mode of 1 with a group value of 127
    // packs to 0x1007F.
    RegisterPacketWriter{cmdbuf}.Context(0x2AA,
                                         {(partial_vs_wave_mode << 16) | prim_group_sz_minus_one});
    return 0;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 3 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // The same value that sceGnmSetVgtControl writes for a group value of 255 with the wave mode
    // off.
    RegisterPacketWriter{cmdbuf}.Context(0x2AA, {0xFF});
    return 0;
}

s32 sceGnmGetOffChipTessellationBufferSize() {
    LOG_TRACE(kLogClass, "called");
    return 0x800000;
}

} // namespace Libraries::GnmDriver
