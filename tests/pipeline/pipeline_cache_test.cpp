// The pipeline cache's programs on lavapipe: permutations compiled on the
// processing thread only when the state is new, the workers' lookups, the
// stage that cannot be translated, module names, dumps and log lines.
//
// The dump test runs twice: as discovered (ZOV_DUMP_SHADERS unset) and once
// more with ZOV_DUMP_SHADERS=1, ZOV_GPU_LOG=info and ZOV_EARLY_Z=0.

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "guest_shaders.h"
#include "lavapipe_device.h"
#include "programs.h"
#include "spirv_tools.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

using Shader::HwStage;
using Shader::SwStage;

const std::vector<u32>& Code(const std::string& label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

// Each test gets its own cache, so hashes and permutation indices start afresh. The device
// instance is shared by the whole process.
class PipelineCacheTest : public testing::Test {
protected:
    PipelineCacheTest() {
        sel.regs = regs.get();
    }
    // The body runs before the members are destroyed, so the check covers what the test did and
    // not the teardown of the cache and scheduler.
    ~PipelineCacheTest() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Looks a program up through the same selection the test has set up, so changes to regs or
    // sel.worker between calls act as state changes. Every hardware stage but Fragment takes the
    // vertex program's user data.
    ProgramResult Get(u64 hash, const std::string& label, HwStage hw = HwStage::Vertex,
                      SwStage sw = SwStage::Vertex) {
        const AmdGpu::ShaderProgram& program =
            hw == HwStage::Fragment ? regs->ps_program : regs->vs_program;
        const Shader::ShaderParams params{
            .user_data = program.user_data, .code = Code(label), .hash = hash};
        // GetProgram takes the counters by reference. Zeroing them starts each lookup from the
        // same binding numbers, so only what the test changed can tell two lookups apart.
        bindings = {};
        return cache.GetProgram(sel, hw, sw, params, bindings);
    }

    // The counter is global to the process and carries over between tests, so tests compare it
    // with a value read at their start.
    static u32 Compiles() {
        return g_zov_compiles.load();
    }

    // Members are initialised in the order of declaration. This one stands first so that
    // UseGameSerial() has run before the scheduler and the cache are built.
    const bool serial = VulkanTest::UseGameSerial();
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Scheduler scheduler{instance};
    PipelineCache cache{instance, scheduler, nullptr, 16};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    PipelineSelection sel;
    Shader::Backend::Bindings bindings;
};

TEST_F(PipelineCacheTest, PermutationsAreCompiledOncePerState) {
    constexpr u64 Hash = 0x1234;
    const u32 start = Compiles();
    const ProgramResult first = Get(Hash, "vertex_position");
    ASSERT_NE(first.module, VK_NULL_HANDLE);
    ASSERT_NE(first.info, nullptr);
    // The second operand is the permutation's index in the program's list, here 0 for the first
    // one compiled.
    EXPECT_EQ(first.perm_hash, Common::HashCombine(Hash, 0));
    EXPECT_EQ(first.info->pgm_hash, Hash);
    // The Info reads the register file's words, where they stay.
    EXPECT_EQ(first.info->user_data.data(), regs->vs_program.user_data.data());
    EXPECT_EQ(Compiles(), start + 1);

    // Nine instance step rates: nine permutations (the list grows past its
    // eight inline entries), each Info the program's first.
    std::vector<VkShaderModule> modules{first.module};
    for (u32 rate = 1; rate < 9; ++rate) {
        regs->vgt_instance_step_rate_0 = rate;
        const ProgramResult result = Get(Hash, "vertex_position");
        // The rates arrive in ascending order, so each rate equals the index of its permutation:
        // rate 0 took index 0 above, rate 1 takes 1, and so on to 8. Another order would break
        // this expectation and the modules[rate] lookups below.
        EXPECT_EQ(result.perm_hash, Common::HashCombine(Hash, rate));
        EXPECT_EQ(result.info, first.info);
        modules.push_back(result.module);
    }
    EXPECT_EQ(Compiles(), start + 9);
    // The set drops duplicates, so a size of 9 shows that no two states share a module.
    EXPECT_EQ(std::set<VkShaderModule>(modules.begin(), modules.end()).size(), 9u);

    // Alternating states find their permutations without compiling.
    for (const u32 rate : {0u, 8u, 3u, 3u, 0u}) {
        // The sequence visits both ends of the list, one entry between them, and the same state
        // twice in a row.
        regs->vgt_instance_step_rate_0 = rate;
        const ProgramResult result = Get(Hash, "vertex_position");
        EXPECT_EQ(result.module, modules[rate]);
        EXPECT_EQ(result.perm_hash, Common::HashCombine(Hash, rate));
    }
    EXPECT_EQ(Compiles(), start + 9);
    // Every compilation keeps the replacement folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch"));
}

TEST_F(PipelineCacheTest, WorkersNeverCompile) {
    constexpr u64 Hash = 0x5678;
    PrepWorker worker;
    // A non-null worker turns the same call into a worker lookup, which reports a miss through the
    // worker's failed flag.
    sel.worker = &worker;
    const u32 start = Compiles();
    EXPECT_EQ(Get(Hash, "vertex_position").module, VK_NULL_HANDLE);
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(Compiles(), start);

    // Without a worker the call takes the processing thread's path, which compiles the program and
    // leaves it for later lookups.
    sel.worker = nullptr;
    const ProgramResult compiled = Get(Hash, "vertex_position");
    // The first worker's flag is already set, so a new one is needed to show that this lookup
    // succeeds.
    PrepWorker ready;
    sel.worker = &ready;
    const ProgramResult found = Get(Hash, "vertex_position");
    EXPECT_FALSE(ready.failed);
    EXPECT_EQ(found.module, compiled.module);
    EXPECT_EQ(found.perm_hash, compiled.perm_hash);
    // A worker gets an Info of its own and not the one the processing thread holds.
    EXPECT_NE(found.info, compiled.info);
    // A state the processing thread has not seen fails on the worker.
    regs->vgt_instance_step_rate_0 = 5;
    EXPECT_EQ(Get(Hash, "vertex_position").module, VK_NULL_HANDLE);
    EXPECT_TRUE(ready.failed);
    // Of the four lookups only the one without a worker compiled.
    EXPECT_EQ(Compiles(), start + 1);
}

TEST_F(PipelineCacheTest, AStageWithTooManyResourcesFailsWithOneError) {
    // s[0:1] hold the address of the table of 41 buffer descriptors.
    std::array<u32, 41 * 4> table{};
    const auto address = reinterpret_cast<u64>(table.data());
    regs->vs_program.settings_hi = 2u << 1;
    // The 64-bit address is split over two registers, low half first. The table is a local, so it
    // stays readable for both lookups below.
    regs->vs_program.user_data[0] = static_cast<u32>(address);
    regs->vs_program.user_data[1] = static_cast<u32>(address >> 32);
    // One capture spans both lookups, so an error repeated by the second would show up in the same
    // log.
    testing::internal::CaptureStderr();
    const ProgramResult first = Get(0xBAD, "many_buffers");
    const ProgramResult second = Get(0xBAD, "many_buffers");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.module, VK_NULL_HANDLE);
    EXPECT_EQ(first.info, nullptr);
    EXPECT_EQ(second.module, VK_NULL_HANDLE);
    const std::string line = "Shader vs 0xbad needs more resources than a stage holds";
    const size_t at = log.find(line);
    // The assertion also guards the next search: from npos, at + 1 would wrap to 0 and find the
    // first line again.
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    // The thread carries on with other shaders.
    EXPECT_NE(Get(0x600D, "vertex_position").module, VK_NULL_HANDLE);
}

TEST(ShaderNameTest, StageHashAndPermutation) {
    const std::pair<HwStage, const char*> stages[] = {
        {HwStage::Fragment, "fs"}, {HwStage::Vertex, "vs"}, {HwStage::Geometry, "gs"},
        {HwStage::Export, "es"},   {HwStage::Hull, "hs"},   {HwStage::Local, "ls"},
        {HwStage::Compute, "cs"}};
    for (const auto& [stage, name] : stages) {
        EXPECT_EQ(PipelineCache::GetShaderName(stage, 0x1234, 2),
                  std::string(name) + "_0x0000000000001234_2");
    }
    // Without a permutation argument the name ends after the hash, which is padded to 16 hex
    // digits in either form.
    EXPECT_EQ(PipelineCache::GetShaderName(HwStage::Vertex, 0xFEDCBA9876543210),
              "vs_0xfedcba9876543210");
}

std::string LastCompileLine(const std::string& log) {
    const size_t at = log.rfind("Compiling ");
    // If the last line has no newline, find returns npos and the length becomes huge; substr then
    // stops at the end of the log.
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

TEST_F(PipelineCacheTest, DumpsAndLogLines) {
    const auto dumps = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    const auto code = Code("vertex_position");
    // A missing file reads as an empty vector, and bytes after the last whole word are dropped: 10
    // bytes give 2 words.
    const auto read = [&](const std::string& name) {
        std::ifstream file{dumps / name, std::ios::binary};
        const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    };
    testing::internal::CaptureStderr();
    Get(0x1234ABCD, "vertex_position");
    // The new rate makes a second state of the same hash, so the next lookup compiles permutation
    // 1.
    regs->vgt_instance_step_rate_1 = 7;
    const std::string log_first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    Get(0x1234ABCD, "vertex_position");
    const std::string log_second = testing::internal::GetCapturedStderr();

    // The fragment stage's early depth follows ZOV_EARLY_Z.
    regs->depth_shader_control = 1u << 12;
    const auto& fragment = cache.BuildRuntimeInfo(sel, HwStage::Fragment, SwStage::Fragment);
    const char* early_z = std::getenv("ZOV_EARLY_Z");
    // Early depth stays on when the variable is unset; only a value starting with '0' turns it
    // off.
    EXPECT_EQ(fragment.hw.fs.depth_before_shader, early_z == nullptr || early_z[0] != '0');

    // A geometry stage takes the vertex program's copy shader, found by its
    // binary info behind the code, and dumps it.
    // Guest memory comes in pages.
    struct alignas(4096) CopyShader {
        std::array<u32, 2> code{0xBF810000, 0xBF810000}; // s_endpgm
        AmdGpu::BinaryInfo binary{};
    };
    // The type's alignment makes the allocation start on a page and rounds its size up to whole
    // pages.
    const auto page = std::make_unique<CopyShader>();
    CopyShader& copy = *page;
    copy.binary.signature = AmdGpu::BinaryInfo::kSignature;
    // The length is in bytes: 8 here, which comes back as the 2 dwords of vs_copy below.
    copy.binary.length = sizeof(copy.code);
    copy.binary.shader_hash = 0xC0FFEE;
    const AmdGpu::GuestMemory::ScopedHostRange guest{&copy, sizeof(copy)};
    const auto copy_address = reinterpret_cast<u64>(&copy);
    // The registers hold the address without its low 8 bits, which are zero on a page boundary.
    // For 0x7F1234567000 the low register gets 0x12345670 and the high one 0x7F.
    regs->vs_program.address_lo = static_cast<u32>(copy_address >> 8);
    regs->vs_program.address_hi = static_cast<u32>(copy_address >> 40);
    const auto& geometry = cache.BuildRuntimeInfo(sel, HwStage::Geometry, SwStage::Geometry);
    EXPECT_EQ(geometry.hw.gs.vs_copy.data(), copy.code.data());
    EXPECT_EQ(geometry.hw.gs.vs_copy.size(), 2u);
    EXPECT_EQ(geometry.hw.gs.vs_copy_hash, 0xC0FFEEu);

    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        EXPECT_FALSE(std::filesystem::exists(dumps));
        return;
    }
    // The dump is named after the copy shader's own hash, not after the hash of a geometry
    // program.
    EXPECT_EQ(read("vs_0x0000000000c0ffee_0.copy.bin"),
              std::vector<u32>(copy.code.begin(), copy.code.end()));
    EXPECT_EQ(LastCompileLine(log_first), "Compiling vs shader 0x1234abcd ");
    EXPECT_EQ(LastCompileLine(log_second), "Compiling vs shader 0x1234abcd (permutation)");
    EXPECT_EQ(read("vs_0x000000001234abcd_0.bin"), code);
    EXPECT_EQ(read("vs_0x000000001234abcd_1.bin"), code);
    for (const char* name : {"vs_0x000000001234abcd_0.spv", "vs_0x000000001234abcd_1.spv"}) {
        const std::vector<u32> spirv = read(name);
        // This catches a missing dump as well, because read returns nothing for it.
        ASSERT_FALSE(spirv.empty()) << name;
        const SiritTest::ToolResult result = SiritTest::Validate(spirv, "vulkan1.3");
        EXPECT_EQ(result.status, 0) << name << ": " << result.output;
    }
    // Compiling again overwrites.
    std::ofstream{dumps / "vs_0x000000001234abcd_0.bin"} << "stale";
    // The first cache would find the permutation in its list and write nothing. A new cache knows
    // no programs, so it compiles the current state as index 0 and replaces the stale file.
    PipelineCache other{instance, scheduler, nullptr, 16};
    const Shader::ShaderParams params{
        .user_data = regs->vs_program.user_data, .code = code, .hash = 0x1234ABCD};
    Shader::Backend::Bindings fresh{};
    other.GetProgram(sel, HwStage::Vertex, SwStage::Vertex, params, fresh);
    EXPECT_EQ(read("vs_0x000000001234abcd_0.bin"), code);
}

} // namespace
} // namespace Vulkan
