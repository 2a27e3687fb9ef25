// The GPU driver library's start-up: the command processor it feeds, the
// GPU-idle reset of the submission lock, and one guest symbol per record in
// the order of the record list.

#include <cstdlib>
#include <memory>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "core/memory.h"
#include "guest_libraries.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "window.h"
#include "zovgpu.h"

namespace Libraries::GnmDriver {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Without a window the command processor runs without a rasterizer.
    LOG_INFO(kLogClass, "Initializing presenter");
    // The presenter's rasterizer lets go of the command processor it is attached to.
    Vulkan::presenter.reset();
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    // The start-up opens the window first; without one (the symbol table
    // alone is wanted) there is nothing to present to.
    if (Frontend::g_window != nullptr) {
        Vulkan::presenter =
            std::make_unique<Vulkan::Presenter>(*Frontend::g_window, liverpool.get());
    }
    liverpool->AttachDriver(&DriverHooks());
    // Exit handlers run in reverse: the video-out driver, whose threads
    // present, goes first. Then the command processor stops calling the
    // rasterizer, the presenter goes with the rasterizer it owns (which lets
    // go of the command processor), and the command processor last.
    static const bool exit_handler = std::atexit([] {
        if (liverpool) {
            liverpool->Stop();
        }
        Vulkan::presenter.reset();
        liverpool.reset();
    }) == 0;
    (void)exit_handler;
    sdk_version = static_cast<s32>(g_sdk_version);
    auto& irq = *Common::Singleton<Platform::IrqController>::Instance();
    irq.Unregister(Platform::InterruptId::GpuIdle, nullptr);
    irq.Register(Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);

#define ZOV_GNM_RECORD(name, nid, library)                                                         \
    sym->AddSymbol(nid, library, "libSceGnmDriver", Core::Loader::SymbolType::Function,            \
                   Core::Loader::GuestEntryAddress<&name>());
#include "core/libraries/gnmdriver/gnmdriver_records.inc"
#undef ZOV_GNM_RECORD
}

} // namespace Libraries::GnmDriver
