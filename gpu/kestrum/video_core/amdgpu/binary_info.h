#pragma once

// The header the shader compiler places behind a guest shader program's
// code ("OrbShdr").

#include <array>

#include "common/types.h"

namespace AmdGpu {

// Found at any dword position: 4-byte alignment.
#pragma pack(push, 4)
struct BinaryInfo {
    static constexpr std::array<u8, 7> kSignature = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    std::array<u8, 7> signature;
    u8 version;
    u32 pssl_or_cg : 1;
    u32 cached : 1;
    u32 type : 4;
    u32 source_type : 2;
    u32 length : 24;
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    u8 is_srt : 1;
    u8 is_srt_used_info_valid : 1;
    u8 is_extended_usage_info : 1;
    u8 reserved2 : 5;
    u8 reserved3;
    u64 shader_hash;
    u32 crc32;
    u32 reserved4;
};
#pragma pack(pop)
static_assert(sizeof(BinaryInfo) == 32 && alignof(BinaryInfo) == 4);

// The header behind the code at `code`, of which `readable_bytes` may be
// read (the caller asks the guest memory map). Code that starts with
// s_mov_b32 vcc_hi, <literal> names the header's place in its literal;
// otherwise the first 64 KiB are scanned dword by dword. Nothing past
// readable_bytes is read; not finding the header is a fatal stop.
const BinaryInfo& SearchBinaryInfo(const u32* code, u64 readable_bytes);

} // namespace AmdGpu
