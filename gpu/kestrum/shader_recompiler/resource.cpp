/*
 * Builds the descriptors a draw uses from the recorded origin of their words. Each GetSharp
 * gathers words from the flat user data or from immediates, copies them into the hardware layout,
 * and applies the post-op chosen at translation. Buffers and images that cannot be used are
 * replaced by null descriptors, so callers always get a value and no error.
 */
#include "shader_recompiler/resource.h"

#include <array>
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Shader {

namespace {

constexpr u64 AddressMask40 = (u64{1} << 40) - 1;

// The 1 by 1 Format8_8_8_8 Unorm image bound where an image is missing;
// the depth variant is Format32 Float.
constexpr std::array<u32, 8> NullImageWords{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
constexpr u32 NullDepthImageWord1 = 0x1C400000;

// Copies bytes instead of casting the pointer, which would break aliasing rules; words beyond the
// size of T are ignored.
template <typename T, size_t N>
T FromWords(const std::array<u32, N>& words) {
    static_assert(sizeof(T) <= N * 4);
    T value;
    std::memcpy(&value, words.data(), sizeof(T));
    return value;
}

// The flat-buffer word at offset; a guest-made offset past the buffer
// reads as zero.
u32 FlatWord(std::span<const u32> flat, u32 offset) {
    // With 16 words, offset 15 reads the last one and offset 16 gives 0.
    return offset < flat.size() ? flat[offset] : 0;
}

// The first `count` words of a descriptor; false when one has no source.
template <size_t N>
bool FetchWords(const SharpFetch<N>& fetch, const Info& info, size_t count,
                std::array<u32, N>& words) {
    // Checked before anything is written, so on failure words keeps what the caller put there.
    if (!fetch.IsAvailable(count)) {
        return false;
    }
    const std::span<const u32> flat = info.FlatUserData();
    for (size_t k = 0; k < count; ++k) {
        words[k] = ((fetch.load_mask >> k) & 1) != 0 ? FlatWord(flat, fetch.offsets[k])
                                                      : fetch.immediates[k];
    }
    return true;
}

AmdGpu::Image NullImage(bool is_depth) {
    std::array<u32, 8> words = NullImageWords;
    if (is_depth) {
        words[1] = NullDepthImageWord1;
    }
    return FromWords<AmdGpu::Image>(words);
}

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    std::array<u32, 4> words{1, 0, 0, 0};
    if (!FetchWords(sharp_fetch, info, 4, words)) {
        return FromWords<AmdGpu::Buffer>(std::array<u32, 4>{1, 0, 0, 0});
    }
    switch (post_op) {
    case SharpFetchPostOp::OffsetByProgramBase: {
        // The sum is done in 64 bits so a carry reaches word 1: word 0 0xFFFFFF00 with low byte
        // 0x01, plus a program base of 0x200, gives 0x100 and 0x02. The upper 24 bits of word 1
        // are kept.
        const u64 base = (words[0] | u64{words[1] & 0xFF} << 32) + info.ProgramBase();
        words[0] = static_cast<u32>(base);
        words[1] = (words[1] & ~0xFFu) | static_cast<u32>((base & AddressMask40) >> 32);
        break;
    }
    case SharpFetchPostOp::BitwiseOrDw1WithImm:
        words[1] |= post_op_dw1_mask;
        break;
    default:
        break;
    }
    const auto buffer = FromWords<AmdGpu::Buffer>(words);
    if (buffer.type != 0) {
        return FromWords<AmdGpu::Buffer>(std::array<u32, 4>{1, 0, 0, 0});
    }
    return buffer;
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    // Zeroed because a 128-bit descriptor fills only the first four words.
    std::array<u32, 8> words{};
    if (!FetchWords(sharp_fetch, info, is_r128 ? 4 : 8, words)) {
        return NullImage(is_depth);
    }
    auto image = FromWords<AmdGpu::Image>(words);
    if (is_r128) {
        // Word 4 of a 128-bit descriptor: pitch from the width, depth 0.
        image.pitch = image.width;
        image.depth = 0;
    }
    if (post_op == SharpFetchPostOp::ConvertCubeTo2DArray) {
        image.type = static_cast<u64>(AmdGpu::ImageType::Color2DArray);
        // The field holds the count less one, and a cube has six faces: 0 (one cube) becomes 5, 1
        // becomes 11. The mask keeps 13 bits.
        image.depth = (image.depth * 6 + 5) & 0x1FFF;
        return image;
    }
    // Image types have bit 3 set, so types 0 to 7 are refused.
    if ((image.type & 8) == 0) {
        return NullImage(is_depth);
    }
    const auto data_format = static_cast<AmdGpu::DataFormat>(image.data_format);
    if (is_depth && data_format != AmdGpu::DataFormat::Format16 &&
        data_format != AmdGpu::DataFormat::Format32) {
        return NullImage(true);
    }
    return image;
}

AmdGpu::Sampler SamplerResource::GetSharp(const Info& info) const {
    std::array<u32, 4> words{};
    // The result can be dropped: on failure the words stay zero.
    FetchWords(sharp_fetch, info, 4, words);
    auto sampler = FromWords<AmdGpu::Sampler>(words);
    switch (post_op) {
    case SharpFetchPostOp::DisableAnisoIfSingleLod: {
        const u32 tsharp_dw3 = FlatWord(info.FlatUserData(), post_op_tsharp_dw3_off);
        // Tests bits 12 to 19, so word 3 of 0x00010000 keeps its anisotropy. An offset past the
        // buffer reads as zero and turns it off.
        if (((tsharp_dw3 >> 12) & 0xFF) == 0) {
            sampler.max_aniso = static_cast<u64>(AmdGpu::AnisoRatio::One);
        }
        break;
    }
    case SharpFetchPostOp::ForceRepeatXyzClamp:
        sampler.clamp_x = sampler.clamp_y = sampler.clamp_z =
            static_cast<u64>(AmdGpu::ClampMode::Wrap);
        break;
    case SharpFetchPostOp::ForceLastTexelXyClamp:
        sampler.clamp_x = sampler.clamp_y = static_cast<u64>(AmdGpu::ClampMode::ClampLastTexel);
        sampler.clamp_z = static_cast<u64>(AmdGpu::ClampMode::Wrap);
        break;
    case SharpFetchPostOp::ClearAnisoRatioAndThreshold:
        sampler.max_aniso = static_cast<u64>(AmdGpu::AnisoRatio::One);
        sampler.aniso_threshold = 0;
        break;
    default:
        break;
    }
    return sampler;
}

// Overwrites the slot instead of summing. An offset must fit one byte: 255 is the largest, and 256
// would be cut to 0.
void PushData::AddOffset(u32 binding, u32 offset) {
    ASSERT(binding < MaxBuffers && offset <= 0xFF);
    buf_offsets[binding] = static_cast<u8>(offset);
}

} // namespace Shader
