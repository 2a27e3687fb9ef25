// The tinted probe through the command processor and the rasterizer on
// lavapipe: two dispatches of a copy loop (one replaced by transfers, one
// translated) place two triangles' vertices, and three draws multiply the
// probe's texture by tints written by the CPU, a WRITE_DATA packet and the
// constant engine. The display buffer must equal the Python reference in
// every run of the table ctest makes of this test (draw pipe on or off,
// honest labels, texture helper, preparation workers, register
// verification, merge limit, each optimisation switched off).

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signals.h"
#include "gpu_submit.h"
#include "tinted_probe_stream.h"
#include "zov_toggles.h"

namespace {

using namespace TintedProbeStream;
using namespace std::chrono_literals;

std::mutex g_dispatches_mutex;
std::vector<u32> g_dispatches;
PFN_vkCmdDispatch g_real_dispatch = nullptr;

VKAPI_ATTR void VKAPI_CALL RecordedDispatch(VkCommandBuffer cmdbuf, u32 x, u32 y, u32 z) {
    {
        std::scoped_lock lock{g_dispatches_mutex};
        g_dispatches.push_back(x);
    }
    g_real_dispatch(cmdbuf, x, y, z);
}

// The mask the toggle file names, once its watcher has applied it.
void WaitForToggleFile() {
    const char* path = std::getenv("ZOV_TOGGLE_FILE");
    if (path == nullptr) {
        return;
    }
    std::ifstream file{path};
    u64 mask = 0;
    ASSERT_TRUE(file >> mask) << path;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ZovToggle::Mask() != mask) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mask " << mask << " not applied";
        std::this_thread::sleep_for(1ms);
    }
}

// The process's access-fault path as the runtime provides it: the GPU's own
// writes (WRITE_DATA, the constant-engine dump) land on pages the page
// tracking protected, and its handler lifts the protection.
class FaultDispatch {
public:
    FaultDispatch() {
        struct sigaction action{};
        action.sa_flags = SA_SIGINFO;
        action.sa_sigaction = [](int, siginfo_t* info, void* context) {
            if (!Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
                    context, info->si_addr)) {
                std::signal(SIGSEGV, SIG_DFL);
            }
        };
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous);
    }
    ~FaultDispatch() {
        sigaction(SIGSEGV, &previous, nullptr);
    }
    FaultDispatch(const FaultDispatch&) = delete;
    FaultDispatch& operator=(const FaultDispatch&) = delete;

private:
    struct sigaction previous{};
};

class TintedProbePm4 : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    FaultDispatch faults;

    TintedProbePm4() {
        TintedProbeStream::LoadScene();
        if (const char* pipe = std::getenv("ZOV_DRAW_PIPE")) {
            EXPECT_EQ(rasterizer.HasDrawPipe(), pipe[0] == '1');
        }
    }
    ~TintedProbePm4() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // A CPU write of guest memory the caches may be watching.
    void Store(VAddr address, const void* data, u64 size) {
        ASSERT_TRUE(Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
            reinterpret_cast<void*>(address), data, size));
        rasterizer.InvalidateMemory(address, size, false);
    }
};

// Twice: the second submission of the same stream finds its programs known,
// so draw preparation works its draws out ahead. Each run starts from empty
// copy destinations, stale tints and a blank display. The replaced loop's
// copies form one dispatch of the copy shader (8 aligned copies, or all 12
// under a 128 KiB merge limit) unless that shader is switched off; the
// translated loop is one dispatch of its 3 groups.
TEST_F(TintedProbePm4, TheTintedTrianglesMatchTheReferencePixels) {
    WaitForToggleFile();
    const char* merge = std::getenv("ZOV_COPY_MERGE_KB");
    const bool one_batch = merge != nullptr && std::atoi(merge) >= 128;
    std::vector<u32> expected_dispatches;
    if (!ZovToggle::Disabled(ZovToggle::MultiCopyShader)) {
        expected_dispatches.push_back(one_batch ? kVertexWords : kNearWords);
    }
    expected_dispatches.push_back(3);

    g_real_dispatch = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch;
    VulkanTest::ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch,
                                  &RecordedDispatch};
    const std::vector<u32> dcb = TintedProbeStream::DrawCommands();
    const std::vector<u32> ccb = ConstantCommands();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        if (run > 0) {
            ResetScene([this](VAddr address, const void* data, u64 size) {
                Store(address, data, size);
            });
        }
        {
            std::scoped_lock lock{g_dispatches_mutex};
            g_dispatches.clear();
        }
        DrawProbeStream::Run(*this, dcb, ccb);
        scheduler.Finish();
        {
            std::scoped_lock lock{g_dispatches_mutex};
            EXPECT_EQ(g_dispatches, expected_dispatches);
        }
        ExpectDisplay(ZOV_GUEST_DIR "/tinted_probe_expected.raw", TINTED_COVERED_PIXELS);
    }
}

} // namespace
