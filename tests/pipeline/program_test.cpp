// Programs and their permutations, and the lookup of the draw-preparation
// workers: no compilation, a private Info aimed at the worker's registers,
// the shared lock released on every path.

#include <array>
#include <memory>

#include <gtest/gtest.h>

#include "common/hash.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_program.h"

namespace Vulkan {
namespace {

using Shader::HwStage;
using Shader::RuntimeInfo;
using Shader::StageSpecialization;
using Shader::SwStage;

// Reference values from the formula in 64-bit wrapping arithmetic (Python).
TEST(ProgramTest, HashCombineMatchesTheStoredNames) {
    EXPECT_EQ(Common::HashCombine(0x1234, 0), 0x9f5aa8e8u);
    EXPECT_EQ(Common::HashCombine(0xFFFFFFFFFFFFFFFF, 3), 0xefffffff61c89644u);
    EXPECT_EQ(Common::HashCombine(0xDEADBEEFCAFEF00D, 9), 0x377466704316c8cfu);
}

// The user-data count is the only field that varies, so each number stands for one distinct state.
RuntimeInfo VertexState(u32 user_regs) {
    RuntimeInfo info;
    info.Initialize(HwStage::Vertex, SwStage::Vertex);
    info.props.num_user_data = user_regs;
    return info;
}

// The handles are only compared, never passed to Vulkan. The offset keeps FakeModule(0) apart from
// VK_NULL_HANDLE.
VkShaderModule FakeModule(u64 n) {
    return reinterpret_cast<VkShaderModule>(0x1000 + n);
}

TEST(ProgramTest, PermutationsGrowAndEmptySlotsNeverMatch) {
    Program program;
    for (u32 i = 0; i < 9; ++i) {
        program.AddPermut(FakeModule(i), StageSpecialization{program.info, VertexState(i), {}, {}});
    }
    ASSERT_EQ(program.modules.size(), 9u);
    EXPECT_EQ(program.modules[8].module, FakeModule(8));
    EXPECT_TRUE(program.modules[8].spec == StageSpecialization(program.info, VertexState(8), {}, {}));

    // The preload knows only index 2: slots 0 and 1 stay empty and match
    // nothing, not even an empty record.
    Program preloaded;
    // Inserting at index 2 into an empty list grows it to three slots, which keeps a permutation's
    // index equal to its position.
    preloaded.InsertPermut(FakeModule(2), StageSpecialization{preloaded.info, VertexState(2), {}, {}},
                           2);
    ASSERT_EQ(preloaded.modules.size(), 3u);
    EXPECT_EQ(preloaded.modules[0].module, VK_NULL_HANDLE);
    EXPECT_EQ(preloaded.modules[0].spec.info, nullptr);
    EXPECT_FALSE(preloaded.modules[0].spec == StageSpecialization{});
    EXPECT_FALSE(preloaded.modules[1].spec == StageSpecialization(preloaded.info, VertexState(0), {}, {}));
    // A later index replaces in place.
    preloaded.InsertPermut(FakeModule(7), StageSpecialization{preloaded.info, VertexState(1), {}, {}},
                           1);
    // Index 1 already exists, so the list keeps its three slots.
    EXPECT_EQ(preloaded.modules.size(), 3u);
    EXPECT_EQ(preloaded.modules[1].module, FakeModule(7));
}

class WorkerLookupTest : public testing::Test {
protected:
    static constexpr u64 Hash = 0xABCDEF0012345678;

    WorkerLookupTest() {
        registers.fill(0);
        // A marker value: the lookup test expects it at the same index of the private copy's
        // flattened buffer.
        registers[5] = 55;
    }

    // A compiled program with two permutations (user-data counts 3 and 4),
    // two buffers and user-data registers 0, 1 and 3.
    Program& AddProgram(bool with_template) {
        auto program = std::make_unique<Program>(HwStage::Vertex, SwStage::Vertex, Params());
        // The resources are set before the permutations are added, because each specialization is
        // built from this Info. Their counts also decide how far a lookup moves the bindings.
        program->info.buffers.resize(2);
        program->info.samplers.resize(1);
        program->info.ud_mask.mask = 0b1011;
        program->AddPermut(FakeModule(0), StageSpecialization{program->info, VertexState(3), {}, {}});
        program->AddPermut(FakeModule(1), StageSpecialization{program->info, VertexState(4), {}, {}});
        if (with_template) {
            // Copied last, so the template holds the same resources and mask as the program's
            // Info. Without it a worker lookup fails even though the permutations exist.
            program->info_template = std::make_unique<Shader::Info>(program->info);
        }
        // The reference stays valid after the move, since only the owning pointer changes hands
        // and the program keeps its address.
        Program& added = *program;
        programs.emplace(Hash, std::move(program));
        return added;
    }

    // The spans refer to the fixture's own arrays, so they outlive the lookup and their addresses
    // can be compared afterwards.
    Shader::ShaderParams Params() const {
        return {.user_data = registers, .code = code, .hash = Hash};
    }

    ProgramResult Lookup(u32 user_regs) {
        return GetWorkerProgram(programs, mutex, worker, HwStage::Vertex, Params(),
                                VertexState(user_regs), profile, bindings);
    }

    void ExpectUnlocked() {
        // An exclusive lock can be taken only when no shared lock is left behind.
        ASSERT_TRUE(mutex.try_lock());
        mutex.unlock();
    }

    std::array<u32, 16> registers{};
    std::array<u32, 4> code{0xBEEB03FF, 0, 0, 0};
    ProgramMap programs;
    std::shared_mutex mutex;
    PrepWorker worker;
    Shader::Profile profile{};
    // Nonzero starting values show whether a lookup adds to the counters or overwrites them.
    Shader::Backend::Bindings bindings{.unified = 1, .buffer = 1, .user_data = 2};
};

TEST_F(WorkerLookupTest, MissingProgramsAndTemplatesFail) {
    // The first pass has no program at all; the second has one with matching permutations but no
    // template.
    for (const bool compiled : {false, true}) {
        SCOPED_TRACE(compiled);
        if (compiled) {
            AddProgram(false);
        }
        // The first pass leaves the flag set, so it must be cleared for the second to prove
        // anything.
        worker.failed = false;
        const ProgramResult result = Lookup(3);
        EXPECT_TRUE(worker.failed);
        EXPECT_EQ(result.info, nullptr);
        EXPECT_EQ(result.module, VK_NULL_HANDLE);
        EXPECT_EQ(result.perm_hash, 0u);
        EXPECT_TRUE(worker.stages.empty());
        // A failed lookup leaves the caller's counters where they were.
        EXPECT_EQ(bindings.unified, 1u);
        ExpectUnlocked();
    }
}

TEST_F(WorkerLookupTest, FindsThePermutationOnAPrivateCopy) {
    const Program& program = AddProgram(true);
    const ProgramResult result = Lookup(4);
    EXPECT_FALSE(worker.failed);
    EXPECT_EQ(result.module, FakeModule(1));
    // A count of 4 belongs to the second permutation added, so the index is 1.
    EXPECT_EQ(result.perm_hash, Common::HashCombine(Hash, 1));
    ASSERT_NE(result.info, nullptr);
    EXPECT_NE(result.info, &program.info);
    EXPECT_NE(result.info, program.info_template.get());
    // The copy reads the worker's registers, not a copy that ends with the call.
    EXPECT_EQ(result.info->user_data.data(), registers.data());
    EXPECT_EQ(result.info->flattened_ud_buf[5], 55u);
    // Two buffers move the buffer counter from 1 to 3, two buffers and a sampler move the unified
    // one from 1 to 4, and the three bits set in 0b1011 move user data from 2 to 5.
    EXPECT_EQ(bindings.buffer, 3u);
    EXPECT_EQ(bindings.unified, 4u);
    EXPECT_EQ(bindings.user_data, 5u);
    ASSERT_EQ(worker.stages.size(), 1u);
    EXPECT_EQ(worker.stages[0].program, &program);
    EXPECT_EQ(worker.stages[0].hash, Hash);
    EXPECT_EQ(worker.stages[0].pgm_base, reinterpret_cast<VAddr>(code.data()));
    // The stage record points into the private Info, so that Info must stay at its address while
    // the record is in use.
    EXPECT_EQ(worker.stages[0].flat, &result.info->flattened_ud_buf);
    ExpectUnlocked();

    // The same program again: the same private copy; a state without a
    // permutation fails instead of compiling.
    EXPECT_EQ(Lookup(3).info, result.info);
    EXPECT_EQ(worker.infos.size(), 1u);
    EXPECT_EQ(Lookup(5).info, nullptr);
    EXPECT_TRUE(worker.failed);
    // Three lookups leave two records: the failed one adds none.
    EXPECT_EQ(worker.stages.size(), 2u);
    ExpectUnlocked();
}

TEST_F(WorkerLookupTest, AWorkerRecordsAtMostSixStages) {
    AddProgram(true);
    for (int i = 0; i < 6; ++i) {
        // Repeated lookups of one program reuse its Info but each takes a stage record.
        ASSERT_NE(Lookup(3).info, nullptr);
    }
    // The permutation exists, so this failure comes from the full stage list alone.
    EXPECT_EQ(Lookup(3).info, nullptr);
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(worker.stages.size(), 6u);
    ExpectUnlocked();
}

} // namespace
} // namespace Vulkan
