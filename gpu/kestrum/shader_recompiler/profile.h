/*
 * A plain record of host limits and yes-or-no traits that translation passes read to choose what
 * to lower. Members start at zero or false, so a trait nobody sets reads as absent. The passes
 * take it by const reference and never change it here.
 */
#pragma once

// What the host device can do, as far as shader translation cares. Kept in
// the disk pipeline cache: the layout is fixed.

#include <type_traits>

#include "common/types.h"

namespace Shader {

// Six u32 fill bytes 0 to 23 and 39 bools bytes 24 to 62; one byte of padding makes 64.
struct Profile {
    u32 max_viewport_width{};
    u32 max_viewport_height{};
    u32 max_shared_memory_size{};
    u32 supported_spirv{};
    u32 subgroup_size{};
    u32 sparse_page_shift{};
    bool support_int8{};
    bool support_int16{};
    bool support_int64{};
    bool support_float16{};
    // When false, RunPasses lowers 64-bit floats to 32-bit before SSA construction.
    bool support_float64{};
    bool supports_denorm_behavior_independence{};
    bool supports_rounding_mode_independence{};
    bool support_fp16_denorm_preserve{};
    bool support_fp16_denorm_flush{};
    bool support_fp16_round_to_zero{};
    bool support_fp32_denorm_preserve{};
    bool support_fp32_denorm_flush{};
    bool support_fp32_round_to_zero{};
    bool support_fp64_denorm_preserve{};
    bool support_fp64_denorm_flush{};
    bool support_fp64_round_to_zero{};
    bool support_fp16_signed_zero_inf_nan_preserve{};
    bool support_fp32_signed_zero_inf_nan_preserve{};
    bool support_fp64_signed_zero_inf_nan_preserve{};
    bool supports_image_load_store_lod{};
    bool supports_native_cube_calc{};
    bool supports_trinary_minmax{};
    bool supports_buffer_fp32_atomic_min_max{};
    bool supports_image_fp32_atomic_min_max{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    bool supports_workgroup_explicit_memory_layout{};
    bool supports_amd_shader_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    bool supports_shader_subgroup_clock{};
    bool has_broken_spirv_clamp{};
    bool lower_left_origin_mode{};
    bool needs_manual_interpolation{};
    // RunPasses reads this for fragment shaders only, near the end of the table.
    bool needs_integer_interpolation_fix{};
    bool needs_lds_barriers{};
    bool needs_buffer_offsets{};
    bool needs_unorm_fixup{};
    bool needs_clip_distance_emulation{};
    bool supports_shader_stencil_export{};

    // Compares member by member, so the padding byte has no say, as it would in memcmp.
    bool operator==(const Profile&) const = default;
};
static_assert(sizeof(Profile) == 64 && std::is_trivially_copyable_v<Profile>);
// Pins both ends of the bools: a member inserted or removed between them fails the build.
static_assert(offsetof(Profile, support_int8) == 24 &&
              offsetof(Profile, supports_shader_stencil_export) == 62);

} // namespace Shader
