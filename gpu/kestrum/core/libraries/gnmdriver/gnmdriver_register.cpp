// The GPU driver library's start-up: the command processor it feeds, the
// GPU-idle reset of the submission lock, and one guest symbol per record in
// the order of the record list.

#include <cstdlib>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "core/libraries/videoout/presentation_pending.h"
#include "guest_libraries.h"
#include "video_core/amdgpu/liverpool.h"
#include "zovgpu.h"

namespace Libraries::GnmDriver {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Until presentation is built the presenter is a recording stand-in and
    // the command processor runs without a rasterizer.
    LOG_INFO(kLogClass, "Initializing presenter");
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    Vulkan::presenter = std::make_unique<Vulkan::Presenter>();
    liverpool->AttachDriver(&DriverHooks());
    static const bool exit_handler = std::atexit([] { liverpool.reset(); }) == 0;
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
