// Draw preparation's queue, scanner and workers over a filler that keeps the
// register it saw: many submissions, each changing a register before each
// of its draws, prepared by three workers that catch up through the
// scanner's deltas. Every slot must carry the command thread's checksum at
// its draw and the register value of that draw.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::TestSupport::Append;
using AmdGpu::TestSupport::Packet3;
using AmdGpu::TestSupport::SetRegs;
using Vulkan::DrawPreparation;
using namespace std::chrono_literals;

constexpr u32 kRegister = 0x100; // a context register no draw reads here
constexpr u32 kWord = 0xA000 + kRegister;

// The register's value at the draw, kept in the slot's vertex count.
class RegisterFiller final : public Vulkan::SlotFiller {
public:
    bool Fill(VideoCore::PreparedDraw& slot, u64 checksum, AmdGpu::Regs& regs,
              Vulkan::FlatArena&) override {
        slot.reg_checksum = checksum;
        slot.vertex.count = regs.reg_array[kWord];
        return true;
    }
};

TEST(DrawPreparationThreads, EverySlotHasTheStateOfItsDraw) {
    constexpr u64 kSubmissions = 60;
    DrawPreparation prep{[] { return std::make_unique<RegisterFiller>(); }, 3};
    std::vector<std::vector<u32>> commands(kSubmissions);
    std::vector<std::shared_ptr<DrawPreparation::Submission>> submissions;
    for (u64 seq = 0; seq < kSubmissions; ++seq) {
        for (u32 draw = 0; draw < 2; ++draw) {
            Append(commands[seq], SetRegs(PM4ItOpcode::SetContextReg, kRegister,
                                          {static_cast<u32>(seq * 10 + draw)}));
            Append(commands[seq], Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
        }
        submissions.push_back(prep.Build(commands[seq]));
    }
    // The submitting thread queues while the command thread decodes.
    std::thread submitting{[&] {
        for (u64 seq = 0; seq < kSubmissions; ++seq) {
            prep.Enqueue(seq, submissions[seq]);
        }
    }};
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 checksum = 0;
    u32 wrong = 0;
    u32 prepared = 0;
    for (u64 seq = 0; seq < kSubmissions; ++seq) {
        // Queued before the command thread gets to it, as a submission is.
        while (prep.Queued() == 0 || submissions[seq].use_count() == 1) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(prep.BeginSubmission(seq, *regs, checksum));
        Vulkan::ForEachType3Packet(commands[seq], [&](const u32* packet) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
                *regs, reinterpret_cast<const AmdGpu::PM4Header*>(packet), checksum, nullptr);
            if (!Vulkan::IsPreparedDrawPacket(*packet)) {
                return;
            }
            VideoCore::PreparedDraw* slot = prep.NextDraw();
            ASSERT_NE(slot, nullptr);
            // The current submission is always prepared: wait for its slot.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            u32 state = 0;
            while ((state = slot->state.load(std::memory_order_acquire)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ++prepared;
            wrong += state != 1 || slot->reg_checksum != checksum ||
                     slot->vertex.count != regs->reg_array[kWord];
        });
        prep.EndSubmission();
    }
    submitting.join();
    EXPECT_EQ(prepared, kSubmissions * 2);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(prep.Queued(), 0u);
}

} // namespace
