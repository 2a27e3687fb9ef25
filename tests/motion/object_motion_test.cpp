// The object motion's own state on lavapipe: when it turns itself on, the
// parameter records it hands out per frame slot, the choice, clearing and
// reading of its motion targets, and its statistics line.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "child_test.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "zov_settings.h"
#include "zov_stats.h"

namespace {

using Vulkan::ObjectMotion;

class ObjectMotionTest : public testing::Test {
protected:
    void SetUp() override {
        UpscalerTest::ResetSettings();
    }
    void TearDown() override {
        motion.reset();
        parts.scheduler.Finish();
        EXPECT_EQ(UpscalerTest::ValidationMessages(), "");
        runtime_disabled_optimizations = 0;
        UpscalerTest::ResetSettings();
    }

    // Builds the object with the two settings; returns what it printed.
    std::string Build(bool object_motion = true, int upscaler = 4) {
        ZovSettings::Get().object_motion = object_motion;
        ZovSettings::Get().upscaler = upscaler;
        testing::internal::CaptureStdout();
        motion = std::make_unique<ObjectMotion>(parts.instance, parts.scheduler);
        return testing::internal::GetCapturedStdout();
    }

    void FrameStarts(int count) {
        for (int i = 0; i < count; ++i) {
            motion->OnFrameStart();
        }
    }

    static Vulkan::Motion::Draw Draw(u64 shader, u32 vertices = 3) {
        Vulkan::Motion::Draw draw{};
        draw.shader = shader;
        draw.index_count = vertices;
        draw.vertices = {0, vertices};
        return draw;
    }

    ObjectMotion::Record RecordAt(u32 index) const {
        ObjectMotion::Record record{};
        std::memcpy(&record, motion->params_mapped + std::size_t{index} * 8, sizeof(record));
        return record;
    }

    UpscalerTest::Parts parts;
    std::unique_ptr<ObjectMotion> motion;
};

TEST_F(ObjectMotionTest, TurnsOnOnlyWithTheSettingAndAnUpscaler) {
    struct Row {
        bool object_motion;
        int upscaler;
        const char* printed;
    };
    const Row rows[] = {
        {false, 4, "Object motion: off (enable in menu or ZOV_OBJECT_MOTION=1)\n"},
        {true, 0, "Object motion: off (enable in menu or ZOV_OBJECT_MOTION=1)\n"},
        {true, 4, "Object motion: on (4194304 vertices per frame)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.printed);
        EXPECT_EQ(Build(row.object_motion, row.upscaler), row.printed);
        EXPECT_EQ(motion->enabled, row.upscaler != 0 && row.object_motion);
        EXPECT_EQ(motion->PrepareDraw(Draw(1)), motion->enabled ? 1u : 0u);
        motion.reset();
    }
}

TEST_F(ObjectMotionTest, BuffersAndAddressSetAreUsable) {
    Build();
    ASSERT_TRUE(motion->enabled);
    EXPECT_EQ(RecordAt(0).store, 0u);
    // A pipeline layout as motion-vector pipelines have it: their own set, then the address set.
    const vk::Device device = parts.instance.GetDevice();
    const vk::UniqueDescriptorSetLayout own = device.createDescriptorSetLayoutUnique({}).value;
    const std::array layouts{*own, *motion->address_layout};
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({{}, layouts}).value;
    motion->BindAddresses(*layout);
    parts.scheduler.Finish();
}

TEST_F(ObjectMotionTest, RecordsComeFromTheFrameSlot) {
    Build();
    FrameStarts(5); // frame 5: slot 1, records 8193 to 16384
    EXPECT_EQ(motion->PrepareDraw(Draw(1)), 8193u);
    // A draw with no vertices gets neither store nor load and uses no record.
    EXPECT_EQ(motion->PrepareDraw(Draw(2, 0)), 0u);
    for (u32 i = 2; i < 8192; ++i) {
        ASSERT_EQ(motion->PrepareDraw(Draw(100 + i)), 8192u + i);
    }
    EXPECT_EQ(motion->PrepareDraw(Draw(50000)), 16384u);
    EXPECT_EQ(motion->PrepareDraw(Draw(50001)), 0u) << "the 8193rd draw";

    const ObjectMotion::Record first = RecordAt(8193);
    EXPECT_EQ(first.store, 1u + 4194304u) << "odd frames store in the upper half";
    EXPECT_EQ(first.load, 0u);
    EXPECT_EQ(first.vertices, 3u);
    EXPECT_EQ(first.flags, 1u);
    EXPECT_EQ(first.instances, 1u);

    // The same draw in the next frame loads what it stored.
    FrameStarts(1);
    EXPECT_EQ(motion->PrepareDraw(Draw(1)), 2u * 8192u + 1u);
    const ObjectMotion::Record next = RecordAt(2 * 8192 + 1);
    EXPECT_EQ(next.store, 1u);
    EXPECT_EQ(next.load, 1u + 4194304u);
    EXPECT_EQ(next.flags, 3u);

    // Mask bit 29: no draw gets a record.
    runtime_disabled_optimizations = u64{1} << 29;
    EXPECT_EQ(motion->PrepareDraw(Draw(7)), 0u);
}

TEST_F(ObjectMotionTest, TargetsAreClearedOncePerFrameAndReplacedByAge) {
    Build();
    bool valid = true;
    const vk::ImageView first_read = motion->PrepareRead(640, 360, valid);
    EXPECT_TRUE(first_read);
    EXPECT_FALSE(valid);
    EXPECT_EQ(motion->targets[0].width, 1u) << "a 1x1 target stands in";

    FrameStarts(1);
    Vulkan::RenderState state{};
    motion->Attach(state, 640, 360);
    EXPECT_EQ(state.num_color_attachments, 8);
    EXPECT_EQ(state.color_attachments[7].is_clear, 1u) << "first pass of the frame";
    Vulkan::RenderState again{};
    motion->Attach(again, 640, 360);
    EXPECT_EQ(again.color_attachments[7].is_clear, 0u) << "second pass, same size";
    EXPECT_EQ(again.color_attachments[7].image_view, state.color_attachments[7].image_view);

    motion->PrepareRead(640, 360, valid);
    EXPECT_TRUE(valid);
    FrameStarts(1);
    motion->PrepareRead(640, 360, valid);
    EXPECT_FALSE(valid) << "not written in this frame";

    // Slots: 1x1 (frame 0), 640x360 (read target), then two more sizes.
    FrameStarts(1);
    motion->Attach(state, 800, 600);
    FrameStarts(1);
    motion->Attach(state, 1024, 768);
    ASSERT_EQ(motion->read_target, &motion->targets[1]);
    // The fifth size replaces the oldest that is not the read target: the 1x1.
    FrameStarts(1);
    motion->Attach(state, 1280, 720);
    EXPECT_EQ(motion->targets[0].width, 1280u);
    EXPECT_EQ(motion->targets[1].width, 640u);
    // And then the oldest besides the read target.
    FrameStarts(1);
    motion->Attach(state, 320, 180);
    EXPECT_EQ(motion->targets[2].width, 320u);
    EXPECT_EQ(motion->targets[1].width, 640u);
    parts.scheduler.Finish();
}

// Run by the next test in a process with statistics on (read once at start-up).
TEST_F(ObjectMotionTest, DISABLED_StatisticsLineEvery600Frames) {
    ASSERT_TRUE(ZovStats::enabled);
    Build();
    FrameStarts(599);
    motion->PrepareDraw(Draw(1)); // no history yet
    testing::internal::CaptureStdout();
    FrameStarts(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "frame 599 ends: not a multiple";

    // Frame 600: a draw with history, one without vertices, an index range
    // scanned and then reused, a gate that finds no earlier constants.
    motion->PrepareDraw(Draw(1));
    motion->PrepareDraw(Draw(2, 0));
    const Vulkan::Motion::IndexRangeCache::Key key{0x1000, 6, 2, 0, false};
    for (int i = 0; i < 2; ++i) {
        motion->IndexRange(key, [] { return Vulkan::Motion::IndexRangeCache::Result{{0, 3}, 9}; });
    }
    motion->history.Moving({}, 5);
    testing::internal::CaptureStdout();
    FrameStarts(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Object motion: 3 draws, 2 stored, 1 with history, 1 unmatched, 0 capacity skips, "
              "1 invalid, 1 still (600 frames); last frame 3/4194304 vertices; index ranges 1 "
              "reused, 1 scanned (0 found changed), 1 cached\n");

    // The counters start again from zero: 600 frames without draws print nothing.
    testing::internal::CaptureStdout();
    FrameStarts(600);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(motion->index_ranges.stats.hits, 0u);
}

TEST(ObjectMotionStatistics, PrintedEvery600FramesWhenStatisticsAreOn) {
    const TestSupport::ProgramOutcome child = MotionTest::RunTestInChild(
        "ObjectMotionTest.DISABLED_StatisticsLineEvery600Frames", "ZOV_FRAME_STATS=1");
    EXPECT_TRUE(MotionTest::PassedOne(child)) << child.out << child.err;
}

} // namespace
