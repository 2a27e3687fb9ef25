// The video-out library as the driver's flips meet it: a port whose frames
// go to the recording presenter, for the whole test program.

#include <gtest/gtest.h>

#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/presentation_pending.h"

namespace {

class VideoOutEnvironment : public testing::Environment {
public:
    void SetUp() override {
        Vulkan::presenter = std::make_unique<Vulkan::Presenter>();
        Libraries::VideoOut::driver =
            std::make_unique<Libraries::VideoOut::VideoOutDriver>(1920, 1080, nullptr);
    }
    void TearDown() override {
        Libraries::VideoOut::driver.reset();
        Vulkan::presenter.reset();
    }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new VideoOutEnvironment);

} // namespace
