/*
 * Feeds hand-built PM4 packet buffers to a Liverpool and checks what comes out: the calls recorded
 * by a fake rasterizer, the register state, the remembered target extents, the log or the exit
 * code. Decoding runs apart from the test thread, so a test submits through Decode, which waits
 * for idle, and reads results only afterwards. Decoder state such as registers and extents carries
 * over from one submission to the next, and some tests rely on that. A rasterizer local to a test
 * has to be detached, followed by an empty submission, before it goes out of scope.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "fake_guest_memory.h"
#include "fake_rasterizer.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_toggles.h"

// The optimisation mask the guest runtime owns; here for the tests to set.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace AmdGpu {
namespace {

using TestSupport::Append;
using TestSupport::Packet3;
using TestSupport::Packet3Header;
using TestSupport::SetRegs;
using namespace std::chrono_literals;

// Decodes one graphics submission and waits until the processor is idle.
void Decode(Liverpool& liverpool, const std::vector<u32>& dcb) {
    // The caller's buffer stays alive until the wait below is over, so the packets remain readable
    // for as long as they are being decoded.
    liverpool.SubmitGfx(dcb, {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!liverpool.IsGpuIdle()) {
        // A failed ASSERT returns from Decode only. The calling test carries on with its own
        // checks after the failure is recorded.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(100us);
    }
}

// The rasterizer calls that are not bookkeeping of the command thread.
std::vector<std::string> WorkCalls(const TestSupport::FakeRasterizer& rasterizer) {
    // Matching by prefix also keeps DrawIndirect, DispatchIndirect and both scope marker calls, in
    // the order they were made. Calls such as BeginPreparedSubmission are dropped, so a test that
    // needs them reads Calls() directly.
    std::vector<std::string> work;
    for (const std::string& call : rasterizer.Calls()) {
        if (call.starts_with("Draw") || call.starts_with("Dispatch") ||
            call.starts_with("Scope")) {
            work.push_back(call);
        }
    }
    return work;
}

// Gives each test a new Liverpool with a recording rasterizer attached, while host pointers serve
// as guest addresses.
class GraphicsDecoder : public testing::Test {
protected:
    void SetUp() override {
        liverpool = std::make_unique<Liverpool>();
        liverpool->AttachRasterizer(&rasterizer);
    }
    // The Liverpool was given a plain pointer to the rasterizer, so it is destroyed while the
    // rasterizer and the memory mapping still exist.
    void TearDown() override {
        liverpool.reset();
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool;
};

TEST_F(GraphicsDecoder, DrawsAndDispatchesReachTheRasterizer) {
    // The low and high words form the base 0x1200002000, which the indirect draws below report
    // back.
    const std::vector<u32> set_base = Packet3(PM4ItOpcode::SetBase, {1, 0x2000, 0x12});
    struct Row {
        std::vector<u32> packet;
        std::vector<std::string> calls;
    };
    // Offsets are printed in decimal, so 0x40 appears as 64. The registers 0x10005 and 0x10006
    // come out as 5 and 6 because only their low 16 bits count. In the count-multi rows, bit 30 of
    // the fourth word decides whether the count address 0x100003000 is passed or zero. Row order
    // matters at the end: the DispatchDirect with initiator 0 leaves that value in the queue, and
    // this is why the DispatchIndirect after it produces no call.
    const Row rows[] = {
        {Packet3(PM4ItOpcode::DrawIndex2, {100, 0x1000, 0, 36, 0}), {"Draw(true, 0)"}},
        {Packet3(PM4ItOpcode::DrawIndexOffset2, {100, 8, 36, 0}), {"Draw(true, 8)"}},
        {Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}), {"Draw(false, 0)"}},
        {Packet3(PM4ItOpcode::DrawIndirect, {0x40, 0x10005, 0x10006, 0}),
         {"DrawIndirect(false, 0x1200002000, 64, 16, 1, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirect, {0x40, 5, 6, 0}),
         {"DrawIndirect(true, 0x1200002000, 64, 20, 1, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndirectMulti, {0, 5, 6, 3, 32, 0}),
         {"DrawIndirect(false, 0x1200002000, 0, 32, 3, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectMulti, {0, 5, 6, 3, 32, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 32, 3, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectCountMulti,
                 {0, 5, 6, 1u << 30, 4, 0x3000, 0x1, 24, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 24, 4, 0x100003000, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectCountMulti, {0, 5, 6, 0, 4, 0x3000, 0x1, 24, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 24, 4, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, 1}), {"DispatchDirect"}},
        {Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, 0}), {}},
        {Packet3(PM4ItOpcode::DispatchIndirect, {0x20, 0}), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(PM4Header{row.packet[0]}.type3.Opcode()));
        // A new recorder for each row keeps the calls of earlier rows out of the comparison.
        TestSupport::FakeRasterizer fresh;
        liverpool->AttachRasterizer(&fresh);
        std::vector<u32> dcb = set_base;
        Append(dcb, row.packet);
        Decode(*liverpool, dcb);
        EXPECT_EQ(WorkCalls(fresh), row.calls);
        liverpool->AttachRasterizer(&rasterizer);
        Decode(*liverpool, {}); // the command thread lets go of `fresh`
    }
    // These values come from the last DispatchDirect row, {4, 2, 1, 0}: its dimensions and
    // initiator are stored even though it dispatches nothing.
    const ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
    EXPECT_EQ(cs.dim_x, 4u);
    EXPECT_EQ(cs.dim_y, 2u);
    EXPECT_EQ(cs.dispatch_initiator, 0u);
}

TEST_F(GraphicsDecoder, DispatchIndirectFollowsTheQueueInitiator) {
    std::vector<u32> dcb = Packet3(PM4ItOpcode::SetBase, {1, 0x2000, 0});
    // The last word, 1, is the initiator that stays in the queue and lets the indirect dispatch
    // through. With 0 there, as in the table of the previous test, the indirect dispatch would be
    // dropped.
    Append(dcb, Packet3(PM4ItOpcode::DispatchDirect, {1, 1, 1, 1}));
    Append(dcb, Packet3(PM4ItOpcode::DispatchIndirect, {0x20, 0}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(WorkCalls(rasterizer),
              (std::vector<std::string>{"DispatchDirect", "DispatchIndirect(0x2000, 32, 12)"}));
}

TEST_F(GraphicsDecoder, HostMarkerScopesAroundDraws) {
    rasterizer.host_markers = true;
    const std::vector<u32> dcb = Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2});
    Decode(*liverpool, dcb);
    const auto calls = WorkCalls(rasterizer);
    ASSERT_EQ(calls.size(), 3u);
    // The marker contains an address that can differ between runs, so only the text before and
    // after it is compared. The call between the two markers is the draw itself.
    EXPECT_TRUE(calls[0].starts_with("ScopeMarkerBegin(gfx:0x")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(":DrawIndexAuto, false)")) << calls[0];
    EXPECT_EQ(calls[2], "ScopeMarkerEnd(false)");
}

TEST_F(GraphicsDecoder, ComputeRegistersOfTheGraphicsQueue) {
    // The compute window starts at 0x200, so 0x204 is word 4 of the ComputeProgram record, where
    // start_x lies.
    std::vector<u32> dcb = SetRegs(PM4ItOpcode::SetShReg, 0x204, {7, 8, 9});
    // At the last word of the window only the first value fits the record.
    Append(dcb, SetRegs(PM4ItOpcode::SetShReg, 0x24F, {0x11, 0x22}));
    const u64 before = liverpool->gfx_reg_checksum;
    Decode(*liverpool, dcb);
    const ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
    EXPECT_EQ(cs.start_x, 7u);
    EXPECT_EQ(cs.start_y, 8u);
    EXPECT_EQ(cs.start_z, 9u);
    // 0x24F is word 79, the last of the 80 in the record. The value 0x22 would be word 80 and is
    // not stored in it.
    EXPECT_EQ(cs.user_data[15], 0x11u);
    // SH offsets start at 0x2C00 in the register array, so 0x204 would land at 0x2E04. Compute
    // writes go to the queue's record and leave that entry zero, yet they still change the
    // checksum.
    EXPECT_EQ(liverpool->regs.reg_array[0x2E04], 0u);
    EXPECT_NE(liverpool->gfx_reg_checksum, before);
}

// A stream of register packets of every kind, with those that need more
// than their application (target setups with their hints, the compute
// window, draws, other packets) and packets reaching past their space among
// them, then one packet cut off by the end of the buffer; with the compute
// registers and colour-target extents it leaves.
struct MixedRegisterStream {
    std::vector<u32> dcb;
    // Both arrays start at zero, which is also what the decoder must hold for words and targets
    // that the stream never touches.
    std::array<u32, sizeof(ComputeProgram) / 4> cs_words{};
    std::array<u32, Liverpool::NumColorBuffers> cb_extents{};

    // All randomness comes from the caller's engine, so the same seed builds the same stream.
    // Reordering or adding draws from it changes everything that follows.
    explicit MixedRegisterStream(std::mt19937& engine) {
        const auto rng = [&engine] { return static_cast<u32>(engine()); };
        const PM4ItOpcode set_opcodes[] = {PM4ItOpcode::SetConfigReg, PM4ItOpcode::SetShReg,
                                           PM4ItOpcode::SetContextReg,
                                           PM4ItOpcode::SetUconfigReg};
        // Sizes in registers, in the order of set_opcodes; the two arrays are indexed together by
        // kind. The SH space ends at 0x2C00 + 0xA400 = 0xD000 in the register array, and the
        // Uconfig space ends there too, at 0xC000 + 0x1000.
        const u32 space_sizes[] = {0xB000, 0xA400, 0x3000, 0x1000};
        // True for the start of a depth setup and for the registers of the eight colour targets,
        // 15 each, which is 0x318 to 0x38F.
        const auto is_target = [](u32 offset) {
            return offset == 0x010 || (offset >= 0x318 && offset < 0x318 + 8 * 15);
        };
        for (int packet = 0; packet < 3000; ++packet) {
            // Between 0 and 19 values, so register packets without any value occur as well.
            std::vector<u32> values(rng() % 20);
            for (u32& value : values) {
                value = rng();
            }
            switch (rng() % 10) {
            case 0:
                Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {rng() % 100, 2}));
                break;
            case 1:
                Append(dcb, Packet3(PM4ItOpcode::IndexType, {rng() % 2}));
                Append(dcb, Packet3(PM4ItOpcode::EventWrite, {31}));
                Append(dcb, {2u << 30}); // type-2 filler
                break;
            case 2: {
                const u32 target = rng() % 8;
                // A write of 11 values to the start of a colour target must be followed directly
                // by its extent hint, or decoding is fatal. Header and extent are therefore
                // appended at once, and a later setup of the same target replaces the expected
                // extent.
                Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, 0x318 + 15 * target,
                                    std::vector<u32>(11, rng())));
                cb_extents[target] = rng();
                Append(dcb, {kExtentHintHeader, cb_extents[target]});
                break;
            }
            case 3: {
                const u32 first = rng() % 0x40;
                Append(dcb, SetRegs(PM4ItOpcode::SetShReg, 0x200 + first, values));
                // Keeps only what fits the 80-word record. With first = 63 and 19 values, 17 are
                // copied and the last two are left out.
                std::copy_n(values.begin(), std::min<size_t>(values.size(), 80 - first),
                            cs_words.begin() + first);
                break;
            }
            default: {
                const u32 kind = rng() % 4;
                // Near the end of the space now and then, so that some reach
                // past it; clear of the compute window and the target setups.
                u32 offset =
                    rng() % 8 == 0 ? space_sizes[kind] - rng() % 24 : rng() % space_sizes[kind];
                // A random write to a target could demand a hint that is not there, and one to the
                // compute window would change the record without cs_words knowing. Adding 0x100
                // clears both: 0x38F becomes 0x48F, and 0x200 becomes 0x300.
                if ((set_opcodes[kind] == PM4ItOpcode::SetContextReg && is_target(offset)) ||
                    (set_opcodes[kind] == PM4ItOpcode::SetShReg && offset >= 0x200 &&
                     offset <= 0x250)) {
                    offset += 0x100;
                }
                Append(dcb, SetRegs(set_opcodes[kind], offset, values));
            }
            }
        }
        // Count 6 announces eight words including the header, but only four are present. The
        // decoder has to stop here without applying the partial packet.
        Append(dcb, {Packet3Header(PM4ItOpcode::SetContextReg, 6), 0x100, 1, 2});
    }
};

TEST_F(GraphicsDecoder, RegisterRunsMatchPacketByPacketApplication) {
    std::mt19937 rng{22};
    const MixedRegisterStream stream{rng};
    const std::vector<u32>& dcb = stream.dcb;
    Decode(*liverpool, dcb);

    // The reference: every whole packet through the public entry, in order.
    auto regs = std::make_unique<Regs>();
    // The dirty bits and the checksum start empty and build up over the whole stream, as they do
    // in a new Liverpool.
    RegDirty dirty;
    u64 checksum = 0;
    for (size_t at = 0; at < dcb.size();) {
        const auto* header = reinterpret_cast<const PM4Header*>(&dcb[at]);
        // A type-2 packet is a single word with no body. For type 3, NumWords includes the header,
        // so it is the full distance to the next packet.
        const u32 size = header->type == 2 ? 1 : header->type3.NumWords();
        if (size > dcb.size() - at) {
            break;
        }
        if (header->type == 3) {
            // Called for draws and other type-3 packets too, not just for register writes.
            Liverpool::ApplyGraphicsRegisterPacket(*regs, header, checksum, &dirty);
        }
        at += size;
    }
    EXPECT_EQ(liverpool->gfx_reg_checksum, checksum);
    EXPECT_TRUE(liverpool->regs.reg_array == regs->reg_array);
    EXPECT_EQ(liverpool->pipe_dirty.blocks.words, dirty.blocks.words);

    // What the decoder does beyond the application still happened.
    const auto* cs_words =
        reinterpret_cast<const u32*>(&liverpool->mapped_queues[0].cs_state);
    EXPECT_TRUE(std::equal(stream.cs_words.begin(), stream.cs_words.end(), cs_words));
    for (u32 target = 0; target < Liverpool::NumColorBuffers; ++target) {
        EXPECT_EQ(liverpool->last_cb_extent[target].raw, stream.cb_extents[target]) << target;
    }
    // All generated draws share one header word, so counting that word in the buffer gives the
    // number of draws without parsing it again.
    EXPECT_EQ(WorkCalls(rasterizer).size(),
              static_cast<size_t>(std::count(dcb.begin(), dcb.end(),
                                             Packet3Header(PM4ItOpcode::DrawIndexAuto, 1))));
}

TEST_F(GraphicsDecoder, OneWarningForRegisterPacketsPastTheirSpace) {
    std::vector<u32> dcb = SetRegs(PM4ItOpcode::SetUconfigReg, 0x10, {1, 2});
    // Remembered as an index, since a later Append may move the vector's storage. The address is
    // taken only when the buffer is complete.
    const size_t first_past = dcb.size();
    // Offset 0xFFF is the last register of the space: 3 is stored at 0xCFFF, while 4 and 5 lie
    // past the end. The next packet starts past its space altogether, but must not add a second
    // warning.
    Append(dcb, SetRegs(PM4ItOpcode::SetUconfigReg, 0xFFF, {3, 4, 5}));
    Append(dcb, SetRegs(PM4ItOpcode::SetConfigReg, 0xB000, {6}));

    // Capturing has to begin before the submission and end after Decode has seen the processor
    // idle, or the warning could be missed.
    testing::internal::CaptureStderr();
    Decode(*liverpool, dcb);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = fmt::format("Register packet at {} writes past its register space",
                                            fmt::ptr(&dcb[first_past]));
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // The first and last occurrence being the same position proves that the text was logged once.
    EXPECT_EQ(log.find("writes past"), log.rfind("writes past")) << log;
    EXPECT_EQ(liverpool->regs.reg_array[0xCFFF], 3u);
}

TEST_F(GraphicsDecoder, ExtentHints) {
    // Each target takes 15 registers, so target 3 starts at 0x345. The CMASK register is seven
    // further in, which puts that of target 5 at 0x36A.
    constexpr u32 kCb3Base = 0x318 + 3 * 15;
    constexpr u32 kCb5Cmask = 0x31F + 5 * 15;
    // The low half of the extent is the width, 0x100, and the high half is the height, 0x200.
    const std::vector<u32> hint = {kExtentHintHeader, 0x02000100};

    std::vector<u32> dcb = SetRegs(PM4ItOpcode::SetContextReg, kCb3Base, std::vector<u32>(13, 0));
    Append(dcb, hint);
    // Four values starting at CMASK also announce a hint, whereas three do not, as the second
    // submission shows.
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, kCb5Cmask, {0, 0, 0, 0}));
    Append(dcb, {kExtentHintHeader, 0x00400080});
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_cb_extent[3].width, 0x100u);
    EXPECT_EQ(liverpool->last_cb_extent[3].height, 0x200u);
    EXPECT_EQ(liverpool->last_cb_extent[5].raw, 0x00400080u);

    // Count 12: no hint expected, the extent cleared; a CMASK write of 3
    // leaves its target alone.
    dcb = SetRegs(PM4ItOpcode::SetContextReg, kCb3Base, std::vector<u32>(12, 0));
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, kCb5Cmask, {0, 0, 0}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_cb_extent[3].raw, 0u);
    EXPECT_EQ(liverpool->last_cb_extent[5].raw, 0x00400080u);

    // Depth: the hint is dword 22 of the packet run, its extent dword 23.
    dcb = SetRegs(PM4ItOpcode::SetContextReg, 0x010, std::vector<u32>(8, 0));
    // The first packet takes 10 words, header and offset included, and this one 12, so the hint
    // header lands at index 22.
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, 0x100, std::vector<u32>(10, 0)));
    Append(dcb, {kExtentHintHeader, 0x00300040});
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_db_extent.raw, 0x00300040u);
}

TEST_F(GraphicsDecoder, EmptyIndirectBufferAndNestedDraws) {
    std::vector<u32> inner = Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2});
    // The address is split into two words below. The decoder reads inner through it, so inner must
    // stay alive and unchanged until Decode returns.
    const auto address = reinterpret_cast<u64>(inner.data());
    // Address and size are both zero, so this buffer must be stepped over without reading
    // anything.
    std::vector<u32> dcb = Packet3(PM4ItOpcode::IndirectBuffer, {0, 0, 0});
    Append(dcb, Packet3(PM4ItOpcode::IndirectBuffer,
                        {static_cast<u32>(address), static_cast<u32>(address >> 32),
                         static_cast<u32>(inner.size())}));
    // This draw shows that decoding returns to the outer buffer after the nested one. Without it,
    // a decoder that stopped there would go unnoticed.
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(WorkCalls(rasterizer),
              (std::vector<std::string>{"Draw(false, 0)", "Draw(false, 0)"}));
}

TEST_F(GraphicsDecoder, PreparedDrawsAndTheirSwitch) {
    const VideoCore::PreparedDraw first{1};
    const VideoCore::PreparedDraw second{2};
    const VideoCore::PreparedDraw third{3};
    std::vector<u32> dcb = Packet3(PM4ItOpcode::DrawIndex2, {100, 0x1000, 0, 36, 0});
    Append(dcb, Packet3(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0})); // takes none
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexOffset2, {100, 8, 36, 0}));

    // Two prepared draws for three direct ones. They are handed out in stream order, the indirect
    // draw uses none, and the last direct draw goes out without one.
    rasterizer.prepared_draws = {&first, &second};
    Decode(*liverpool, dcb);
    auto work = WorkCalls(rasterizer);
    EXPECT_EQ(work, (std::vector<std::string>{"Draw(true, 0, prepared 1)",
                                              "DrawIndirect(false, 0x0, 0, 16, 1, 0x0, 0, 0)",
                                              "Draw(false, 0, prepared 2)", "Draw(true, 8)"}));
    // WorkCalls filters out the submission bookkeeping, so these checks need the complete list.
    const auto calls = rasterizer.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "BeginPreparedSubmission(0)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "EndPreparedSubmission"), calls.end());

    // Switched off: no prepared draw is passed, but they are still used up.
    TestSupport::FakeRasterizer switched;
    switched.prepared_draws = {&first, &second, &third};
    liverpool->AttachRasterizer(&switched);
    // The mask is global, so it is set before the submission and put back to zero once the
    // processor is idle. Otherwise later tests would run with the optimisation off.
    runtime_disabled_optimizations = ZovToggle::DrawPreparation;
    Decode(*liverpool, dcb);
    runtime_disabled_optimizations = 0;
    // All three direct draws advanced the position, although none of them received its prepared
    // draw.
    EXPECT_EQ(switched.next_prepared, 3u);
    EXPECT_EQ(WorkCalls(switched)[0], "Draw(true, 0)");
    // The local switched is destroyed before TearDown resets the Liverpool, so it must be detached
    // first.
    liverpool->AttachRasterizer(&rasterizer);
    Decode(*liverpool, {});
}

TEST(GraphicsDecoderWithoutRasterizer, PatchedFlipRaisesTheFlipAtOnce) {
    const TestSupport::ScopedAllHostMemory host_is_guest;
    // The handler is registered with a singleton that outlives this test, so its captured shared
    // pointer keeps the counter alive. The counter is atomic because the interrupt may be raised
    // on another thread.
    auto flips = std::make_shared<std::atomic<int>>(0);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GfxFlip, [flips](Platform::InterruptId) { ++*flips; }, flips.get());
    auto liverpool = std::make_unique<Liverpool>();
    // A Nop of count 0 carrying the flip value is no marker.
    std::vector<u32> dcb = Packet3(PM4ItOpcode::Nop, {0x68750776});
    Append(dcb, Packet3(PM4ItOpcode::Nop, {0x68750776, 0}));
    // With no rasterizer attached, a draw must pass through decoding harmlessly.
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Decode(*liverpool, dcb);
    // Of the two Nops, only the one with a second body word counts as a flip marker.
    EXPECT_EQ(*flips, 1);
}

TEST(GraphicsDecoderDeathTest, FatalPackets) {
    // This style runs each death test in a newly executed process instead of a plain fork, which
    // suits code that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything is built inside the lambda, so the memory mapping and the Liverpool exist only in
    // the process that is expected to exit.
    const auto decode = [](std::vector<u32> dcb) {
        const TestSupport::ScopedAllHostMemory host_is_guest;
        Liverpool liverpool;
        Decode(liverpool, dcb);
    };
    // The count field holds 3, which is reported as size 4, and the base 0x2C as 44.
    EXPECT_EXIT(decode({(0u << 30) | (3u << 16) | 0x2C}), testing::ExitedWithCode(23),
                "Unimplemented PM4 type 0, base reg: 44, size: 4");
    EXPECT_EXIT(decode({1u << 30}), testing::ExitedWithCode(23), "Wrong PM4 type 1");
    EXPECT_EXIT(decode(Packet3(static_cast<PM4ItOpcode>(0x14), {0})),
                testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0x14 with count 1");
    EXPECT_EXIT(decode(Packet3(PM4ItOpcode::SetBase, {0, 0, 0})), testing::ExitedWithCode(23),
                "Assertion Failed!");
    // 81 values are one more than the compute record holds, and this is fatal. A short write that
    // merely runs over the end, as at 0x24F above, is not.
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetShReg, 0x200, std::vector<u32>(81, 0))),
                testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetContextReg, 0x318, std::vector<u32>(11, 0))),
                testing::ExitedWithCode(23), "NOP hint is missing in CB setup sequence");
    // A hint cut off by the end of the buffer is missing.
    std::vector<u32> cut = SetRegs(PM4ItOpcode::SetContextReg, 0x318, std::vector<u32>(11, 0));
    // The header is the last word, with no room for the extent that belongs to it.
    cut.push_back(kExtentHintHeader);
    EXPECT_EXIT(decode(cut), testing::ExitedWithCode(23),
                "NOP hint is missing in CB setup sequence");
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetContextReg, 0x010, std::vector<u32>(8, 0))),
                testing::ExitedWithCode(23), "NOP hint is missing in DB setup sequence");
    // A draw packet too short for its fields.
    EXPECT_EXIT(decode(Packet3(PM4ItOpcode::DrawIndirectMulti, {0})), testing::ExitedWithCode(23),
                "shorter than its");
}

} // namespace
} // namespace AmdGpu
