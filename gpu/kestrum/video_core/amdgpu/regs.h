/*
 * Lets the same memory be written by word index and read by field name. A SET packet's offset plus
 * the base of its RegSpace gives an index into Regs::reg_array; ApplySetPacket stores the values
 * there and marks the touched blocks in RegDirty, and readers then see them through the named
 * fields without a decoding step. That only works while each field sits exactly on its hardware
 * word, so reserved arrays fill the gaps and static assertions pin the offsets. The change record
 * stays set until its Clear is called.
 */
#pragma once

// The GPU register file: 53,248 32-bit words in four spaces (config, SH,
// context, user-config) that register packets address by an offset from the
// space's base, with the fields the command processor and the renderer read
// laid over their word indices. Also the record of changed 32-word blocks.

#include <array>
#include <cstddef>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"

namespace AmdGpu {

inline constexpr u32 kNumRegs = 0xD000;

// Register-packet spaces: base word and the number of offsets inside the file.
struct RegSpace {
    // An offset is valid while it is below size; base + offset is then a valid index into
    // Regs::reg_array.
    u32 base;
    u32 size;
};
// Each size runs to the end of the file, not to the start of the next space, so base + size is
// 0xD000 in all four and the spaces overlap. Config offset 0x8000, for example, names the same
// word as context offset 0, which is 0xA000.
inline constexpr RegSpace kConfigSpace{0x2000, 0xB000};
inline constexpr RegSpace kShSpace{0x2C00, 0xA400};
inline constexpr RegSpace kContextSpace{0xA000, 0x3000};
inline constexpr RegSpace kUconfigSpace{0xC000, 0x1000};

// SPI_SHADER_PGM_LO/HI, RSRC1/2 and the 16 user-data words of one stage.
struct ShaderProgram {
    // The 20 words must stay contiguous and in this order, because Regs overlays the struct on the
    // registers of six stages. Their starts are 0x40 words apart, as in 0x2C08 for ps_program and
    // 0x2C48 for vs_program.
    u32 address_lo;
    u32 address_hi;
    u32 settings_lo;
    u32 settings_hi;
    std::array<u32, 16> user_data;
};
static_assert(sizeof(ShaderProgram) == 20 * 4);

// The compute registers: in the file at 0x2E00, and one copy per queue.
struct ComputeProgram {
    struct ThreadCount {
        u16 full;
        u16 partial;
    };
    // Two consecutive 32-bit registers read as one 64-bit value. The fields up to the 12-bit gap
    // fill bits 0-31, so scratch_en is bit 0 of the second register, num_user_regs its bits 1-5,
    // tgid_enable bits 7-9 and lds_dwords bits 15-23. A changed width shifts every field after it.
    struct Settings {
        u64 num_vgprs : 6;
        u64 num_sgprs : 4;
        u64 : 2;
        u64 fp_round_mode32 : 2;
        u64 fp_round_mode64 : 2;
        u64 fp_denorm_mode32 : 2;
        u64 fp_denorm_mode64 : 2;
        u64 : 12;
        u64 scratch_en : 1;
        u64 num_user_regs : 5;
        u64 : 1;
        u64 tgid_enable : 3;
        u64 : 5;
        u64 lds_dwords : 9;
        u64 : 8;
    };

    u32 dispatch_initiator; // bit 0 enables the dispatch
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    ThreadCount num_thread_x;
    ThreadCount num_thread_y;
    ThreadCount num_thread_z;
    // The number in a reserved name is the word index within this struct; reserved_14 covers words
    // 14-17 and puts settings at word 18.
    u32 reserved_10;
    u32 max_wave_id : 12;
    u32 : 20;
    u32 address_lo;
    u32 address_hi : 8;
    u32 : 24;
    u32 reserved_14[4];
    // The 64-bit bit-fields need 8-byte alignment. Word 18 is byte 72, a multiple of 8, so no
    // padding is inserted; at an odd word the compiler would shift this and the words after it.
    Settings settings;
    u32 reserved_20;
    u32 resource_limits;
    u32 reserved_22[42];
    std::array<u32, 16> user_data;

    // Joins the two registers as stored, without scaling, into a value of at most 40 bits. The
    // high part is widened before the shift, because shifting a 32-bit value by 32 is undefined.
    // With address_hi 0x12 and address_lo 0x34567800 the result is 0x1234567800.
    u64 Address() const {
        return u64{address_lo} | (u64{address_hi} << 32);
    }
};
static_assert(sizeof(ComputeProgram) == 80 * 4);
static_assert(offsetof(ComputeProgram, settings) == 18 * 4);
static_assert(offsetof(ComputeProgram, resource_limits) == 21 * 4);
static_assert(offsetof(ComputeProgram, user_data) == 64 * 4);

// Top-left and bottom-right corners of a scissor rectangle.
struct Scissor {
    // Each corner packs two 16-bit halves. The reset value 0x40004000 for a bottom-right corner is
    // therefore 0x4000, or 16384, in both halves.
    u32 top_left;
    u32 bottom_right;
};
static_assert(sizeof(Scissor) == 8);
using ViewportScissor = Scissor;

struct ViewportDepth {
    float zmin;
    float zmax;
};
static_assert(sizeof(ViewportDepth) == 8);

// The viewport transform takes a normalized coordinate to coordinate * scale + offset. With xscale
// 960 and xoffset 960, for example, -1 maps to 0 and 1 maps to 1920.
struct ViewportBounds {
    float xscale;
    float xoffset;
    float yscale;
    float yoffset;
    float zscale;
    float zoffset;
};
static_assert(sizeof(ViewportBounds) == 24);

struct ClipUserData {
    float x;
    float y;
    float z;
    float w;
};
static_assert(sizeof(ClipUserData) == 16);

struct BorderColorBuffer {
    u32 base_lo;
    u32 base_hi;
};

struct PsInputControl {
    u32 raw;
};

struct BlendControl {
    // The values are the hardware encoding, with no name for 11 and 12. The 5-bit fields below can
    // hold those and values above 20 too, so code that switches on a factor has to cope with a
    // value that matches no enumerator.
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };

    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        ReverseSubtract = 4,
    };

    // CB_BLEND0_CONTROL.
    union {
        u32 raw;
        // The fields cover all 32 bits, lowest first. A raw value of 0x40000504 reads as enable
        // set, color_src_factor 4 (SrcAlpha), color_func 0 (Add) and color_dst_factor 5
        // (OneMinusSrcAlpha).
        struct {
            BlendFactor color_src_factor : 5;
            BlendFunc color_func : 3;
            BlendFactor color_dst_factor : 5;
            u32 : 3;
            BlendFactor alpha_src_factor : 5;
            BlendFunc alpha_func : 3;
            BlendFactor alpha_dst_factor : 5;
            u32 separate_alpha_blend : 1;
            u32 enable : 1;
            u32 disable_rop3 : 1;
        };
    };
};
static_assert(sizeof(BlendControl) == 4);

struct ColorControl {
    // The ROP3 code of CB_COLOR_CONTROL.ROP3.
    enum class LogicOp : u32 {
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        BrushXor = 0x5A,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        Noop = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };

    // CB_COLOR_CONTROL.
    union {
        u32 raw;
        struct {
            u32 : 3;
            u32 degamma_enable : 1;
            u32 mode : 3;
            u32 : 9;
            // Occupies bits 16-23, so a plain Copy appears in raw as 0x00CC0000. SetDefaults
            // leaves this register zero, which reads as Clear and not as Copy.
            LogicOp rop3 : 8;
            u32 : 8;
        };
    };
};
static_assert(sizeof(ColorControl) == 4);

struct NumInterp {
    u32 num_interp : 6;
    u32 : 26;
};

struct GsMaxVertOut {
    u32 max_vert_out : 11;
    u32 : 21;
};

// The high word comes first here, the reverse of the order in ComputeProgram. Swapping the members
// would still pass the size check but would build wrong addresses.
struct IndexBufferBase {
    u32 base_addr_hi : 8;
    u32 : 24;
    u32 base_addr_lo;

    u64 Address() const {
        return u64{base_addr_lo} | (u64{base_addr_hi} << 32);
    }
};
static_assert(sizeof(IndexBufferBase) == 8);

struct StreamOutControl {
    u32 offset_update_done : 1;
    u32 : 31;
};

struct VgtNumInstances {
    u32 num_instances;
};

struct Regs {
    union {
        // Packets write through this array and readers use the struct beside it, so a store shows
        // up in the named field at once. Reading the member that was not last written relies on
        // the compiler's support for type punning through unions, which GCC and Clang give.
        std::array<u32, kNumRegs> reg_array;
        struct {
            // A gap is named after its first word and sized as next field minus that word. To name
            // a register inside a gap, split it in two around the new field so that everything
            // behind it keeps its place.
            u32 reserved_0000[0x2C08 - 0x0000];
            ShaderProgram ps_program;
            u32 reserved_2C1C[0x2C48 - 0x2C1C];
            ShaderProgram vs_program;
            u32 reserved_2C5C[0x2C88 - 0x2C5C];
            ShaderProgram gs_program;
            u32 reserved_2C9C[0x2CC8 - 0x2C9C];
            ShaderProgram es_program;
            u32 reserved_2CDC[0x2D08 - 0x2CDC];
            ShaderProgram hs_program;
            u32 reserved_2D1C[0x2D48 - 0x2D1C];
            ShaderProgram ls_program;
            u32 reserved_2D5C[0x2E00 - 0x2D5C];
            // ApplySetPacket stores nothing here for a SetShReg packet that starts in the compute
            // window, whose first offset, 0x200, is this field's word 0x2E00.
            ComputeProgram cs_program;
            u32 reserved_2E50[0xA000 - 0x2E50];
            u32 depth_render_control;
            u32 reserved_A001[0xA002 - 0xA001];
            u32 depth_view;
            u32 depth_render_override;
            u32 reserved_A004[0xA005 - 0xA004];
            u32 depth_htile_data_base;
            u32 reserved_A006[0xA008 - 0xA006];
            float depth_bounds_min;
            float depth_bounds_max;
            u32 stencil_clear;
            float depth_clear;
            Scissor screen_scissor;
            u32 reserved_A00E[0xA010 - 0xA00E];
            // DepthBuffer has to be exactly 8 words long, since the next gap starts at 0xA018; the
            // check on ta_bc_base fails if its size changes.
            DepthBuffer depth_buffer;
            u32 reserved_A018[0xA020 - 0xA018];
            BorderColorBuffer ta_bc_base;
            u32 reserved_A022[0xA080 - 0xA022];
            u32 window_offset;
            Scissor window_scissor;
            u32 reserved_A083[0xA08E - 0xA083];
            u32 color_target_mask;
            u32 color_shader_mask;
            Scissor generic_scissor;
            u32 reserved_A092[0xA094 - 0xA092];
            std::array<ViewportScissor, 16> viewport_scissors;
            std::array<ViewportDepth, 16> viewport_depths;
            u32 reserved_A0D4[0xA102 - 0xA0D4];
            u32 index_offset;
            u32 primitive_restart_index;
            u32 reserved_A104[0xA105 - 0xA104];
            std::array<float, 4> blend_constants;
            u32 reserved_A109[0xA10B - 0xA109];
            u32 stencil_control;
            u32 stencil_ref_front;
            u32 stencil_ref_back;
            u32 reserved_A10E[0xA10F - 0xA10E];
            // Sixteen entries of 6 words take 0x60 words and end at 0xA16F, where clip_user_data
            // begins without a gap.
            std::array<ViewportBounds, 16> viewports;
            std::array<ClipUserData, 6> clip_user_data;
            u32 reserved_A187[0xA191 - 0xA187];
            std::array<PsInputControl, 32> ps_inputs;
            u32 vs_output_config;
            u32 reserved_A1B2[0xA1B3 - 0xA1B2];
            u32 ps_input_ena;
            u32 ps_input_addr;
            u32 reserved_A1B5[0xA1B6 - 0xA1B5];
            NumInterp num_interp;
            u32 reserved_A1B7[0xA1B8 - 0xA1B7];
            u32 barycentric_control;
            u32 reserved_A1B9[0xA1C3 - 0xA1B9];
            u32 shader_pos_format;
            u32 z_export_format;
            u32 color_export_format;
            u32 reserved_A1C6[0xA1E0 - 0xA1C6];
            std::array<BlendControl, 8> blend_control;
            u32 reserved_A1E8[0xA1F9 - 0xA1E8];
            IndexBufferBase index_base_address;
            u32 reserved_A1FB[0xA1FC - 0xA1FB];
            u32 draw_initiator;
            u32 reserved_A1FD[0xA200 - 0xA1FD];
            u32 depth_control;
            u32 reserved_A201[0xA202 - 0xA201];
            ColorControl color_control;
            u32 depth_shader_control;
            u32 clipper_control;
            u32 polygon_control;
            u32 viewport_control;
            u32 vs_output_control;
            u32 reserved_A208[0xA282 - 0xA208];
            u32 line_control;
            u32 reserved_A283[0xA287 - 0xA283];
            std::array<float, 2> hs_clamp;
            u32 reserved_A289[0xA290 - 0xA289];
            u32 vgt_gs_mode;
            u32 vgt_gs_onchip_control;
            u32 mode_control;
            u32 reserved_A293[0xA298 - 0xA293];
            u32 vgt_gsvs_ring_offset_1;
            u32 vgt_gsvs_ring_offset_2;
            u32 vgt_gsvs_ring_offset_3;
            u32 vgt_gs_out_prim_type;
            u32 reserved_A29C[0xA29D - 0xA29C];
            u32 index_size;
            u32 max_index_size;
            u32 index_buffer_type;
            u32 reserved_A2A0[0xA2A1 - 0xA2A0];
            u32 enable_primitive_id;
            u32 reserved_A2A2[0xA2A5 - 0xA2A2];
            u32 enable_primitive_restart;
            u32 reserved_A2A6[0xA2A8 - 0xA2A6];
            u32 vgt_instance_step_rate_0;
            u32 vgt_instance_step_rate_1;
            // A reserved word is still live storage: SetDefaults puts 0x1000 in this one, and
            // packets can write to it.
            u32 reserved_A2AA[0xA2AB - 0xA2AA];
            u32 vgt_esgs_ring_itemsize;
            u32 vgt_gsvs_ring_itemsize;
            u32 reserved_A2AD[0xA2CE - 0xA2AD];
            GsMaxVertOut vgt_gs_max_vert_out;
            u32 reserved_A2CF[0xA2D5 - 0xA2CF];
            u32 stage_enable;
            u32 ls_hs_config;
            std::array<u32, 4> vgt_gs_vert_itemsize;
            u32 tess_config;
            u32 reserved_A2DC[0xA2DF - 0xA2DC];
            std::array<u32, 5> poly_offset;
            u32 vgt_gs_instance_cnt;
            u32 vgt_strmout_config;
            u32 vgt_strmout_buffer_config;
            u32 reserved_A2E7[0xA2F8 - 0xA2E7];
            u32 aa_config;
            u32 reserved_A2F9[0xA318 - 0xA2F9];
            // Eight entries of 15 words take 0x78 words and end at 0xA390. ColorBuffer must
            // therefore keep the size given by ContextRegs::kColorBufferStride.
            std::array<ColorBuffer, 8> color_buffers;
            u32 reserved_A390[0xC03F - 0xA390];
            StreamOutControl cp_strmout_cntl;
            u32 reserved_C040[0xC240 - 0xC040];
            u32 vgt_esgs_ring_size;
            u32 vgt_gsvs_ring_size;
            u32 primitive_type;
            u32 reserved_C243[0xC24C - 0xC243];
            u32 num_indices;
            VgtNumInstances num_instances;
            u32 reserved_C24E[0xC250 - 0xC24E];
            u32 vgt_tf_memory_base;
            u32 reserved_C251[0xD000 - 0xC251];
        };
    };

    // The power-on state; a ClearState packet does the same.
    void SetDefaults();
};
// This catches a struct that has grown past the file. One that has become too short goes unnoticed
// here, because reg_array alone gives the union its size; the offset checks below cover that case.
static_assert(sizeof(Regs) == kNumRegs * 4);

// offsetof counts bytes and the register numbers count words, hence the factor of 4. The field
// name becomes the message of a failed assertion, and the first one to fail usually lies just
// behind the wrong gap.
#define ZOV_REG_AT(field, word) static_assert(offsetof(Regs, field) == (word) * 4, #field)
ZOV_REG_AT(ps_program, 0x2C08);
ZOV_REG_AT(vs_program, 0x2C48);
ZOV_REG_AT(gs_program, 0x2C88);
ZOV_REG_AT(es_program, 0x2CC8);
ZOV_REG_AT(hs_program, 0x2D08);
ZOV_REG_AT(ls_program, 0x2D48);
ZOV_REG_AT(cs_program, 0x2E00);
ZOV_REG_AT(depth_render_control, 0xA000);
ZOV_REG_AT(depth_view, 0xA002);
ZOV_REG_AT(depth_render_override, 0xA003);
ZOV_REG_AT(depth_htile_data_base, 0xA005);
ZOV_REG_AT(depth_bounds_min, 0xA008);
ZOV_REG_AT(depth_bounds_max, 0xA009);
ZOV_REG_AT(stencil_clear, 0xA00A);
ZOV_REG_AT(depth_clear, 0xA00B);
ZOV_REG_AT(screen_scissor, 0xA00C);
ZOV_REG_AT(depth_buffer, 0xA010);
ZOV_REG_AT(ta_bc_base, 0xA020);
ZOV_REG_AT(window_offset, 0xA080);
ZOV_REG_AT(window_scissor, 0xA081);
ZOV_REG_AT(color_target_mask, 0xA08E);
ZOV_REG_AT(color_shader_mask, 0xA08F);
ZOV_REG_AT(generic_scissor, 0xA090);
ZOV_REG_AT(viewport_scissors, 0xA094);
ZOV_REG_AT(viewport_depths, 0xA0B4);
ZOV_REG_AT(index_offset, 0xA102);
ZOV_REG_AT(primitive_restart_index, 0xA103);
ZOV_REG_AT(blend_constants, 0xA105);
ZOV_REG_AT(stencil_control, 0xA10B);
ZOV_REG_AT(stencil_ref_front, 0xA10C);
ZOV_REG_AT(stencil_ref_back, 0xA10D);
ZOV_REG_AT(viewports, 0xA10F);
ZOV_REG_AT(clip_user_data, 0xA16F);
ZOV_REG_AT(ps_inputs, 0xA191);
ZOV_REG_AT(vs_output_config, 0xA1B1);
ZOV_REG_AT(ps_input_ena, 0xA1B3);
ZOV_REG_AT(ps_input_addr, 0xA1B4);
ZOV_REG_AT(num_interp, 0xA1B6);
ZOV_REG_AT(barycentric_control, 0xA1B8);
ZOV_REG_AT(shader_pos_format, 0xA1C3);
ZOV_REG_AT(z_export_format, 0xA1C4);
ZOV_REG_AT(color_export_format, 0xA1C5);
ZOV_REG_AT(blend_control, 0xA1E0);
ZOV_REG_AT(index_base_address, 0xA1F9);
ZOV_REG_AT(draw_initiator, 0xA1FC);
ZOV_REG_AT(depth_control, 0xA200);
ZOV_REG_AT(color_control, 0xA202);
ZOV_REG_AT(depth_shader_control, 0xA203);
ZOV_REG_AT(clipper_control, 0xA204);
ZOV_REG_AT(polygon_control, 0xA205);
ZOV_REG_AT(viewport_control, 0xA206);
ZOV_REG_AT(vs_output_control, 0xA207);
ZOV_REG_AT(line_control, 0xA282);
ZOV_REG_AT(hs_clamp, 0xA287);
ZOV_REG_AT(vgt_gs_mode, 0xA290);
ZOV_REG_AT(vgt_gs_onchip_control, 0xA291);
ZOV_REG_AT(mode_control, 0xA292);
ZOV_REG_AT(vgt_gsvs_ring_offset_1, 0xA298);
ZOV_REG_AT(vgt_gsvs_ring_offset_2, 0xA299);
ZOV_REG_AT(vgt_gsvs_ring_offset_3, 0xA29A);
ZOV_REG_AT(vgt_gs_out_prim_type, 0xA29B);
ZOV_REG_AT(index_size, 0xA29D);
ZOV_REG_AT(max_index_size, 0xA29E);
ZOV_REG_AT(index_buffer_type, 0xA29F);
ZOV_REG_AT(enable_primitive_id, 0xA2A1);
ZOV_REG_AT(enable_primitive_restart, 0xA2A5);
ZOV_REG_AT(vgt_instance_step_rate_0, 0xA2A8);
ZOV_REG_AT(vgt_instance_step_rate_1, 0xA2A9);
ZOV_REG_AT(vgt_esgs_ring_itemsize, 0xA2AB);
ZOV_REG_AT(vgt_gsvs_ring_itemsize, 0xA2AC);
ZOV_REG_AT(vgt_gs_max_vert_out, 0xA2CE);
ZOV_REG_AT(stage_enable, 0xA2D5);
ZOV_REG_AT(ls_hs_config, 0xA2D6);
ZOV_REG_AT(vgt_gs_vert_itemsize, 0xA2D7);
ZOV_REG_AT(tess_config, 0xA2DB);
ZOV_REG_AT(poly_offset, 0xA2DF);
ZOV_REG_AT(vgt_gs_instance_cnt, 0xA2E4);
ZOV_REG_AT(vgt_strmout_config, 0xA2E5);
ZOV_REG_AT(vgt_strmout_buffer_config, 0xA2E6);
ZOV_REG_AT(aa_config, 0xA2F8);
ZOV_REG_AT(color_buffers, 0xA318);
ZOV_REG_AT(cp_strmout_cntl, 0xC03F);
ZOV_REG_AT(vgt_esgs_ring_size, 0xC240);
ZOV_REG_AT(vgt_gsvs_ring_size, 0xC241);
ZOV_REG_AT(primitive_type, 0xC242);
ZOV_REG_AT(num_indices, 0xC24C);
ZOV_REG_AT(num_instances, 0xC24D);
ZOV_REG_AT(vgt_tf_memory_base, 0xC250);
#undef ZOV_REG_AT

// Register words a colour-target or depth setup packet starts at; the
// extent hints ride on writes to these.
struct ContextRegs {
    static constexpr u32 DbZInfo = 0xA010;
    static constexpr u32 CbColor0Base = 0xA318;
    static constexpr u32 CbColor0Cmask = 0xA31F;
    // Counted in words. Slot i starts at CbColor0Base + 15 * i, so slot 7 is at 0xA381, and slot
    // 2's counterpart of CbColor0Cmask is 0xA31F + 30 = 0xA33D.
    static constexpr u32 kColorBufferStride = 15;
};

// Width (low half) and height (high half) of a render target.
union CbDbExtent {
    struct {
        u16 width;
        u16 height;
    };
    u32 raw;
};
static_assert(sizeof(CbDbExtent) == 4);

// One bit per 32-word block of the register file.
inline constexpr u32 kRegBlockWords = 32;
// The division leaves no remainder, and neither does the division by 64 that sizes BlockBits. A
// new kNumRegs should stay a multiple of 2048 words, or the last blocks would have no bit.
inline constexpr u32 kNumRegBlocks = kNumRegs / kRegBlockWords;

struct BlockBits {
    std::array<u64, kNumRegBlocks / 64> words{};

    // The block index is not checked and must be below kNumRegBlocks. The 64-bit one matters, as a
    // 32-bit one could not be shifted to bits 32-63.
    void Set(u32 block) {
        words[block / 64] |= u64{1} << (block % 64);
    }
    bool Test(u32 block) const {
        return (words[block / 64] >> (block % 64)) & 1;
    }
    // Sets blocks first to last, both included, a 64-bit word at a time.
    void SetRange(u32 first, u32 last) {
        // Only the first and last words get a partial mask; those between are filled whole. Blocks
        // 60 to 130 set bits 60-63 of word 0, all of word 1 and bits 0-2 of word 2. The caller
        // must keep last below kNumRegBlocks.
        for (u32 word = first / 64; word <= last / 64; ++word) {
            const u32 low = word == first / 64 ? first % 64 : 0;
            const u32 high = word == last / 64 ? last % 64 : 63;
            words[word] |= (~u64{0} << low) & (~u64{0} >> (63 - high));
        }
    }
    void Clear() {
        words.fill(0);
    }
    bool Any() const;
};
static_assert(kNumRegBlocks == 1664 && sizeof(BlockBits) == 26 * 8);

// A marked block means that a word in it was written, not that its value differs, since
// ApplySetPacket marks without comparing.
struct RegDirty {
    BlockBits blocks;
    // Kept apart from the blocks: setting it marks none of them, so a reader has to look at both.
    bool reset = false; // the whole file was reset

    // Marks every block that holds a word of [first_word, end_word), clamped
    // to the file.
    void MarkWords(u32 first_word, u32 end_word) {
        end_word = end_word < kNumRegs ? end_word : kNumRegs;
        // An empty range, or one that starts past the file, marks nothing. The test also keeps
        // end_word - 1 from wrapping when end_word is 0. Words 0xA318 up to but not including
        // 0xA327 mark blocks 1304 and 1305, because the range crosses 0xA320.
        if (first_word < end_word) {
            blocks.SetRange(first_word / kRegBlockWords, (end_word - 1) / kRegBlockWords);
        }
    }
    void Clear() {
        blocks.Clear();
        reset = false;
    }
};

// The compact form of a change set that draw preparation keeps.
struct RegDelta {
    bool reset = false;
    // Sixteen bits are enough for a block index, whose highest value is 1663.
    std::vector<u16> blocks;
    std::vector<u32> words;
};

} // namespace AmdGpu
