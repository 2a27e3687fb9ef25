/*
 * Gives names to the numbers held in GPU register fields, through plain u32 enumerations and one
 * bit-field union that carry no logic; a cast links a field to its name, so renumbering an entry
 * changes its meaning.
 */
#pragma once

// Enumerations of GPU register fields that pipeline state and the shader
// translator share. Values are the hardware encodings.

#include "common/types.h"

namespace AmdGpu {

enum class FpDenormMode : u32 {
    // The two bits act separately: bit 0 lets denormal inputs through and bit 1 lets denormal
    // outputs through, so 3 allows both and 0 flushes both.
    InOutFlush = 0,
    InAllowOutFlush = 1,
    InFlushOutAllow = 2,
    InOutAllow = 3,
};

enum class FpRoundMode : u32 {
    NearestEven = 0,
    PlusInf = 1,
    MinInf = 2,
    ToZero = 3,
};

enum class TessellationType : u32 {
    Isoline = 0,
    Triangle = 1,
    Quad = 2,
};

enum class TessellationTopology : u32 {
    Point = 0,
    Line = 1,
    TriangleCw = 2,
    TriangleCcw = 3,
};

enum class TessellationPartitioning : u32 {
    Integer = 0,
    Pow2 = 1,
    FracOdd = 2,
    FracEven = 3,
};

enum class GsScenario : u32 {
    Off = 0,
    ScenarioA = 1,
    ScenarioB = 2,
    ScenarioG = 3,
    ScenarioC = 4,
};

enum class GsOutputPrimitiveType : u32 {
    PointList = 0,
    LineStrip = 1,
    TriangleStrip = 2,
};

// VGT_DI_PRIM_TYPE.
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    // The numbering has gaps, here from 6 to 9 and later from 13 to 17, so a table indexed by this
    // type needs entries for values that have no name.
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

// Format of a colour or depth export (SPI_SHADER_COL_FORMAT, SPI_SHADER_Z_FORMAT).
enum class ShaderExportFormat : u32 {
    Zero = 0,
    R_32 = 1,
    GR_32 = 2,
    AR_32 = 3,
    ABGR_FP16 = 4,
    ABGR_UNORM16 = 5,
    ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7,
    ABGR_SINT16 = 8,
    ABGR_32 = 9,
};

// SPI_PS_INPUT_ENA / SPI_PS_INPUT_ADDR: which pixel-stage inputs are loaded.
union PsInput {
    // Shares its storage with the flags below, which fill the low 16 bits in order of declaration:
    // 0x302 sets persp_center_ena, pos_x_float_ena and pos_y_float_ena. The upper 16 bits can be
    // reached only through raw.
    u32 raw;
    struct {
        u32 persp_sample_ena : 1;
        u32 persp_center_ena : 1;
        u32 persp_centroid_ena : 1;
        u32 persp_pull_model_ena : 1;
        u32 linear_sample_ena : 1;
        u32 linear_center_ena : 1;
        u32 linear_centroid_ena : 1;
        u32 line_stipple_tex_ena : 1;
        u32 pos_x_float_ena : 1;
        u32 pos_y_float_ena : 1;
        u32 pos_z_float_ena : 1;
        u32 pos_w_float_ena : 1;
        u32 front_face_ena : 1;
        u32 ancillary_ena : 1;
        u32 sample_coverage_ena : 1;
        u32 pos_fixed_pt_ena : 1;
    };
};
static_assert(sizeof(PsInput) == 4);

} // namespace AmdGpu
