// A draw-preparation worker whose user data leads into unreadable guest
// memory, over the real guest runtime and its fault recovery: the lookup
// fails, releases its lock, leaks nothing, and the thread carries on.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <malloc.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "programs.h"
#include "runtime_host.h"
#include "runtime_memory.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "win32_crash.h"

namespace Vulkan {
namespace {

// Pages are 16 KiB. Two are mapped from kGuest, and only the second loses its access rights.
constexpr u64 kPage = 0x4000;
constexpr u64 kGuest = 0x10'5200'0000;
constexpr int kFixed = 0x10;
constexpr int kGpuReadWrite = 0x33;

TEST(WorkerFaultTest, UnreadableUserDataFailsTheLookupOnly) {
    // The fixed mapping and the crash handlers affect the whole process, so the work runs in a
    // child. The parent sees only its exit code and its error output.
    const auto child = TestSupport::RunToExit([] {
        uint64_t at = kGuest;
        if (map_flexible(&at, 2 * kPage, kGpuReadWrite, kFixed) != 0 ||
            kernel_mprotect(kGuest + kPage, kPage, 0) != 0) {
            std::fprintf(stderr, "no guest pages\n");
            std::exit(1);
        }
        // The handlers have to be in place before the first lookup that faults.
        crash_win_install();

        // A vertex program whose fetch subroutine is named by user data 0-1;
        // its one permutation was made with fetch_three there.
        const std::vector<u32>& fetch = ::Shader::Test::Program("fetch_three");
        std::array<u32, 16> registers{};
        const std::array<u32, 4> code{0xBEEB03FF, 0, 0, 0};
        // Changing registers redirects later lookups without rebuilding params, which refers to
        // this array.
        const auto point_at = [&registers](u64 address) {
            registers[0] = static_cast<u32>(address);
            registers[1] = static_cast<u32>(address >> 32);
        };
        const Shader::ShaderParams params{.user_data = registers, .code = code, .hash = 7};
        auto program = std::make_unique<Program>(Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                                                 params);
        program->info.has_fetch_shader = true;
        program->info.fetch_shader_sgpr_base = 0;
        Shader::RuntimeInfo state;
        state.Initialize(Shader::HwStage::Vertex, Shader::SwStage::Vertex);
        // The address must be readable before the flat buffer is refreshed and the permutation is
        // made, since both steps come before the template is copied from the result.
        point_at(reinterpret_cast<u64>(fetch.data()));
        program->info.RefreshFlatBuf();
        program->AddPermut(VkShaderModule{}, {program->info, state, {}, {}});
        program->info_template = std::make_unique<Shader::Info>(program->info);
        ProgramMap programs;
        // The key equals the hash in params, by which the lookup finds the program.
        programs.emplace(7, std::move(program));
        std::shared_mutex mutex;
        const Shader::Profile profile{};

        const auto lookup = [&](PrepWorker& worker) {
            // Each lookup starts from empty bindings, like the stored permutation.
            Shader::Backend::Bindings bindings{};
            return GetWorkerProgram(programs, mutex, worker, Shader::HwStage::Vertex, params,
                                    state, profile, bindings);
        };
        PrepWorker good;
        const bool found = lookup(good).info != nullptr && !good.failed;

        point_at(kGuest + kPage + 0x100);
        PrepWorker bad;
        const ProgramResult failed = lookup(bad);
        // An exclusive lock can be taken only if the failed lookup left no lock behind, shared or
        // exclusive. It is released at once, or the following lookups would block.
        const bool unlocked = mutex.try_lock();
        if (unlocked) {
            mutex.unlock();
        }
        // Faults repeated many times: nothing they skip owns memory.
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 200; ++i) {
            PrepWorker worker;
            worker.infos.reserve(1);
            lookup(worker);
        }
        const size_t after = mallinfo2().uordblks;
        // The same thread looks up the good address again after 201 faults.
        point_at(reinterpret_cast<u64>(fetch.data()));
        PrepWorker again;
        const bool recovered = lookup(again).info != nullptr;
        std::fprintf(stderr, "found %d failed %d empty %d unlocked %d leaked %d recovered %d armed %d\n",
                     found, bad.failed, failed.info == nullptr && failed.module == VK_NULL_HANDLE,
                     unlocked, after > before + 4096, recovered,
                     runtime_fault_recover != nullptr);
        std::exit(0);
    });
    // The exit code shows only that the child reached its end, so the printed line is compared as
    // well. Its final armed 0 requires the recovery pointer to be null again after the lookups.
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("found 1 failed 1 empty 1 unlocked 1 leaked 0 recovered 1 armed 0"),
              std::string::npos)
        << child.err;
}

} // namespace
} // namespace Vulkan
