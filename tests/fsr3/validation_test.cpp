// The portable layer's record rules: sizes, issue names, and the validation
// of create and dispatch records, bit by bit.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "records.h"

namespace {

using Fsr3Test::ValidCreateInfo;
using Fsr3Test::ValidDispatchInfo;

TEST(Fsr3Validation, IssueNamesCoverEveryBitAndNameTheRestUnknown) {
    // The position in this table is the bit number: "struct size" belongs to bit 0 and "luminance
    // range" to bit 14. A new issue needs its name appended here, the loop bound of 15 raised, and
    // the 1ull << 15 probe moved up to the first bit without a name.
    const char* const expected[] = {"struct size",
                                    "null handle",
                                    "zero extent",
                                    "render size exceeds maximum",
                                    "output size exceeds maximum",
                                    "resource too small",
                                    "resource format undefined",
                                    "resource usage",
                                    "non-finite value",
                                    "frame time",
                                    "pre-exposure",
                                    "sharpness",
                                    "camera",
                                    "interpolation rectangle",
                                    "luminance range"};
    EXPECT_STREQ(ffxVkPortableValidationIssueName(0), "none");
    for (int bit = 0; bit < 15; ++bit) {
        EXPECT_STREQ(ffxVkPortableValidationIssueName(1ull << bit), expected[bit]) << "bit " << bit;
    }
    // Four kinds of value without a name: the first bit past the table, two known bits together (3
    // is bits 0 and 1), the top bit of the 64, and every bit set. A name is given for one issue at
    // a time, so a mask with several must be split into its bits before asking.
    for (const std::uint64_t other : {1ull << 15, 3ull, 1ull << 63, ~0ull}) {
        EXPECT_STREQ(ffxVkPortableValidationIssueName(other), "unknown") << other;
    }
}

// Each row makes one change to a valid record and lists the complete mask expected for it. The
// comparison is for equality, so a bit too many fails as surely as one missing.
TEST(Fsr3Validation, CreateInfo) {
    struct Row {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing and work only
        // on the record they are given.
        void (*change)(FfxVkPortableUpscaleCreateInfo&);
        std::uint64_t issues;
    };
    // The output maximum may equal the render maximum but not fall below it in either dimension. A
    // zero output width therefore reports two bits, since 0 is also below the render width. A zero
    // render height reports one, because the output is still not smaller than it. A structSize
    // above the known size is accepted.
    const Row rows[] = {
        {"valid", [](FfxVkPortableUpscaleCreateInfo&) {}, 0},
        {"larger record", [](FfxVkPortableUpscaleCreateInfo& c) { c.structSize = 64; }, 0},
        {"equal sizes", [](FfxVkPortableUpscaleCreateInfo& c) { c.maxOutputSize = c.maxRenderSize; },
         0},
        {"short record",
         [](FfxVkPortableUpscaleCreateInfo& c) {
             // The zero width below would add ZERO_EXTENT if it were read. A record that declares
             // itself too short may not hold its fields, so the size bit has to come alone.
             c.structSize = 20;
             c.maxRenderSize.width = 0; // not looked at
         },
         FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
        {"zero render height", [](FfxVkPortableUpscaleCreateInfo& c) { c.maxRenderSize.height = 0; },
         FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT},
        {"zero output width",
         [](FfxVkPortableUpscaleCreateInfo& c) { c.maxOutputSize.width = 0; },
         FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT |
             FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM},
        {"output narrower than render",
         [](FfxVkPortableUpscaleCreateInfo& c) { c.maxOutputSize.height = c.maxRenderSize.height - 1; },
         FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so that no change carries over into the next one.
        FfxVkPortableUpscaleCreateInfo info = ValidCreateInfo();
        row.change(info);
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&info), row.issues) << row.what;
    }
    // A missing record reports the same bit as a short one. The null handle issue is for Vulkan
    // handles inside a record.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
}

TEST(Fsr3Validation, DispatchInfo) {
    // These must be constexpr: the lambdas below have no captures, and a local float can be read
    // inside one without capture only when its value is a compile-time constant.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    using Info = FfxVkPortableUpscaleDispatchInfo;
    struct Row {
        const char* what;
        void (*change)(Info&);
        std::uint64_t issues;
    };
    // Non-finite values and range errors have separate bits. A NaN or plus infinity gives only
    // NONFINITE_VALUE, while a frame time of minus infinity also lies below its range and gives
    // both. The field of view must lie strictly between 0 and pi. The two rows near pi use
    // neighbouring floats, about 3.14159250 and 3.14159274, with pi between them: the lower passes
    // and the upper is refused. Far must be greater than near, so equal values fail too.
    const Row rows[] = {
        {"valid", [](Info&) {}, 0},
        {"larger record", [](Info& d) { d.structSize = 512; }, 0},
        // Values.
        {"sharpness 1", [](Info& d) { d.sharpness = 1.0f; }, 0},
        {"sharpness 0", [](Info& d) { d.sharpness = 0.0f; }, 0},
        {"sharpness 1.01", [](Info& d) { d.sharpness = 1.01f; }, FFX_VK_PORTABLE_VALIDATION_SHARPNESS},
        {"sharpness below 0", [](Info& d) { d.sharpness = -0.01f; },
         FFX_VK_PORTABLE_VALIDATION_SHARPNESS},
        {"sharpness NaN", [](Info& d) { d.sharpness = kNaN; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"frame time 0", [](Info& d) { d.frameTimeMilliseconds = 0.0f; },
         FFX_VK_PORTABLE_VALIDATION_FRAME_TIME},
        {"frame time infinite", [](Info& d) { d.frameTimeMilliseconds = kInf; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"frame time -infinite", [](Info& d) { d.frameTimeMilliseconds = -kInf; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE | FFX_VK_PORTABLE_VALIDATION_FRAME_TIME},
        {"pre-exposure negative", [](Info& d) { d.preExposure = -1.0f; },
         FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE},
        {"jitter NaN", [](Info& d) { d.jitterOffset.y = kNaN; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"motion scale infinite", [](Info& d) { d.motionVectorScale.x = kInf; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        // Camera.
        {"field of view just below pi", [](Info& d) { d.cameraVerticalFovRadians = 3.1415925f; }, 0},
        {"field of view pi", [](Info& d) { d.cameraVerticalFovRadians = 3.14159265358979f; },
         FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"field of view 0", [](Info& d) { d.cameraVerticalFovRadians = 0.0f; },
         FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"field of view NaN", [](Info& d) { d.cameraVerticalFovRadians = kNaN; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"near 0", [](Info& d) { d.cameraNear = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"far below near", [](Info& d) { d.cameraFar = d.cameraNear * 0.5f; },
         FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"far equal to near", [](Info& d) { d.cameraFar = d.cameraNear; },
         FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"far NaN", [](Info& d) { d.cameraFar = kNaN; }, FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"far infinite", [](Info& d) { d.cameraFar = kInf; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"metres 0", [](Info& d) { d.viewSpaceToMeters = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        // Sizes.
        {"no command buffer", [](Info& d) { d.commandBuffer = VK_NULL_HANDLE; },
         FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE},
        {"zero render width", [](Info& d) { d.renderSize.width = 0; },
         FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT},
        {"render over maximum", [](Info& d) { d.renderSize.height += 1; },
         FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM |
             FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"output over maximum", [](Info& d) { d.outputSize.width += 1; },
         FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM |
             FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"render smaller than maximum", [](Info& d) { d.renderSize.width -= 8; }, 0},
        // Required images.
        {"short colour record", [](Info& d) { d.color.structSize = 40; },
         FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
        {"no depth image", [](Info& d) { d.depth.image = VK_NULL_HANDLE; },
         FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE},
        {"motion format undefined", [](Info& d) { d.motionVectors.format = VK_FORMAT_UNDEFINED; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED},
        {"colour smaller than render", [](Info& d) { d.color.extent.height -= 1; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"colour larger than render", [](Info& d) { d.color.extent.width += 100; }, 0},
        {"output smaller than output size", [](Info& d) { d.output.extent.width -= 1; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"colour without sampled usage", [](Info& d) { d.color.usage = VK_IMAGE_USAGE_STORAGE_BIT; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"output without storage usage",
         [](Info& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"two layers", [](Info& d) { d.depth.arrayLayers = 2; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"no mip", [](Info& d) { d.depth.mipCount = 0; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"no aspect", [](Info& d) { d.color.aspect = 0; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"state present", [](Info& d) { d.output.state = FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT; }, 0},
        {"state 9", [](Info& d) { d.output.state = 9; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        // Optional images.
        {"no masks, no exposure",
         [](Info& d) {
             // Optional images may be absent, all three at once, and NoImage is how a record says
             // so. A structSize of 0 does not mean absent: it is refused as a short record. An
             // image that is given must be valid in itself. Exposure needs only a non-zero extent,
             // 1x1 being enough, while the reactive mask must cover the render size.
             d.exposure = Fsr3Test::NoImage();
             d.reactiveMask = Fsr3Test::NoImage();
             d.transparencyAndCompositionMask = Fsr3Test::NoImage();
         },
         0},
        {"short exposure record", [](Info& d) { d.exposure.structSize = 0; },
         FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
        {"1x1 exposure", [](Info& d) { d.exposure.extent = {1, 1}; }, 0},
        {"exposure with zero extent", [](Info& d) { d.exposure.extent = {0, 1}; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"reactive smaller than render", [](Info& d) { d.reactiveMask.extent = {1, 1}; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"transparency format undefined",
         [](Info& d) { d.transparencyAndCompositionMask.format = VK_FORMAT_UNDEFINED; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED},
        {"reactive state 9", [](Info& d) { d.reactiveMask.state = 9; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
    };
    // The valid dispatch sits exactly at these maxima, and its images are exactly as large as its
    // sizes. Adding 1 to the render height or the output width therefore breaks two rules, the
    // maximum and the image extent, and those rows expect two bits. Going down by 8 breaks
    // neither, as images may be larger than the area in use.
    const FfxVkPortableUpscaleCreateInfo create = ValidCreateInfo();
    for (const Row& row : rows) {
        Info info = ValidDispatchInfo();
        row.change(info);
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), row.issues) << row.what;
    }
}

TEST(Fsr3Validation, InfiniteDepthAllowsFarBelowNear) {
    FfxVkPortableUpscaleCreateInfo create = ValidCreateInfo();
    FfxVkPortableUpscaleDispatchInfo info = ValidDispatchInfo();
    // Both values are finite and above 0, so the only camera rule they break is that far must be
    // greater than near. That leaves the flag as the sole difference between the two checks.
    info.cameraNear = 1000.0f;
    info.cameraFar = 0.1f;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info),
              FFX_VK_PORTABLE_VALIDATION_CAMERA);
    // The flag lives in the create record, so the same dispatch record can be valid for one
    // context and not for another. The far plane's order against near is waived here, with the
    // rest of the record unchanged.
    create.flags |= FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), 0u);
}

TEST(Fsr3Validation, ShortOrMissingRecordsStopTheDispatchCheck) {
    const FfxVkPortableUpscaleCreateInfo create = ValidCreateInfo();
    // This record has its full size and can be read, but a maximum width of 0 is an issue of its
    // own. It also puts the valid dispatch's render width over the maximum, which is why the last
    // check expects RENDER_SIZE_EXCEEDS_MAXIMUM beside ZERO_EXTENT.
    FfxVkPortableUpscaleCreateInfo bad_create = ValidCreateInfo();
    bad_create.maxRenderSize.width = 0;
    FfxVkPortableUpscaleCreateInfo short_create = ValidCreateInfo();
    short_create.structSize = 23;
    FfxVkPortableUpscaleDispatchInfo info = ValidDispatchInfo();
    info.commandBuffer = VK_NULL_HANDLE; // would be NULL_HANDLE if looked at
    // Copied after the command buffer is cleared, so the short record carries the null handle too.
    // Its bit staying out of the results shows that the fields were not read.
    FfxVkPortableUpscaleDispatchInfo short_info = info;
    short_info.structSize = 431;

    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr),
              FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    // The two records are judged apart: the create record is long enough and adds ZERO_EXTENT,
    // while the dispatch record adds its size bit and nothing else.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&bad_create, &short_info),
              FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE | FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT);
    // With a short create record there are no maxima to compare against, so the check ends at the
    // size bit even though the dispatch record is long enough. A null create record ends it in the
    // same way.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&short_create, &info),
              FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &info),
              FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    // A create info with issues is checked on: its bits join the dispatch's.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&bad_create, &info),
              FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT | FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE |
                  FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM);
}

} // namespace
