#pragma once

// The facts of one draw that a translation bakes in beside the guest code:
// vertex fetch formats, buffer and image descriptor formats, sampler flags,
// the stage's runtime info and where its resources start in the descriptor
// set. Two draws share a compiled permutation exactly when their records
// compare equal. Built from guest descriptors; owns no guest memory.

#include <bitset>
#include <optional>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"

namespace Serialization {
class Archive;
}

namespace Shader {

struct VsAttribSpecialization {
    u32 divisor; // 0 per vertex
    AmdGpu::NumberClass num_class;
    AmdGpu::CompMapping dst_select;

    bool operator==(const VsAttribSpecialization&) const = default;
};
static_assert(sizeof(VsAttribSpecialization) == 12);

struct BufferSpecialization {
    u32 stride : 14;
    u32 is_formatted : 1;
    u32 swizzle_enable : 1;
    u32 data_format : 6; // AmdGpu::DataFormat
    u32 num_format : 4;  // AmdGpu::NumberFormat
    u32 index_stride : 2;
    u32 element_size : 2;
    u32 : 2;
    AmdGpu::CompMapping dst_select;
    AmdGpu::NumberConversion num_conversion;

    // Formats count only for formatted buffers, strides of elements only
    // with swizzling on.
    bool operator==(const BufferSpecialization& other) const;
};
static_assert(sizeof(BufferSpecialization) == 12 &&
              std::is_trivially_copyable_v<BufferSpecialization>);

struct ImageSpecialization {
    u64 type; // AmdGpu::ImageType, as the record stores it
    bool is_integer;
    bool is_storage;
    bool is_cube;
    bool is_srgb;
    AmdGpu::CompMapping dst_select;
    AmdGpu::NumberConversion num_conversion;
    u32 num_bindings;

    AmdGpu::ImageType GetType() const {
        return static_cast<AmdGpu::ImageType>(type);
    }
    // All 24 bytes: there is no padding.
    bool operator==(const ImageSpecialization&) const = default;
};
static_assert(sizeof(ImageSpecialization) == 24 &&
              std::has_unique_object_representations_v<ImageSpecialization>);

struct FMaskSpecialization {
    u32 width;  // raw 14-bit field, size minus one
    u32 height; // raw 14-bit field, size minus one

    bool operator==(const FMaskSpecialization&) const = default;
};
static_assert(sizeof(FMaskSpecialization) == 8);

struct SamplerSpecialization {
    u8 force_unnormalized : 1;
    u8 force_degamma : 1;
    u8 : 6;

    bool operator==(const SamplerSpecialization& other) const {
        return force_unnormalized == other.force_unnormalized &&
               force_degamma == other.force_degamma;
    }
};
static_assert(sizeof(SamplerSpecialization) == 1);

struct StageSpecialization {
    // One slot per buffer, image and fmask resource, in that order.
    static constexpr size_t MaxStageResources = 128;

    const Info* info = nullptr;
    RuntimeInfo runtime_info{};
    std::bitset<MaxStageResources> bitset{};
    std::optional<Gcn::FetchShaderData> fetch_shader_data{};
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

    // An empty record: the target of a disk-cache read.
    StageSpecialization() = default;
    // Reads the draw's descriptors and fetch shader through info's current
    // user data; profile does not take part.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start);
    // Build on an empty record. Guest memory is read only between complete
    // updates of this record, so a fault recovered during the build leaves
    // it destructible (and the caller's to empty).
    void Build(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
               Backend::Bindings start);
    StageSpecialization(StageSpecialization&&) = default;
    StageSpecialization& operator=(StageSpecialization&&) = default;

    // The stored record on the left, the new draw's on the right: bindings
    // are compared only where the right one has a resource bound.
    bool operator==(const StageSpecialization& other) const;

    void Serialize(Serialization::Archive& ar) const;
    // False for a record this build does not read (the fetch marker);
    // CorruptData for damage.
    bool Deserialize(Serialization::Archive& ar);
};

// Every buffer, image and fmask an Info can hold has a slot.
static_assert(MaxBuffers + MaxImages + MaxFMasks <= StageSpecialization::MaxStageResources);

} // namespace Shader
