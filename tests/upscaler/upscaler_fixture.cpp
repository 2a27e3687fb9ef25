#include "upscaler_fixture.h"

#include <sstream>


namespace UpscalerTest {

void ResetSettings() {
    auto& settings = ZovSettings::Get();
    settings.upscaler = 0;
    settings.preset = 0;
    settings.startup_preset = 0;
    settings.output_res = 1;
    settings.jitter = true;
    settings.sharpen = true;
    settings.sharpness = 0.3f;
    settings.reactive = false;
    settings.reactive_scale = 1.0f;
    settings.reactive_threshold = 0.2f;
    settings.reactive_max = 0.9f;
    settings.debug_view = 0;
    settings.fsr4_problem = nullptr;
    settings.fsr4_invert_jitter = false;
    settings.fsr4_auto_exposure = true;
    settings.dlss_preset = 0;
    runtime_disabled_optimizations = 0;
}

std::string ValidationMessages() {
    std::istringstream all{VulkanTest::LavapipeDevice::Get().TakeValidationMessages()};
    std::string kept;
    for (std::string line; std::getline(all, line);) {
        if (line.find("For optimal performance") == std::string::npos ||
            line.find("instead of GENERAL") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::string Fixture::Build() {
    return Build(Vulkan::UpscalerSupport::Of(parts.instance));
}

std::string Fixture::Build(const Vulkan::UpscalerSupport& support) {
    testing::internal::CaptureStdout();
    upscaler = std::make_unique<Vulkan::TemporalUpscaler>(
        parts.instance, parts.scheduler, parts.texture_cache, parts.runtime, parts.camera,
        parts.scene_targets, support);
    return testing::internal::GetCapturedStdout();
}

std::string Fixture::FrameStarts(int count) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
        upscaler->OnFrameStart();
    }
    return testing::internal::GetCapturedStdout();
}

} // namespace UpscalerTest
