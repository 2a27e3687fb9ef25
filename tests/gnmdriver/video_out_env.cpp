// The video-out library as the driver's flips meet it: a port whose frames
// go to the recording presenter, for the whole test program, and a refusal to
// arm an end-of-pipe flip when a test asks for one.

#include <atomic>

#include <gtest/gtest.h>

#include "core/libraries/videoout/driver.h"
#include "recording_presenter.h"
#include "video_out_env.h"

// The driver's calls of sceVideoOutSubmitEopFlip come here: the link wraps
// that one symbol (see CMakeLists.txt).
extern "C" s32 __real__ZN9Libraries8VideoOut24sceVideoOutSubmitEopFlipEijjlPPv(s32, u32, u32, s64,
                                                                               void**);

namespace {

std::atomic<s32> eop_flip_refusal{0};

} // namespace

extern "C" s32 __wrap__ZN9Libraries8VideoOut24sceVideoOutSubmitEopFlipEijjlPPv(s32 handle, u32 buf_id,
                                                                               u32 mode, s64 flip_arg,
                                                                               void** unk) {
    if (const s32 refusal = eop_flip_refusal.exchange(0); refusal != 0) {
        return refusal;
    }
    return __real__ZN9Libraries8VideoOut24sceVideoOutSubmitEopFlipEijjlPPv(handle, buf_id, mode,
                                                                           flip_arg, unk);
}

void GnmTest::RefuseNextEopFlip(s32 result) {
    eop_flip_refusal = result;
}

namespace {

class VideoOutEnvironment : public testing::Environment {
public:
    void SetUp() override {
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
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
