#pragma once

// The fixed facts of the FSR 4.1.1 pass chain: the three variants of the pass
// files, the 29 passes in dispatch order, the pass sets, the uniform blocks the
// shaders read and the dispatch sizes. Pure data and arithmetic, no Vulkan.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ffx_vk_fsr4_blocks.h"

namespace Fsr411 {

struct Features;

// One variant of the pass files.
struct Rules {
    const char* name;
    const char* folder; // appended to the asset folder
    uint32_t tile[13][2]; // workgroup tile of model pass N (entry 0 unused)
    uint32_t prepass[2];
    uint32_t postpass[2];
    uint32_t post_align; // row alignment of the post passes
};

extern const Rules kInt8;
extern const Rules kFp8;
extern const Rules kFp8Emulated;

constexpr size_t kPassCount = 29;
// Dispatch order; each is also the shader's file stem and its timing label.
extern const std::array<const char*, kPassCount> kPasses;
constexpr size_t kSpdPass = 0;
constexpr size_t kPrePass = 1;
constexpr size_t kPostPass = 27;
constexpr size_t kRcasPass = 28;

// The power of two dividing the aligned output for model pass N and for the
// post pass of pass N.
extern const uint32_t kRunLevel[13];
extern const uint32_t kPostLevel[13];

constexpr uint32_t kInitializerSize = 131072;
constexpr uint32_t kUniformSlots = 8;

// probe(R): whether R's "t1080_m0/initializer.bin" can be opened.
const Rules& ChooseVariant(std::string_view variant, const Features& features,
                           const std::function<bool(const Rules&)>& probe);

// Empty when the sizes are served, else the failure text.
std::string SizeError(uint32_t ow, uint32_t oh, uint32_t rw, uint32_t rh);
// "t1080_m0", "t1080_m1", "t2160_m0" or "t2160_m1".
std::string WantedSet(uint32_t ow, uint32_t oh, bool ultra_performance);
bool IsLargeSet(std::string_view set);
uint32_t ScratchSize(std::string_view set);

uint32_t SpdMips(uint32_t rw, uint32_t rh);
// The RCAS attenuation 2^-stops for a sharpness.
float RcasA(float sharpness);
// IEEE half bits, rounded to nearest even; below 2^-14 gives (signed) zero and
// too large gives infinity.
uint16_t HalfBits(float value);

struct Groups {
    uint32_t x;
    uint32_t y;
};
struct DispatchSizes {
    uint32_t ow, oh, rw, rh;
    bool large_set; // a "t2160" set
};
// Workgroups of pass k; local_x is the reflected workgroup width (post passes).
Groups PassGroups(const Rules& rules, size_t pass, const DispatchSizes& sizes, uint32_t local_x);

// "CsTensorSizes": 17 entries {width, height, 0, 0}, the rest zero.
using TensorSizes = std::array<uint32_t, 128>;
TensorSizes MakeTensorSizes(uint32_t ow, uint32_t oh);

// The three uniform blocks the passes read.
using Fsr4Blocks::MlsrBlock;
using Fsr4Blocks::RcasBlock;
using Fsr4Blocks::SpdBlock;

struct BlockInput {
    uint32_t ow, oh, rw, rh;
    float jitter[2];
    float motion_scale[2];
    bool reset;
    float pre; // the frame's pre-exposure, 1.0 when not above 0
    float previous_pre;
    bool sharpen;
    float sharpness;
};
MlsrBlock MakeMlsr(const BlockInput& in);
SpdBlock MakeSpd(const BlockInput& in);
RcasBlock MakeRcas(const BlockInput& in);

} // namespace Fsr411
