// Draw preparation: the worker count, the draw packets a submission gets
// slots for, the arena the slots' arrays live in, and the queue with its
// scanner and workers, at idle priority, over the rasterizer's pipeline
// cache (no stage has a program here: a plain draw is prepared with no
// stages, a tessellated one never is).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "pm4_builder.h"
#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_prep_slots.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::TestSupport::Append;
using AmdGpu::TestSupport::Packet3;
using AmdGpu::TestSupport::SetRegs;
using Vulkan::DrawPreparation;
using namespace std::chrono_literals;

TEST(DrawPreparationCount, WorkersFromTheVariableOrTheProcessors) {
    struct Row {
        const char* variable;
        u32 processors;
        u32 workers;
    };
    const Row rows[] = {
        {nullptr, 1, 1}, {nullptr, 2, 1},  {nullptr, 6, 3}, {nullptr, 32, 8}, {"40", 4, 16},
        {"0", 32, 0},    {"abc", 32, 0},   {"3x", 1, 3},    {"", 8, 0},       {"16", 1, 16},
        {"99999999999999999999999", 4, 16},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DrawPreparation::WorkerCount(row.variable, row.processors), row.workers)
            << (row.variable != nullptr ? row.variable : "unset") << " " << row.processors;
    }
}

TEST(DrawPreparationCount, SlotsForTheThreeDirectDrawPacketsOnly) {
    const std::vector<u32> auto_draw = Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2});
    const std::vector<u32> index2 = Packet3(PM4ItOpcode::DrawIndex2, {3, 0, 0, 3, 0});
    const std::vector<u32> offset2 = Packet3(PM4ItOpcode::DrawIndexOffset2, {3, 0, 3, 0});
    const std::vector<u32> indirect = Packet3(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0});
    const std::vector<u32> nop = Packet3(PM4ItOpcode::Nop, {0, 0});
    std::vector<u32> all;
    for (const auto* packet : {&auto_draw, &index2, &offset2, &indirect, &nop}) {
        Append(all, *packet);
    }
    EXPECT_EQ(DrawPreparation::CountDraws(all), 3u);

    // Type-2 filler between packets is skipped.
    std::vector<u32> filler{0x80000000u};
    Append(filler, auto_draw);
    filler.push_back(0x80000000u);
    Append(filler, auto_draw);
    EXPECT_EQ(DrawPreparation::CountDraws(filler), 2u);

    // A truncated last packet counts nothing, nor does anything after a
    // type-0 header.
    std::vector<u32> truncated = auto_draw;
    Append(truncated, auto_draw);
    truncated.pop_back();
    EXPECT_EQ(DrawPreparation::CountDraws(truncated), 1u);
    std::vector<u32> stopped = auto_draw;
    stopped.push_back(0x00001234u);
    Append(stopped, auto_draw);
    EXPECT_EQ(DrawPreparation::CountDraws(stopped), 1u);
    EXPECT_EQ(DrawPreparation::CountDraws({}), 0u);
}

TEST(DrawPreparationArena, EightByteAlignedArraysInChunksThatStay) {
    Vulkan::FlatArena arena;
    const u8 bytes[3] = {1, 2, 3};
    const u8* first = arena.AppendArray(bytes, 3);
    const u64 value = 0x1122334455667788ULL;
    const u64* second = arena.AppendArray(&value, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const u8*>(second) - first, 8);
    EXPECT_EQ(*second, value);
    EXPECT_EQ(first[2], 3);

    // What no longer fits the chunk starts the next; a larger array gets a
    // chunk of its own size.
    std::vector<u32> fill(Vulkan::FlatArena::kChunkWords - 4, 7);
    const u32* rest = arena.AppendArray(fill.data(), fill.size());
    EXPECT_EQ(rest - reinterpret_cast<const u32*>(first), 4);
    const u32* next = arena.AppendArray(fill.data(), 1);
    std::vector<u32> large(Vulkan::FlatArena::kChunkWords * 2 + 1, 9);
    const u32* big = arena.AppendArray(large.data(), large.size());
    auto chunks = arena.TakeChunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].get(), next);
    EXPECT_EQ(chunks[2].get(), big);
    EXPECT_EQ(big[large.size() - 1], 9u);
    EXPECT_EQ(*second, value);
}

class DrawPreparationQueue : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    ~DrawPreparationQueue() override {
        runtime_disabled_optimizations.store(0);
    }

    DrawPreparation::MakeFiller Filler() {
        return [this] { return Vulkan::MakePipelineSlotFiller(rasterizer.GetPipelineCache()); };
    }

    // Waits until the worker has been at the slot.
    static u32 WaitForSlot(const VideoCore::PreparedDraw& slot) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        u32 state = 0;
        while ((state = slot.state.load(std::memory_order_acquire)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return state;
    }

    static std::vector<u32> TwoDraws(u32 stage_enable) {
        std::vector<u32> dcb;
        Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, 0x2D5, {stage_enable}));
        Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
        Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {6, 2}));
        return dcb;
    }

    AmdGpu::Regs regs{};
};

// The scheduling policy every thread of this process named `name` runs
// under: SCHED_IDLE when all do, -1 when one does not or none exists.
int PolicyOfThreads(const std::string& name) {
    int policy = -1;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{entry.path() / "comm"};
        std::string text;
        std::getline(comm, text);
        if (text != name) {
            continue;
        }
        const int own = sched_getscheduler(std::stoi(entry.path().filename().string()));
        if (own != SCHED_IDLE) {
            return -1;
        }
        policy = own;
    }
    return policy;
}

TEST_F(DrawPreparationQueue, ScannerAndWorkersRunAtIdlePriority) {
    DrawPreparation prep{Filler(), 1};
    // The threads set their policy as they start.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((PolicyOfThreads("zov:DrawScan") != SCHED_IDLE ||
            PolicyOfThreads("zov:DrawPrep0") != SCHED_IDLE) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(PolicyOfThreads("zov:DrawScan"), SCHED_IDLE);
    EXPECT_EQ(PolicyOfThreads("zov:DrawPrep0"), SCHED_IDLE);
}

TEST_F(DrawPreparationQueue, WithoutWorkersNothingIsBuiltOrHandedOut) {
    DrawPreparation prep{Filler(), 0};
    EXPECT_EQ(prep.Build(TwoDraws(0)), nullptr);
    EXPECT_FALSE(prep.BeginSubmission(0, regs, 0));
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

TEST_F(DrawPreparationQueue, SlotsInDrawOrderThenRetired) {
    DrawPreparation prep{Filler(), 2};
    for (const u32 stage_enable : {0u, 1u << 2}) { // plain, then with tessellation
        SCOPED_TRACE(stage_enable);
        const u64 seq = stage_enable != 0 ? 1 : 0;
        auto submission = prep.Build(TwoDraws(stage_enable));
        ASSERT_NE(submission, nullptr);
        ASSERT_EQ(submission->num_draws, 2u);
        prep.Enqueue(seq, submission);
        ASSERT_TRUE(prep.BeginSubmission(seq, regs, 0));
        VideoCore::PreparedDraw* first = prep.NextDraw();
        VideoCore::PreparedDraw* second = prep.NextDraw();
        EXPECT_EQ(first, &submission->draws[0]);
        EXPECT_EQ(second, &submission->draws[1]);
        EXPECT_EQ(prep.NextDraw(), nullptr);
        const u32 expected = stage_enable != 0 ? 2 : 1;
        EXPECT_EQ(WaitForSlot(*first), expected);
        EXPECT_EQ(WaitForSlot(*second), expected);
        if (expected == 1) {
            EXPECT_EQ(first->num_stages, 0u);
            // Each draw's own checksum: the second draw's count changed it.
            EXPECT_NE(first->reg_checksum, 0u);
            EXPECT_NE(second->reg_checksum, first->reg_checksum);
        }
        EXPECT_TRUE(submission->scanned.load());
        prep.EndSubmission();
        EXPECT_TRUE(submission->gpu_done.load());
        EXPECT_EQ(prep.Queued(), 0u);
    }

    // Switched off: the slots still advance, none is handed out.
    runtime_disabled_optimizations.store(ZovToggle::DrawPreparation);
    auto submission = prep.Build(TwoDraws(0));
    prep.Enqueue(2, submission);
    ASSERT_TRUE(prep.BeginSubmission(2, regs, 0));
    EXPECT_EQ(prep.NextDraw(), nullptr);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    runtime_disabled_optimizations.store(0);
    EXPECT_EQ(prep.NextDraw(), nullptr); // both used up
    prep.EndSubmission();
}

// A retired submission nothing else holds lends its slot array to the next
// one, every slot as new; one still held elsewhere keeps its array.
TEST_F(DrawPreparationQueue, RetiredSlotsServeTheNextSubmissionAsNew) {
    DrawPreparation prep{Filler(), 1};
    // Until the worker has let go of it: this test, the queue, the command thread.
    const auto released = [](const std::shared_ptr<DrawPreparation::Submission>& submission) {
        for (int i = 0; i < 10000 && submission.use_count() > 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return submission.use_count() == 3;
    };
    auto first = prep.Build(TwoDraws(0));
    const VideoCore::PreparedDraw* slots = first->draws.get();
    prep.Enqueue(0, first);
    ASSERT_TRUE(prep.BeginSubmission(0, regs, 0));
    VideoCore::PreparedDraw* slot = prep.NextDraw();
    ASSERT_EQ(WaitForSlot(*slot), 1u);
    EXPECT_NE(slot->reg_checksum, 0u);
    ASSERT_TRUE(released(first));
    first.reset();
    prep.EndSubmission();
    EXPECT_EQ(prep.Queued(), 0u);

    auto second = prep.Build(TwoDraws(0));
    ASSERT_EQ(second->draws.get(), slots);
    EXPECT_EQ(second->capacity, 2u);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(second->draws[i].state.load(), 0u);
        EXPECT_EQ(second->draws[i].reg_checksum, 0u);
    }
    prep.Enqueue(1, second);
    ASSERT_TRUE(prep.BeginSubmission(1, regs, 0));
    ASSERT_EQ(WaitForSlot(*prep.NextDraw()), 1u);
    ASSERT_TRUE(released(second));
    prep.EndSubmission();
    EXPECT_EQ(prep.Queued(), 0u);
    EXPECT_NE(prep.Build(TwoDraws(0))->draws.get(), slots);
}

// A submission the command thread does not begin gets no slot handed out;
// one it has passed is not prepared.
TEST_F(DrawPreparationQueue, MoreThanSixtyFourBehindWithAnUnscannedFrontRebases) {
    DrawPreparation prep{Filler(), 1};
    // The baseline at 0, which is never queued: the scanner waits for it,
    // so everything queued after it stays unscanned.
    ASSERT_TRUE(prep.BeginSubmission(0, regs, 0));
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
    std::vector<std::shared_ptr<DrawPreparation::Submission>> queued;
    for (u64 seq = 1; seq <= 66; ++seq) {
        queued.push_back(prep.Build(TwoDraws(0)));
        prep.Enqueue(seq, queued.back());
    }
    ASSERT_TRUE(prep.BeginSubmission(64, regs, 0)); // not beyond 64
    EXPECT_EQ(prep.Rebases(), 0u);
    EXPECT_EQ(prep.NextDraw(), &queued[63]->draws[0]);
    prep.EndSubmission();
    EXPECT_EQ(prep.Queued(), 66u);

    ASSERT_TRUE(prep.BeginSubmission(66, regs, 0));
    EXPECT_EQ(prep.Rebases(), 1u);
    EXPECT_EQ(prep.Queued(), 1u);
    VideoCore::PreparedDraw* slot = prep.NextDraw();
    ASSERT_EQ(slot, &queued[65]->draws[0]);
    // The scanner restarts from the command thread's registers.
    EXPECT_EQ(WaitForSlot(*slot), 1u);
    EXPECT_FALSE(queued[0]->scanned.load());
    prep.EndSubmission();
    EXPECT_EQ(prep.Queued(), 0u);
}

} // namespace
