#pragma once

// What the decoder and the format tables know of each encoding, expanded
// from the one list in encodings.inc.

#include <cstddef>
#include <iterator>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

struct EncodingInfo {
    InstEncoding encoding;
    u32 mask;        // the EncodingMask that recognises it
    u32 length;      // bytes, without a literal, SDWA or DPP word
    u32 flat_base;   // its OpcodeMap value
    u32 format_rows; // the size of its format table
};

inline constexpr EncodingInfo kEncodings[] = {
#define GCN_ENCODING32(name, value, mask, flat_base, format_rows)                                  \
    {InstEncoding::name, mask, 4, flat_base, format_rows},
#define GCN_ENCODING64(name, value, mask, flat_base, format_rows)                                  \
    {InstEncoding::name, mask, 8, flat_base, format_rows},
#include "shader_recompiler/frontend/encodings.inc"
};

inline constexpr std::size_t kEncodingCount = std::size(kEncodings);

// The encoding's row in kEncodings; kEncodingCount for ILLEGAL.
constexpr std::size_t EncodingIndex(InstEncoding encoding) {
    for (std::size_t i = 0; i < kEncodingCount; ++i) {
        if (kEncodings[i].encoding == encoding) {
            return i;
        }
    }
    return kEncodingCount;
}

} // namespace Shader::Gcn
