// Direct recording and dynamic-rendering passes on lavapipe: when a direct
// segment opens, and passes split by a segment change that resume loading.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "color_image.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

using Vulkan::Scheduler;

// Holds the instance and no scheduler: the tests build their own after setting the environment it
// is to run with.
class DirectTest : public testing::Test {
protected:
    // Objects local to the test body are already destroyed here, so messages raised by their
    // destruction are caught as well.
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
};

// Splits segments until the scheduler records into `segment`.
void AdvanceToSegment(Scheduler& scheduler, u32 segment) {
    // Each recorded command carries 1100 bytes of captured padding, more than the 1 KiB some tests
    // give a segment. With larger segments the loop simply takes more rounds. It can only move
    // forward; a segment already passed ends it at once.
    while (scheduler.CurrentSegment() < segment) {
        scheduler.Record([pad = std::array<u8, 1100>{}](vk::CommandBuffer) {});
        scheduler.KickRecording(false);
    }
}

// The cached draw state describes the command buffer it was recorded into:
// a hand-over of recorded work, forced or not, keeps it (the next draw lands
// in the same command buffer); a split into the next segment, a direct
// segment's opening and closing and a new submission each forget it.
TEST_F(DirectTest, CachedDrawStateLastsAsLongAsItsCommandBuffer) {
    // Set before the scheduler is constructed, so that the setting is in place when it starts.
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "2"}};
    Scheduler scheduler{instance, true};
    ASSERT_TRUE(scheduler.IsAsyncSubmit());
    Vulkan::DynamicState& state = scheduler.GetDynamicState();
    // Only compared, never recorded.
    const vk::Pipeline pipeline{reinterpret_cast<VkPipeline>(std::uintptr_t{0x1000})};
    // Takes the pipeline; true when the command buffer was known to hold it.
    const auto held = [&] { return !state.TakeGraphicsPipeline(pipeline); };
    // Asking also stores the pipeline, so each check prepares the next one. This first false is
    // what makes a later true mean that the state survived.
    EXPECT_FALSE(held());
    for (const bool force : {false, true}) {
        scheduler.Record([](vk::CommandBuffer) {});
        scheduler.KickRecording(force);
        EXPECT_TRUE(held()) << "after a kick, forced " << force;
    }
    // The target is relative to the current segment, because the kicks above need not have left it
    // at 0.
    AdvanceToSegment(scheduler, scheduler.CurrentSegment() + 1);
    EXPECT_FALSE(held()) << "in the next segment";
    // Requesting the command buffer opens the direct segment; the handle itself is not needed.
    scheduler.CommandBuffer();
    ASSERT_TRUE(scheduler.IsDirectSegment());
    EXPECT_FALSE(held()) << "in the direct segment";
    // Handing over closes the direct segment, and recording goes on in another command buffer.
    scheduler.KickRecording(false);
    EXPECT_FALSE(held()) << "after the direct segment";
    scheduler.Flush();
    EXPECT_FALSE(held()) << "in the next submission";
    scheduler.Finish();
}

TEST_F(DirectTest, CommandBufferWithoutWorkersIsTheOwnBufferAndNotCounted) {
    Scheduler scheduler{instance, false};
    // The counter is static and shared by all schedulers, so it is compared with its earlier value
    // and not with zero.
    const u64 before = Scheduler::direct_recordings.load();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    EXPECT_TRUE(static_cast<bool>(cmdbuf));
    // Asking twice without a submission between gives the same handle.
    EXPECT_EQ(scheduler.CommandBuffer(), cmdbuf);
    EXPECT_EQ(Scheduler::direct_recordings.load(), before);
    scheduler.Finish();
}

TEST_F(DirectTest, DirectSegmentNeedsTwoFreeSegmentsAndAsynchronousSubmission) {
    struct Case {
        const char* name;
        const char* async;
        u32 segment;
        bool direct_segment;
    };
    // From segment 61 the two segments 62 and 63 are still free, one for the direct recording and
    // one for what follows. From 62 only 63 is left, so no direct segment opens.
    const Case cases[] = {
        {"segment 0", nullptr, 0, true},
        {"segment 61", nullptr, 61, true},
        {"segment 62", nullptr, 62, false},
        {"segment 63", nullptr, 63, false},
        {"synchronous submission", "0", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Segments of 1 KiB are smaller than one padded command, which lets AdvanceToSegment reach
        // 61 and beyond quickly.
        EnvScope env{{"ZOV_VK_RECORD_THREADS", "3"},
                     {"ZOV_VK_SEGMENT_KB", "1"},
                     {"ZOV_ASYNC_SUBMIT", c.async}};
        Scheduler scheduler{instance, true};
        AdvanceToSegment(scheduler, c.segment);
        // Guards against overshooting, which would test another segment than the case names.
        ASSERT_EQ(scheduler.CurrentSegment(), c.segment);
        const u64 before = Scheduler::direct_recordings.load();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        EXPECT_TRUE(static_cast<bool>(cmdbuf));
        // The switch to direct recording is counted in each case, including those where no
        // separate direct segment is opened.
        EXPECT_EQ(Scheduler::direct_recordings.load(), before + 1);
        EXPECT_EQ(scheduler.IsDirectSegment(), c.direct_segment);
        // Still direct: no second switch is counted.
        EXPECT_EQ(scheduler.CommandBuffer(), cmdbuf);
        EXPECT_EQ(Scheduler::direct_recordings.load(), before + 1);
        scheduler.KickRecording(false);
        EXPECT_FALSE(scheduler.IsDirectSegment());
        scheduler.Finish();
    }
}

// Atomic because passes may begin on the scheduler's recording threads while the test thread
// resets or reads the count.
std::atomic<int> g_begins{0};
PFN_vkCmdBeginRendering g_real_begin = nullptr;

// Counts the call and passes it on, so the passes still draw to the image. g_real_begin must be
// set before this is installed.
VKAPI_ATTR void VKAPI_CALL CountedBegin(VkCommandBuffer cmdbuf, const VkRenderingInfo* info) {
    ++g_begins;
    g_real_begin(cmdbuf, info);
}

class Target {
public:
    static constexpr u32 Size = 4;

    Target()
        : color{Size, vk::ImageUsageFlagBits::eColorAttachment |
                          vk::ImageUsageFlagBits::eTransferSrc},
          image{color.image} {}

    // Describes a pass over the whole target that starts with a clear. The colour is stored as the
    // bits of its floats, because clear_value holds integers.
    Vulkan::RenderState State(std::array<float, 4> clear) const {
        Vulkan::RenderState state{};
        state.color_attachments[0].image_view = *color.view;
        state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        for (u32 i = 0; i < 4; ++i) {
            state.color_attachments[0].clear_value[i] = std::bit_cast<u32>(clear[i]);
        }
        state.color_attachments[0].is_clear = 1;
        state.width = Size;
        state.height = Size;
        state.num_layers = 1;
        state.num_color_attachments = 1;
        return state;
    }

    // Covers the single level and layer of a colour image. It is static and takes the plain
    // handle, so recorded commands can call it without holding on to the Target.
    static void Layout(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                       vk::ImageLayout to, vk::PipelineStageFlags src_stage,
                       vk::AccessFlags src_access, vk::PipelineStageFlags dst_stage,
                       vk::AccessFlags dst_access) {
        const vk::ImageMemoryBarrier barrier{src_access,
                                             dst_access,
                                             from,
                                             to,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             image,
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier(src_stage, dst_stage, {}, {}, {}, barrier);
    }

private:
    // Must stay declared before image: members are initialised in declaration order, and image is
    // read from this one.
    VulkanTest::ColorImage color;

public:
    vk::Image image;
};

// Begins a pass, clears a rectangle inside it, breaks it with a direct segment and begins again.
// The pixels then show whether the second pass loaded the earlier contents or cleared them.
TEST_F(DirectTest, PassSplitBySegmentChangeResumesWithLoad) {
    using Stage = vk::PipelineStageFlagBits;
    using Access = vk::AccessFlagBits;
    constexpr std::array<float, 4> red{1, 0, 0, 1};
    constexpr std::array<float, 4> blue{0, 0, 1, 1};
    struct Case {
        const char* name;
        bool same_state;
        u32 inside;  // pixel (1, 1), where the rectangle was cleared
        u32 outside; // pixel (0, 0)
    };
    // Pixels are RGBA bytes read as a little-endian number, so red is 0xFF0000FF, green 0xFF00FF00
    // and blue 0xFFFF0000. A resumed pass keeps green inside and red outside; a fresh clear leaves
    // blue in both places.
    const Case cases[] = {
        {"resumed with the same state", true, 0xFF00FF00u, 0xFF0000FFu},
        {"a different state clears", false, 0xFFFF0000u, 0xFFFF0000u},
    };
    // Saved before the entry is replaced, so that the hook reaches the driver and not itself.
    g_real_begin = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering;
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering, &CountedBegin};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope env{{"ZOV_VK_RECORD_THREADS", "3"}};
        Scheduler scheduler{instance, true};
        ASSERT_TRUE(scheduler.IsAsyncSubmit());
        Target target;
        HostBuffer readback{Target::Size * Target::Size * 4};
        // Copied into a local so the recorded commands capture the handle by value; they may run
        // later and on another thread.
        const vk::Image image = target.image;
        scheduler.Record([image](vk::CommandBuffer cmdbuf) {
            Target::Layout(cmdbuf, image, vk::ImageLayout::eUndefined,
                           vk::ImageLayout::eColorAttachmentOptimal, Stage::eTopOfPipe, {},
                           Stage::eColorAttachmentOutput,
                           Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
        });
        g_begins = 0;
        const Vulkan::RenderState first = target.State(red);
        scheduler.BeginRendering(first);
        // Beginning again with the same state continues the open pass. Were it to start another,
        // the count at the end would be above 2.
        scheduler.BeginRendering(first);
        EXPECT_TRUE(scheduler.IsRenderingWith(first));
        EXPECT_FALSE(scheduler.WillBeginRendering(first));
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::ClearAttachment clear{vk::ImageAspectFlagBits::eColor, 0,
                                            vk::ClearColorValue{0.0f, 1.0f, 0.0f, 1.0f}};
            // Covers pixels (1, 1) to (2, 2) of the 4x4 target and leaves (0, 0) in the red of the
            // pass clear.
            const vk::ClearRect rect{{{1, 1}, {2, 2}}, 0, 1};
            cmdbuf.clearAttachments(clear, rect);
        });
        // A direct segment ends the pass and changes the segment.
        scheduler.CommandBuffer();
        EXPECT_TRUE(scheduler.IsDirectSegment());
        EXPECT_FALSE(scheduler.IsRenderingWith(first));
        scheduler.KickRecording(false);
        // Recorded between the two passes, it makes the colour writes of the first visible to the
        // load or clear of the second.
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier barrier{Access::eColorAttachmentWrite,
                                            Access::eColorAttachmentRead |
                                                Access::eColorAttachmentWrite};
            cmdbuf.pipelineBarrier(Stage::eColorAttachmentOutput, Stage::eColorAttachmentOutput,
                                   {}, barrier, {}, {});
        });
        // The state still has is_clear set. Only its equality with the interrupted pass turns the
        // clear into a load.
        scheduler.BeginRendering(c.same_state ? first : target.State(blue));
        // The pass must end before the layout change and the copy, which Vulkan does not allow
        // inside dynamic rendering.
        scheduler.EndRendering();
        const vk::Buffer buffer = readback.Handle();
        scheduler.Record([image, buffer](vk::CommandBuffer cmdbuf) {
            Target::Layout(cmdbuf, image, vk::ImageLayout::eColorAttachmentOptimal,
                           vk::ImageLayout::eTransferSrcOptimal, Stage::eColorAttachmentOutput,
                           Access::eColorAttachmentWrite, Stage::eTransfer,
                           Access::eTransferRead);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Target::Size,
                                                                           Target::Size, 1}};
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            // Makes the copied bytes visible to the CPU, which reads the mapped memory after
            // Finish.
            const vk::MemoryBarrier barrier{Access::eTransferWrite, Access::eHostRead};
            cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eHost, {}, barrier, {}, {});
        });
        scheduler.Finish();
        // One begin before the split and one after it. The count is read after Finish, when the
        // recorded commands have run through the hook.
        EXPECT_EQ(g_begins, 2);
        std::array<u32, Target::Size * Target::Size> pixels{};
        std::memcpy(pixels.data(), readback.Mapped(), sizeof(pixels));
        // Row 1, column 1 is index 1 * 4 + 1 = 5, a corner of the cleared rectangle.
        EXPECT_EQ(pixels[1 * Target::Size + 1], c.inside);
        EXPECT_EQ(pixels[0], c.outside);
    }
}

} // namespace
} // namespace VulkanTest
