// The pipeline cache's lookups on lavapipe with validation: llvm-mc guest
// programs named by the registers of a command processor go through the
// translator, SPIR-V and the cache to real pipelines; a dispatch runs and its
// buffer is read back. Prepared draws take the fast path only while every
// stage still matches.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "builtin_draw.h"
#include "compute_index_dispatch.h"
#include "guest_shaders.h"
#include "lavapipe_device.h"
#include "pm4_builder.h"
#include "programs.h"
#include "scheduler_fixture.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {
namespace {

using VulkanTest::GuestShaders;
using VulkanTest::UseGameSerial;

// Drives the pipeline cache from hand-set guest registers and checks which pipeline a lookup
// gives, how much it compiled and whether a shortcut served it. The fixture places guest programs
// in memory, points the registers at them and owns the scheduler, the command processor and the
// cache; each test then changes registers, guest memory or a prepared draw and looks up again.
// Registers written directly after a lookup must be followed by NoteDirectRegisterWrite, since a
// draw over unchanged registers may reuse the last pipeline. Program code comes from an assembled
// listing by label, and an unknown label throws.
const std::vector<u32>& Code(const std::string& label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

// The counter is global to the process and keeps growing across tests, so callers take a start
// value and compare differences.
u32 Compiles() {
    return g_zov_compiles.load();
}

// Each test gets a fresh command processor and an empty cache, so pipelines found in one test
// cannot come from another.
class CacheLookupTest : public testing::Test {
protected:
    CacheLookupTest() {
        AmdGpu::Regs& regs = liverpool->regs;
        GuestShaders::Point(regs.vs_program, shaders.Add(Code("vertex_position"), 0x8001));
        GuestShaders::Point(regs.ps_program, shaders.Add(Code("pixel_mrt02"), 0x8002));
        regs.color_control.mode = 1;
        regs.primitive_type = 4; // triangle list
        // Three targets with distinct, non-zero addresses, matched by the mask 0xFFF below, which
        // holds four bits for each of them.
        for (u32 i = 0; i < 3; ++i) {
            regs.color_buffers[i].base_address = 0x1000 + i;
            regs.color_buffers[i].info.format = 10;
        }
        regs.color_target_mask = 0xFFF;
    }
    ~CacheLookupTest() override {
        // EXPECT is used because GoogleTest's fatal assertions return from the function and cannot
        // be used in a destructor.
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // A vertex stage that loads its input through a fetch subroutine, which
    // user data points at; returns the V# of its vertex table.
    AmdGpu::Buffer* FetchingVertexStage() {
        AmdGpu::Regs& regs = liverpool->regs;
        GuestShaders::Point(regs.vs_program, shaders.Add(Code("vertex_fetch"), 0x8004));
        const VAddr fetch = shaders.Add(Code("fetch_one"), 0x8005);
        // The 64-bit address of the subroutine is split over two user registers, low half first.
        regs.vs_program.user_data[4] = static_cast<u32>(fetch);
        regs.vs_program.user_data[5] = static_cast<u32>(fetch >> 32);
        // Six user registers, 0 to 5, so that the count takes in the fetch address just written to
        // 4 and 5.
        regs.vs_program.settings_hi = 6u << 1;
        return shaders.PlaceVertexTable(regs.vs_program);
    }

    // What a draw-preparation worker leaves for the current registers.
    void Prepare(VideoCore::PreparedDraw& prepared) {
        // The worker and its stage data die when this function returns, so whatever the prepared
        // draw points at has to be copied out first.
        PrepWorker worker;
        PipelineSelection wsel;
        wsel.regs = &liverpool->regs;
        wsel.worker = &worker;
        // A failure here leaves this helper but not the calling test, and the prepared draw then
        // stays unfilled.
        ASSERT_TRUE(cache->PrepareGraphicsPipeline(wsel));
        prepared.key = wsel.graphics_key;
        prepared.reg_checksum = liverpool->gfx_reg_checksum;
        prepared.num_stages = static_cast<u32>(worker.stages.size());
        for (u32 i = 0; i < prepared.num_stages; ++i) {
            const PrepWorker::Stage& stage = worker.stages[i];
            // The copies live in the fixture and are shared by all prepared draws of a test: the
            // next call overwrites them, so a prepared draw has to be used before another one is
            // made.
            flats[i] = *stage.flat;
            prepared.stages[i] = {stage.program, stage.hash, stage.hw_stage, stage.pgm_base,
                                  flats[i].data(), static_cast<u32>(flats[i].size())};
        }
        // Marks the draw as ready; the "not prepared" case below sets another value and must be
        // turned down.
        prepared.state = 1;
    }

    // Members are built in this order and destroyed in reverse. UseGameSerial therefore runs
    // before the cache exists, and the cache goes before the command processor and the scheduler
    // it was given.
    const bool serial = UseGameSerial();
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Scheduler scheduler{instance};
    std::unique_ptr<AmdGpu::Liverpool> liverpool = std::make_unique<AmdGpu::Liverpool>();
    std::unique_ptr<PipelineCache> cache =
        std::make_unique<PipelineCache>(instance, scheduler, liverpool.get(), 16);
    GuestShaders shaders;
    // One slot for each stage index that Prepare fills, so a prepared draw may have six stages at
    // most.
    std::array<std::vector<u32>, 6> flats;
};

TEST_F(CacheLookupTest, SameRegistersGiveTheSamePipelineWithoutCompiling) {
    const u32 start = Compiles();
    const GraphicsPipeline* first = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(first, nullptr);
    // Two modules and the pipeline.
    EXPECT_EQ(Compiles(), start + 3);
    EXPECT_EQ(cache->UsedPrepared(), nullptr);
    // Standard error is captured around the repeated lookup because a hit must also log nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), first);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Compiles(), start + 3);
}

// A draw over unchanged registers reuses the last pipeline; a V# rewritten
// in place behind the vertex table pointer (no register write) still selects
// the vertex stage's other permutation.
TEST_F(CacheLookupTest, DrawsSeeVertexSharpsRewrittenInPlace) {
    AmdGpu::Buffer* sharp = FetchingVertexStage();

    const GraphicsPipeline* as_float = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(as_float, nullptr);
    // Taken after the first lookup, so the check below covers the repeat alone.
    const u32 start = Compiles();
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), as_float);
    EXPECT_EQ(Compiles(), start);

    sharp->num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    const GraphicsPipeline* as_uint = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(as_uint, nullptr);
    EXPECT_NE(as_uint, as_float);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), as_uint);
    sharp->num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    // Going back to the first format gives the very first pipeline again: the second permutation
    // was added beside it and did not replace it.
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), as_float);
}

// Each change of what a draw's key is made of, between two draws, gives the
// key a fresh refresh gives; an unchanged draw reuses the last pipeline.
TEST_F(CacheLookupTest, TheLastDrawsPipelineFollowsEveryChangeOfItsKey) {
    using AmdGpu::TestSupport::SetRegs;
    AmdGpu::Regs& regs = liverpool->regs;
    const AmdGpu::Buffer* first_table = FetchingVertexStage();
    AmdGpu::Buffer as_uint = *first_table;
    as_uint.num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    // A second table whose V# differs from the first in number format alone. It is placed now, and
    // a later case points the user data at it.
    AmdGpu::Buffer* uint_table = shaders.Place(as_uint);
    // The address is noted before any case runs, so that a later one can overwrite the program
    // where it lies.
    const VAddr pixel = ProgramAddress(regs.ps_program.address_lo, regs.ps_program.address_hi);
    const auto mrt0 = reinterpret_cast<const u8*>(shaders.Add(Code("pixel_mrt0"), 0x8006));
    // SetShReg packets count registers from the start of the SH space, so the word's index in the
    // whole register array is reduced by that base. The reference passed in must point into that
    // array.
    const auto sh_offset = [&](const u32& word) {
        return static_cast<u32>(&word - regs.reg_array.data()) - AmdGpu::kShSpace.base;
    };

    struct Case {
        const char* name;
        std::function<void()> change;
        bool changes_key;
    };
    // The order matters, as each case starts from the state the previous one left. The in-place
    // rewrite, for one, edits the table that the case before it has just put into use. Whether a
    // key changes is judged against the previous case's pipeline, not the first one.
    const Case cases[] = {
        {"a register packet",
         [&] {
             // Goes through the packet handler, which is handed the register checksum, so this
             // case needs no separate note of the write.
             const std::vector<u32> packet = SetRegs(
                 AmdGpu::PM4ItOpcode::SetUconfigReg, 0x242,
                 {static_cast<u32>(AmdGpu::PrimitiveType::TriangleStrip)});
             AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
                 regs, reinterpret_cast<const AmdGpu::PM4Header*>(packet.data()),
                 liverpool->gfx_reg_checksum, nullptr);
         },
         true},
        {"user data pointing at another V# table",
         [&] {
             const auto table = reinterpret_cast<VAddr>(uint_table);
             // One packet writes user_data[2] and [3], the low and high halves of the table's
             // address.
             const std::vector<u32> packet =
                 SetRegs(AmdGpu::PM4ItOpcode::SetShReg, sh_offset(regs.vs_program.user_data[2]),
                         {static_cast<u32>(table), static_cast<u32>(table >> 32)});
             AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
                 regs, reinterpret_cast<const AmdGpu::PM4Header*>(packet.data()),
                 liverpool->gfx_reg_checksum, nullptr);
         },
         true},
        {"the V# behind the pointer rewritten in place",
         [&] { uint_table->num_format = static_cast<u32>(AmdGpu::NumberFormat::Float); },
         true},
        {"another program written over the pixel program",
         [&] {
             // Copies the code words and the BinaryInfo behind them over the old program. The
             // registers keep the same address, so the change can be noticed just by looking at
             // the memory they point to.
             std::memcpy(reinterpret_cast<void*>(pixel), mrt0,
                         Code("pixel_mrt0").size() * 4 + sizeof(AmdGpu::BinaryInfo));
         },
         true},
        {"a register written directly and noted",
         [&] {
             regs.color_control.rop3 = AmdGpu::ColorControl::LogicOp::Xor;
             // A plain store bypasses the packet handler, so the command processor has to be told
             // that the registers changed.
             liverpool->NoteDirectRegisterWrite();
         },
         true},
        {"dynamic state only",
         [&] {
             // The noted write makes the last draw's shortcut miss, yet the refreshed key comes
             // out equal and selects the same pipeline.
             regs.viewports[0].xscale = 2.0f;
             liverpool->NoteDirectRegisterWrite();
         },
         false},
    };
    const GraphicsPipeline* last = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(last, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the change, so that the two checks below can tell a full lookup (count
        // unchanged) from a reused one (count plus one).
        const u64 hits = cache->LastDrawHits();
        c.change();
        const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(cache->LastDrawHits(), hits);
        EXPECT_EQ(pipeline != last, c.changes_key);
        // A new selection carries nothing over from earlier draws, so its key serves as the
        // reference for the one the cache used.
        PipelineSelection fresh;
        fresh.regs = &regs;
        ASSERT_TRUE(cache->RefreshGraphicsKey(fresh));
        EXPECT_TRUE(pipeline->GetGraphicsKey() == fresh.graphics_key);
        // Nothing changed since: the memo serves the draw.
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), pipeline);
        EXPECT_EQ(cache->LastDrawHits(), hits + 1);
        last = pipeline;
    }
}

TEST_F(CacheLookupTest, FetchSubroutinesAreReadOnlyFromReadablePages) {
    // Mapped but without access, so a check that merely asked whether the address is mapped would
    // wrongly accept it.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const auto address = reinterpret_cast<VAddr>(page);
    EXPECT_FALSE(Shader::Gcn::IsGuestRangeReadable(address, 16));
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
    // The same address now gives the other answer, so a result remembered from the first query
    // would fail here.
    EXPECT_TRUE(Shader::Gcn::IsGuestRangeReadable(address, 16));
    munmap(page, 4096);
}

TEST_F(CacheLookupTest, PreparedDrawsFallBackOnEveryMismatch) {
    // This lookup builds the pipeline first, so the prepared key below names one that the cache
    // already holds.
    const GraphicsPipeline* direct = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(direct, nullptr);
    VideoCore::PreparedDraw good;
    Prepare(good);
    // The cases below spoil stages 0 and 1, so both must be there.
    ASSERT_EQ(good.num_stages, 2u);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, &good), direct);
    EXPECT_EQ(cache->UsedPrepared(), &good);

    struct Case {
        const char* name;
        void (*spoil)(VideoCore::PreparedDraw&);
    };
    // Each entry spoils a single field of an otherwise valid draw, so a check missing from the
    // fast path fails under its own name. Flipping the lowest bit gives a different value whatever
    // the field held.
    const Case cases[] = {
        {"not prepared", [](VideoCore::PreparedDraw& p) { p.state = 2; }},
        {"other checksum", [](VideoCore::PreparedDraw& p) { p.reg_checksum ^= 1; }},
        {"other shader hash", [](VideoCore::PreparedDraw& p) { p.stages[1].hash ^= 1; }},
        {"other code address", [](VideoCore::PreparedDraw& p) { p.stages[0].pgm_base += 256; }},
        {"other flat data", [](VideoCore::PreparedDraw& p) { --p.stages[0].flat_size; }},
        {"key not in the map", [](VideoCore::PreparedDraw& p) { p.key.logic_op ^= 1; }},
        {"stage above Local", [](VideoCore::PreparedDraw& p) {
             p.stages[0].hw_stage = Shader::HwStage::Compute;
         }},
    };
    const u32 start = Compiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::PreparedDraw spoiled;
        // Prepared anew for each case, so that spoiled fields do not add up and hide one another.
        Prepare(spoiled);
        c.spoil(spoiled);
        // A refused draw must still get the right pipeline by the ordinary lookup; the next check
        // shows that the prepared data was not what supplied it.
        EXPECT_EQ(cache->GetGraphicsPipeline({}, &spoiled), direct);
        EXPECT_EQ(cache->UsedPrepared(), nullptr);
    }
    // The ordinary lookups found existing modules and pipelines, so falling back costs no
    // compilation.
    EXPECT_EQ(Compiles(), start);

    // No stages and a matching checksum: the key alone.
    VideoCore::PreparedDraw bare;
    Prepare(bare);
    bare.num_stages = 0;
    EXPECT_EQ(cache->GetGraphicsPipeline({}, &bare), direct);
    EXPECT_EQ(cache->UsedPrepared(), &bare);

    // The pixel program gone: the slow path's answer is a direct lookup's.
    VideoCore::PreparedDraw stale;
    // Prepared while the pixel program is still set, then outdated by the register writes below.
    Prepare(stale);
    liverpool->regs.ps_program.address_lo = 0;
    liverpool->regs.ps_program.address_hi = 0;
    liverpool->NoteDirectRegisterWrite();
    const GraphicsPipeline* without_ps = cache->GetGraphicsPipeline({}, &stale);
    EXPECT_NE(without_ps, direct);
    EXPECT_EQ(cache->UsedPrepared(), nullptr);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), without_ps);
}

// A primitive type without a topology skips its draws with one warning per
// type, and the next draw of a known type goes on.
TEST_F(CacheLookupTest, PrimitiveTypesWithoutATopologyAreNotDrawn) {
    AmdGpu::Regs& regs = liverpool->regs;
    // Each type is looked up twice, so that a warning repeated for each draw would appear a second
    // time in the captured text.
    for (const u32 type : {18u, 7u, 31u, 36u}) {
        SCOPED_TRACE(type);
        regs.primitive_type = type;
        liverpool->NoteDirectRegisterWrite();
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string warning = fmt::format("Draws of primitive type {} are skipped", type);
        const size_t first = log.find(warning);
        EXPECT_NE(first, std::string::npos) << log;
        // Searches on from just behind the first match. If there was none, npos + 1 wraps to 0 and
        // the whole text is searched again, which again finds nothing.
        EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    }
    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::LineStrip);
    liverpool->NoteDirectRegisterWrite();
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
}

TEST_F(CacheLookupTest, TessellationIsNeverPreparedButDrawn) {
    PrepWorker worker;
    PipelineSelection wsel;
    wsel.regs = &liverpool->regs;
    wsel.worker = &worker;
    // Set before any lookup is made, so no direct-write note is needed. With this stage setup the
    // worker's path must report false, and no prepared draw comes of it.
    liverpool->regs.stage_enable = 0x45;
    EXPECT_FALSE(cache->PrepareGraphicsPipeline(wsel));
}

TEST_F(CacheLookupTest, ComputeDispatchWritesItsBuffer) {
    // Compute programs are read from a queue's own state, so the graphics registers set by the
    // fixture play no part here.
    AmdGpu::ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
    GuestShaders::Point(cs, shaders.Add(Code("compute_index"), 0x8003));
    VulkanTest::SetUpComputeIndex(cs);

    const u32 start = Compiles();
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    // One module and one pipeline, where the graphics case above needs two modules.
    EXPECT_EQ(Compiles(), start + 2);
    EXPECT_EQ(cache->GetComputePipeline(), pipeline);
    EXPECT_EQ(Compiles(), start + 2);

    const std::vector<u32> words = VulkanTest::DispatchComputeIndex(scheduler, *pipeline);
    for (u32 lane = 0; lane < VulkanTest::kIndexLanes; ++lane) {
        // Each lane writes its own value, so lanes that were skipped or swapped show up: lane 5
        // must hold 15 plus the constant.
        EXPECT_EQ(words[lane], 3 * lane + VulkanTest::kIndexConstant) << lane;
    }
}

// The built-in vertex shader's rect list covers the whole target (its third
// corner's triangle alone would cover half), every texel the pixel shader's
// parameter times its constants.
TEST_F(CacheLookupTest, BuiltinVertexShaderDrawsTheScaledParameter) {
    // Replaces the fixture's programs and narrows the target mask from 0xFFF to 0xF, so that just
    // the first of its three colour buffers is still written.
    VulkanTest::SetUpBuiltinDraw(liverpool->regs, shaders, Code("builtin_vs"),
                                 Code("pixel_scaled"));
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    VulkanTest::Target target;
    VulkanTest::DrawBuiltin(scheduler, *pipeline, target);
    // The expected texel is 51, 102, 204, 255, and each channel may be off by one step. An empty
    // string means that no texel differed by more.
    EXPECT_EQ(VulkanTest::TexelsOtherThan(target, VulkanTest::BuiltinDrawPixel()), "");
}

TEST(InterpolationOverrideTest, OnlyAFirstOneCounts) {
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    // The setting is judged by its first character: these three do not start with 1 and leave it
    // off, while "1x" below turns it on.
    for (const char* value : {"0", "true", "yes"}) {
        setenv("ZOV_MANUAL_INTERP", value, 1);
        EXPECT_FALSE(PipelineCache::MakeProfile(instance, 16).needs_manual_interpolation) << value;
    }
    setenv("ZOV_MANUAL_INTERP", "1x", 1);
    EXPECT_TRUE(PipelineCache::MakeProfile(instance, 16).needs_manual_interpolation);
    // Removed before the last check so that the driver rule decides alone, and so that the setting
    // does not reach tests that run later in the process.
    unsetenv("ZOV_MANUAL_INTERP");
    // lavapipe is no NVIDIA driver: the rule gives false.
    EXPECT_FALSE(PipelineCache::MakeProfile(instance, 16).needs_manual_interpolation);
}

} // namespace
} // namespace Vulkan
