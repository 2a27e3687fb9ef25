/*
 * Finds the BinaryInfo header inside shader code by its signature, first where a leading jump
 * literal points, then by a bounded scan. The result refers into the caller's code memory, which
 * must stay readable while it is used.
 */
#include "video_core/amdgpu/binary_info.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// s_mov_b32 vcc_hi, <literal>: the literal is the header's distance in
// dword pairs.
constexpr u32 kJumpToHeader = 0xBEEB03FF;
// Limits start positions to the first 64 KiB; a header may extend beyond that.
constexpr u64 kScanDwords = 16384;

const BinaryInfo* HeaderAt(const u32* code, u64 readable_bytes, u64 dword_index) {
    // The first test keeps the subtraction from wrapping below zero.
    if (dword_index > readable_bytes / 4 || readable_bytes - dword_index * 4 < sizeof(BinaryInfo)) {
        return nullptr;
    }
    const auto* info = reinterpret_cast<const BinaryInfo*>(code + dword_index);
    const bool match = std::memcmp(info->signature.data(), BinaryInfo::kSignature.data(),
                                   BinaryInfo::kSignature.size()) == 0;
    return match ? info : nullptr;
}

} // namespace

const BinaryInfo& SearchBinaryInfo(const u32* code, u64 readable_bytes) {
    if (readable_bytes >= 8 && code[0] == kJumpToHeader) {
        // A literal of 10 gives dword 22; a miss here falls through to the scan.
        if (const BinaryInfo* info = HeaderAt(code, readable_bytes, u64{code[1]} * 2 + 2)) {
            return *info;
        }
    }
    const u64 positions = std::min(kScanDwords, readable_bytes / 4);
    for (u64 i = 0; i < positions; ++i) {
        if (const BinaryInfo* info = HeaderAt(code, readable_bytes, i)) {
            return *info;
        }
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

} // namespace AmdGpu
