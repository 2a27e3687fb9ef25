// Construction: the environment, the provider fall-backs and the status lines.

#include "upscaler_fixture.h"

namespace {

using UpscalerTest::Fixture;
using VulkanTest::EnvScope;

// Expected text for the default trigger hash, printed as sixteen zero-padded hex digits. The
// "(off)" part follows the provider setting, which these rows leave at its default; selecting a
// provider turns it to "(on)".
constexpr const char* kAvailableOff =
    "Upscaler: FSR 3.1 available (off) on scene color before compute shader 000000009a9cf8a9\n";

class Construction : public Fixture {};

TEST_F(Construction, EnvironmentTable) {
    // The strings are the raw variable values and the rest is what construction must make of them.
    // An unusable size is dropped as a pair: "20000x720" gives 1920x1080, not 1920x720. A hash
    // without hex digits becomes 0 instead of the default. `scaled` depends on the render text
    // being non-empty, not on its being usable: "1280x40000" still gives true with a 1920x1080
    // render size, while "" gives false.
    struct Row {
        const char* name;
        const char* upscaler;
        const char* before_cs;
        const char* ui_vs;
        const char* output;
        const char* render;
        bool enabled;
        u64 trigger;
        u64 ui_trigger;
        u32 target_w, target_h;
        bool scaled;
        u32 render_w, render_h;
    };
    const Row rows[] = {
        {"defaults", nullptr, nullptr, nullptr, nullptr, nullptr, true, 0x9a9cf8a9, 0x34e8a281,
         1920, 1080, false, 1920, 1080},
        {"none", "none", nullptr, nullptr, nullptr, nullptr, false, 0x9a9cf8a9, 0x34e8a281, 1920,
         1080, false, 1920, 1080},
        {"other provider text", "nonE", nullptr, nullptr, nullptr, nullptr, true, 0x9a9cf8a9,
         0x34e8a281, 1920, 1080, false, 1920, 1080},
        {"hashes", nullptr, "DEADbeef", "0x12", nullptr, nullptr, true, 0xdeadbeef, 0x12, 1920,
         1080, false, 1920, 1080},
        {"no hex digits", nullptr, "zz", "", nullptr, nullptr, true, 0, 0, 1920, 1080, false,
         1920, 1080},
        {"zero width", nullptr, nullptr, nullptr, "0x1080", nullptr, true, 0x9a9cf8a9,
         0x34e8a281, 1920, 1080, false, 1920, 1080},
        {"no height", nullptr, nullptr, nullptr, "2560x", nullptr, true, 0x9a9cf8a9, 0x34e8a281,
         1920, 1080, false, 1920, 1080},
        {"negative", nullptr, nullptr, nullptr, "-1x720", nullptr, true, 0x9a9cf8a9, 0x34e8a281,
         1920, 1080, false, 1920, 1080},
        {"beyond the device", nullptr, nullptr, nullptr, "20000x720", "1280x40000", true,
         0x9a9cf8a9, 0x34e8a281, 1920, 1080, true, 1920, 1080},
        {"fixed", nullptr, nullptr, nullptr, "2560x1440", "1280x720", true, 0x9a9cf8a9,
         0x34e8a281, 2560, 1440, true, 1280, 720},
        {"empty render", nullptr, nullptr, nullptr, "2560x1440", "", true, 0x9a9cf8a9,
         0x34e8a281, 2560, 1440, false, 1920, 1080},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Must be in place before Build, since the values checked below are the ones construction
        // takes from these variables.
        EnvScope env{{"ZOV_UPSCALER", row.upscaler},     {"ZOV_UPSCALE_BEFORE_CS", row.before_cs},
                     {"ZOV_UI_TRIGGER_VS", row.ui_vs},   {"ZOV_OUTPUT_RES", row.output},
                     {"ZOV_RENDER_RES", row.render}};
        const std::string out = Build();
        EXPECT_EQ(upscaler->enabled, row.enabled);
        EXPECT_EQ(upscaler->trigger_hash, row.trigger);
        EXPECT_EQ(upscaler->ui_trigger_vs, row.ui_trigger);
        EXPECT_EQ(upscaler->target_width, row.target_w);
        EXPECT_EQ(upscaler->target_height, row.target_h);
        EXPECT_EQ(upscaler->scaled_session, row.scaled);
        EXPECT_EQ(upscaler->render_width, row.render_w);
        EXPECT_EQ(upscaler->render_height, row.render_h);
        // Only "none", spelled exactly so, disables the upscaler, and it does so silently; "nonE"
        // still counts as enabled. Rows with another hash print a different line, so their text is
        // not compared here.
        if (!row.enabled) {
            EXPECT_EQ(out, "");
        } else if (row.trigger == 0x9a9cf8a9) {
            EXPECT_EQ(out, kAvailableOff);
        }
        // Ends this row's upscaler while its variables are still in scope, so that no state
        // reaches the next row.
        upscaler.reset();
    }
}

TEST_F(Construction, StartsAsARecordWithNothingApplied) {
    Build();
    EXPECT_EQ(upscaler->applied_preset, -1);
    EXPECT_EQ(upscaler->applied_upscaler, -1);
    EXPECT_EQ(upscaler->applied_output, -1);
    EXPECT_TRUE(upscaler->reset);
    EXPECT_TRUE(upscaler->context_hdr);
    EXPECT_EQ(upscaler->scene_color, Vulkan::TemporalUpscaler::kNoImage);
    EXPECT_EQ(upscaler->context, nullptr);
    // This object exists even though the device reports no FSR 4 support, so a non-null pointer
    // does not mean that the provider can run.
    EXPECT_NE(upscaler->fsr4, nullptr);
    EXPECT_EQ(upscaler->dlss, nullptr); // lavapipe has no NGX extensions
    EXPECT_FALSE(upscaler->resources_ready);
}

TEST_F(Construction, LineNamesTheSelectedProviderAndTheHash) {
    // Read as hex without a 0x prefix: "abc" is 0xabc, padded to 0000000000000abc in the line.
    EnvScope env{{"ZOV_UPSCALE_BEFORE_CS", "abc"}};
    // Set before Build because the line is printed during construction. TAA is also reported under
    // the FSR 3.1 name, with only "(on)" showing that something is selected.
    settings.upscaler = Vulkan::kProviderTaa;
    EXPECT_EQ(Build(), "Upscaler: FSR 3.1 available (on) on scene color before compute shader "
                       "0000000000000abc\n");
}

TEST_F(Construction, ProvidersTheDeviceCannotRunFallBackToFsr3) {
    const auto lavapipe = Vulkan::UpscalerSupport::Of(parts.instance);
    // The rows below count on a device without either feature; on another one their expected
    // fall-backs would not apply, so stop here.
    ASSERT_FALSE(lavapipe.fsr4);
    ASSERT_FALSE(lavapipe.dlss_extensions);
    // Changing one flag in a copy simulates a device that runs FSR 4 but lacks what FSR 4.1.1
    // needs in addition, which separates the two checks.
    auto fsr4_only = lavapipe;
    fsr4_only.fsr4 = true; // FSR 4 shaders, but no mixed float dot products

    const char* const kDlssProblem =
        "DLSS needs an NVIDIA RTX GPU, its driver's NGX and nvngx_dlss; using FSR 3.1";
    const char* const kFsr4Problem =
        "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
    // `kept` is the provider left in the settings after construction, which overwrites an
    // unsupported selection. A null `problem` stands for no message, and `line` is only the text
    // printed ahead of the availability line.
    struct Row {
        const char* name;
        Vulkan::UpscalerSupport support;
        int selected;
        int kept;
        const char* problem;
        const char* line;
    };
    const Row rows[] = {
        {"fsr4 on lavapipe", lavapipe, Vulkan::kProviderFsr4, Vulkan::kProviderFsr3, kFsr4Problem,
         "Upscaler: fsr4 unsupported on this GPU; falling back to FSR 3.1 before the first "
         "frame\n"},
        {"fsr411 on lavapipe", lavapipe, Vulkan::kProviderFsr411, Vulkan::kProviderFsr3,
         kFsr4Problem,
         "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first "
         "frame\n"},
        {"dlss on lavapipe", lavapipe, Vulkan::kProviderDlss, Vulkan::kProviderFsr3, kDlssProblem,
         "Upscaler: dlss unavailable; falling back to FSR 3.1 before the first frame\n"},
        {"fsr411 without mixed dot products", fsr4_only, Vulkan::kProviderFsr411,
         Vulkan::kProviderFsr3, kFsr4Problem,
         "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first "
         "frame\n"},
        {"fsr4 without mixed dot products", fsr4_only, Vulkan::kProviderFsr4,
         Vulkan::kProviderFsr4, nullptr, ""},
        {"taa stays", lavapipe, Vulkan::kProviderTaa, Vulkan::kProviderTaa, nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fall-back leaves its provider and problem text in the shared settings, so clear them
        // before selecting this row's provider; otherwise a row that expects no problem could see
        // an earlier one.
        UpscalerTest::ResetSettings();
        settings.upscaler = row.selected;
        const std::string out = Build(row.support);
        EXPECT_EQ(settings.upscaler.load(), row.kept);
        const char* problem = settings.fsr4_problem.load();
        // Null is mapped to "" on both sides because a std::string cannot be built from a null
        // pointer, and so that texts are compared rather than addresses.
        EXPECT_EQ(std::string{problem != nullptr ? problem : ""},
                  std::string{row.problem != nullptr ? row.problem : ""});
        // Cuts the output where the availability line starts, leaving the fall-back message or "".
        // If that line is absent, find returns npos and the whole output is compared.
        EXPECT_EQ(out.substr(0, out.find("Upscaler: FSR 3.1 available")), row.line);
        EXPECT_FALSE(settings.dlss_supported.load());
        // Mirrors the FSR 4 flag alone, so it is true even in the row where fsr411 falls back for
        // want of mixed dot products.
        EXPECT_EQ(settings.fsr4_supported.load(), row.support.fsr4);
        upscaler.reset();
    }
}

TEST_F(Construction, WithoutFormatlessStorageWritesTheUpscalerIsOff) {
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    // Only this flag differs from the real device. The comparison covers the whole output, so the
    // availability line must not follow, and the object still exists but is disabled.
    support.storage_write_without_format = false;
    EXPECT_EQ(Build(support),
              "Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
    EXPECT_FALSE(upscaler->enabled);
}

TEST_F(Construction, DepthBlitFollowsTheDevice) {
    Build();
    // Depth blit support varies between drivers, so the expected value is queried instead of
    // fixed. Source and destination are separate feature bits, and one alone is not enough.
    const auto features = parts.instance.GetPhysicalDevice()
                              .getFormatProperties(vk::Format::eD32SfloatS8Uint)
                              .optimalTilingFeatures;
    const bool both = (features & vk::FormatFeatureFlagBits::eBlitSrc) &&
                      (features & vk::FormatFeatureFlagBits::eBlitDst);
    EXPECT_EQ(upscaler->depth_blit, both);
}

TEST_F(Construction, DestructionWaitsForTheGpuEvenWithoutResources) {
    Build();
    // Taken before the reset, with no frame recorded and no resources made. A destructor that
    // skipped its wait in that case would leave the tick unchanged and fail the check.
    const u64 tick = parts.scheduler.CurrentTick();
    upscaler.reset();
    EXPECT_GT(parts.scheduler.CurrentTick(), tick);
}

} // namespace
