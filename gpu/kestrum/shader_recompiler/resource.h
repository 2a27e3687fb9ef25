#pragma once

// The resources a translated shader binds and where each descriptor's words
// come from. Kept in the disk pipeline cache, so the layouts are fixed.

#include <array>
#include <new>
#include <type_traits>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

// A dword offset into the flat user-data buffer: 0-15 the user-data
// registers, 16 and up the flattened slots.
using SharpLocation = u16;
constexpr SharpLocation NoSharpLocation = 0xFFFF;

// Adjustment applied to a descriptor after it is fetched.
enum class SharpFetchPostOp : u8 {
    None = 0,
    BitwiseOrDw1WithImm = 1,
    OffsetByProgramBase = 2,
    ConvertCubeTo2DArray = 3,
    DisableAnisoIfSingleLod = 4,
    ForceRepeatXyzClamp = 5,
    ForceLastTexelXyClamp = 6,
    ClearAnisoRatioAndThreshold = 7,
};

// Where the N words of one descriptor come from: word k is read from the
// flat buffer at offsets[k] when bit k of load_mask is set, else it is
// immediates[k].
template <size_t N>
struct SharpFetch {
    std::array<u32, N> immediates{};
    std::array<u16, N> offsets{};
    u8 load_mask = 0;

    // Available when none of the first `count` offsets is unknown.
    bool IsAvailable(size_t count = N) const {
        for (size_t i = 0; i < count && i < N; ++i) {
            if (offsets[i] == NoSharpLocation) {
                return false;
            }
        }
        return true;
    }
};
static_assert(sizeof(SharpFetch<4>) == 28 && sizeof(SharpFetch<8>) == 52);

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

struct BufferResource {
    SharpFetch<4> sharp_fetch;
    IR::Type used_types = IR::Type::Void; // access widths
    BufferType buffer_type = BufferType::Guest;
    bool is_written = false;
    bool is_formatted = false;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;
    u32 post_op_dw1_mask = 0;

    // The V# for the draw at hand; the null buffer when it is unavailable
    // or not a buffer.
    AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(BufferResource) == 40 && std::is_trivially_copyable_v<BufferResource>);

enum class MipStorageFallbackMode : u8 {
    None = 0,
    DynamicIndex = 1,  // one array element per mip level, indexed at run time
    ConstantIndex = 2, // a fixed mip level
};

struct ImageResource {
    SharpFetch<8> sharp_fetch;
    bool is_depth = false;
    bool is_atomic = false;
    bool is_array = false;
    bool is_written = false;
    bool is_r128 = false; // the descriptor has only its first four words
    bool needs_native = false;
    u8 constant_mip_index = 0;
    MipStorageFallbackMode mip_fallback_mode = MipStorageFallbackMode::None;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;

    // Descriptor bindings the image takes: one per mip level when it is bound
    // as an array of levels, else 1.
    u32 NumBindings(const Info& info) const;
    // The same for a descriptor already read; a last level below the base
    // gives one level, not a wrapped count.
    u32 NumBindings(const AmdGpu::Image& image) const {
        if (mip_fallback_mode != MipStorageFallbackMode::DynamicIndex) {
            return 1;
        }
        return image.last_level >= image.base_level
                   ? static_cast<u32>(image.last_level - image.base_level) + 1
                   : 1;
    }

    // The T#; the null image (its depth form for depth images) when it is
    // unavailable, not an image, or a depth image of another format.
    AmdGpu::Image GetSharp(const Info& info) const;
};
static_assert(sizeof(ImageResource) == 64 && std::is_trivially_copyable_v<ImageResource>);

struct SamplerResource {
    SharpFetch<4> sharp_fetch;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;
    // Flat-buffer offset of word 3 of the image descriptor used with it.
    SharpLocation post_op_tsharp_dw3_off = NoSharpLocation;
    bool is_depth = false;

    // The S#; all zero when it is unavailable.
    AmdGpu::Sampler GetSharp(const Info& info) const;
};
static_assert(sizeof(SamplerResource) == 36 && std::is_trivially_copyable_v<SamplerResource>);

struct FMaskResource {
    SharpLocation sharp_idx = NoSharpLocation;
};
static_assert(sizeof(FMaskResource) == 2);

constexpr size_t MaxBuffers = 40;
constexpr size_t MaxImages = 64;
constexpr size_t MaxSamplers = 16;
constexpr size_t MaxFMasks = 8;

using BufferResourceList = boost::container::static_vector<BufferResource, MaxBuffers>;
using ImageResourceList = boost::container::static_vector<ImageResource, MaxImages>;
using SamplerResourceList = boost::container::static_vector<SamplerResource, MaxSamplers>;
using FMaskResourceList = boost::container::static_vector<FMaskResource, MaxFMasks>;

// A shader that needs more resources than a list holds: the translation is
// abandoned and the exception reaches the code that asked for the shader.
class ResourceListFull : public std::bad_alloc {
public:
    const char* what() const noexcept override {
        return "boost::container::bad_alloc thrown";
    }
};

// Appends to a resource list and returns the new entry's slot.
template <typename List, typename Resource>
u32 AppendResource(List& list, const Resource& resource) {
    if (list.size() == list.capacity()) {
        throw ResourceListFull{};
    }
    list.push_back(resource);
    return static_cast<u32>(list.size() - 1);
}

// The push-constant block of every pipeline.
struct PushData {
    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u32, 16> ud_regs; // user-data words, packed by PushUd
    std::array<u8, MaxBuffers> buf_offsets;
    u32 motion_param;
    u32 scene_size;

    // A buffer's byte offset within its binding, for the shader.
    void AddOffset(u32 binding, u32 offset);
};
static_assert(std::is_standard_layout_v<PushData> && std::is_trivially_copyable_v<PushData>);
static_assert(offsetof(PushData, ud_regs) == 16 && offsetof(PushData, buf_offsets) == 80 &&
              offsetof(PushData, motion_param) == 120 && offsetof(PushData, scene_size) == 124 &&
              sizeof(PushData) == 128);

} // namespace Shader
