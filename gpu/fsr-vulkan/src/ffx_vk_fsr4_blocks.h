#pragma once

// The uniform blocks the FSR 4 passes read, tightly packed little-endian with
// 4-byte fields: the v07 provider and the 4.1.1 pass chain fill the same ones.

#include <cstddef>
#include <cstdint>

namespace Fsr4Blocks {

struct MlsrBlock {
    float inv_size[2];
    float scale[2];
    float inv_scale[2];
    float jitter[2];
    float mv_scale[2];
    float tex_size[2];
    float max_render_size[2];
    float mv_jitter_cancellation[2];
    uint32_t width, height;
    uint32_t reset;
    uint32_t width_lr, height_lr;
    float pre_exposure;
    float previous_pre_exposure;
    uint32_t rcas_enabled;
    float rcas_sharpness;
    float pad;
};
static_assert(sizeof(MlsrBlock) == 104);
static_assert(offsetof(MlsrBlock, width) == 64 && offsetof(MlsrBlock, width_lr) == 76);
static_assert(offsetof(MlsrBlock, rcas_sharpness) == 96);

struct SpdBlock {
    uint32_t mips;
    uint32_t work_groups;
    uint32_t offset[2];
    float inv_input_size[2];
    float pre_exposure;
    float pad;
};
static_assert(sizeof(SpdBlock) == 32 && offsetof(SpdBlock, pre_exposure) == 24);

struct RcasBlock {
    uint32_t config[4];
    float pre_exposure;
    uint32_t pad[3];
};
static_assert(sizeof(RcasBlock) == 32 && offsetof(RcasBlock, pre_exposure) == 16);

} // namespace Fsr4Blocks
