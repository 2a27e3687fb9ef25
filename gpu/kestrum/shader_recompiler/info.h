#pragma once

// What a translated shader reads and binds: its resources and where their
// descriptors come from, the user-data registers and attributes it uses, and
// the device features it needs. The pipeline cache creates and keeps the
// record; translation fills it; draws read it to fetch descriptors.

#include <array>
#include <bit>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace Backend {
struct Bindings;
}

// The dword index of each TessellationDataConstantBuffer field.
enum class TessConstantAttribute : u32 {
    LsStride = 0,
    HsCpStride = 1,
    HsNumPatch = 2,
    HsOutputBase = 3,
    PatchConstSize = 4,
    PatchConstBase = 5,
    PatchOutputSize = 6,
    OffChipTessellationFactorThreshold = 7,
    FirstEdgeTessFactorIndex = 8,
};

// The geometry copy shader's outputs: ring offset to (attribute, component).
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs = 0;
    u32 output_vertices = 0;
    u32 num_comps = 0;
};

enum class Qualifier : u8 {
    None = 0,
    Smooth = 1,
    NoPerspective = 2,
    PerVertex = 3,
    Flat = 4,
    Centroid = 5,
    Sample = 6,
};

// The part of the record the disk pipeline cache keeps as it is.
struct InfoPersistent {
    BufferResourceList buffers;
    ImageResourceList images;
    SamplerResourceList samplers;
    FMaskResourceList fmasks;

    struct UserDataMask {
        u32 mask = 0; // bit n: user-data register n is read
    } ud_mask;

    u32 fetch_shader_sgpr_base = 0;
    u32 shared_memory_scratch_size = 0;
    u64 pgm_hash = 0;
    s32 tess_consts_dword_offset = -1;
    // Max: the descriptor sits directly in user data.
    IR::ScalarReg tess_consts_ptr_base = IR::ScalarReg::Max;
    HwStage hw_stage = HwStage::Fragment;
    SwStage sw_stage = SwStage::Fragment;
    u8 mrt_mask = 0;
    bool has_fetch_shader = false;
    bool has_bitwise_xor = false;
    bool uses_dma = false;
};
static_assert(sizeof(InfoPersistent) == 6368);

struct Info : InfoPersistent {
    // Component bits per attribute: bit n of byte a is component n of
    // attribute a.
    struct AttributeFlags {
        std::array<u8, static_cast<size_t>(IR::Attribute::Max)> flags{};

        void Set(IR::Attribute attribute, u32 comp) {
            flags[Index(attribute)] |= static_cast<u8>(1u << comp);
        }
        bool Get(IR::Attribute attribute, u32 comp) const {
            return (flags[Index(attribute)] >> comp) & 1;
        }
        bool GetAny(IR::Attribute attribute) const {
            return flags[Index(attribute)] != 0;
        }
        // The components up to the highest one used.
        u32 NumComponents(IR::Attribute attribute) const {
            return static_cast<u32>(std::bit_width(flags[Index(attribute)]));
        }
        static size_t Index(IR::Attribute attribute) {
            return static_cast<size_t>(attribute);
        }
    };
    static_assert(sizeof(AttributeFlags) == 101);

    enum ReadConstType : u32 {
        None = 0,
        Immediate = 1 << 0,
        Dynamic = 1 << 1,
    };

    struct Interpolation {
        Qualifier primary = Qualifier::None;
        Qualifier auxiliary = Qualifier::None;
    };

    // The user data, flat buffer and program base of one particular draw,
    // which the draw-time readers on the registering thread prefer.
    struct UdSnapshot {
        const Info* info;
        const u32* user_data;
        u32 user_data_size;
        const u32* flat;
        u32 flat_size;
        VAddr pgm_base;
    };
    static constexpr size_t MaxUdSnapshots = 6;
    // Per thread, not per record; registered by the rasterizer.
    static inline thread_local std::array<UdSnapshot, MaxUdSnapshots> ud_snapshots{};
    static inline thread_local u32 num_ud_snapshots = 0;

    // A record to fill from a disk record.
    Info() = default;
    Info(HwStage hw_stage_, SwStage sw_stage_, const ShaderParams& params)
        : user_data{params.user_data}, pgm_base{params.Base()} {
        pgm_hash = params.hash;
        hw_stage = hw_stage_;
        sw_stage = sw_stage_;
    }

    // The calling thread's snapshot for this record, or null.
    const UdSnapshot* Snapshot() const {
        for (u32 i = 0; i < num_ud_snapshots && i < MaxUdSnapshots; ++i) {
            if (ud_snapshots[i].info == this) {
                return &ud_snapshots[i];
            }
        }
        return nullptr;
    }
    std::span<const u32> UserData() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? std::span<const u32>{snapshot->user_data, snapshot->user_data_size}
                        : user_data;
    }
    std::span<const u32> FlatUserData() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? std::span<const u32>{snapshot->flat, snapshot->flat_size}
                        : std::span<const u32>{flattened_ud_buf};
    }
    // Advances the counters past this stage's resources and user data.
    void AddBindings(Backend::Bindings& bindings) const;
    // Packs the used user-data words into consecutive push slots.
    void PushUd(Backend::Bindings& bindings, PushData& push) const;
    // Rebuilds the flat user-data buffer, through the walker when one is set.
    void RefreshFlatBuf();
    // The guest's tessellation constants; zeros when their address is
    // missing or unreadable.
    void ReadTessConstantBuffer(TessellationDataConstantBuffer& buffer) const;
    // True when the current user data holds no usable 64-bit pointer at
    // sgpr: fewer than two words from there on, or bits 16 to 47 all zero.
    bool UdPointerNull(u32 sgpr) const {
        const std::span<const u32> words = UserData();
        if (sgpr >= words.size() || words.size() - sgpr < 2) {
            return true;
        }
        const u64 pointer = words[sgpr] | u64{words[sgpr + 1]} << 32;
        return ((pointer >> 16) & 0xFFFFFFFFu) == 0;
    }

    VAddr ProgramBase() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? snapshot->pgm_base : pgm_base;
    }

    std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info;
    AttributeFlags loads;
    AttributeFlags stores;
    u32 readconst_types = ReadConstType::None;
    CopyShaderData gs_copy_data;
    u32 uses_patches = 0; // bit n: generic patch components 4n to 4n+3
    VAddr pgm_base = 0;

    bool has_storage_images = false;
    bool has_discard = false;
    bool has_image_gather = false;
    bool has_image_query = false;
    bool has_readconst = false;
    bool uses_buffer_atomic_float_min_max = false;
    bool uses_image_atomic_float_min_max = false;
    bool uses_lane_id = false;
    bool uses_shader_clock = false;
    bool uses_group_quad = false;
    bool uses_group_shuffle = false;
    bool uses_group_ballot = false;
    IR::Type shared_types = IR::Type::Void;
    bool uses_fp16 = false;
    bool uses_fp64 = false;
    bool uses_pack_10_11_11 = false;
    bool uses_unpack_10_11_11 = false;
    bool uses_buffer_int64_atomics = false;
    bool uses_shared_int64_atomics = false;
    bool stores_tess_level_outer = false;
    bool stores_tess_level_inner = false;
    bool translation_failed = false;
    std::array<Interpolation, 32> fs_interpolation{};
};

} // namespace Shader
