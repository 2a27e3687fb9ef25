// The video-out library's start-up: the driver with its threads, then one
// guest symbol per record in the order of the record list.

#include "core/emulator_settings.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/libs.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "guest_libraries.h"
#include "zovgpu.h"

namespace Libraries::VideoOut {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    const auto width = static_cast<u32>(EmulatorSettingsImpl::GetInternalScreenWidth());
    const auto height = static_cast<u32>(EmulatorSettingsImpl::GetInternalScreenHeight());
    driver.reset();
    driver = std::make_unique<VideoOutDriver>(width, height, GnmDriver::liverpool.get());
    // Before the command processor's own exit handler (registered earlier), so
    // that no flip reaches it after it has stopped.
    static const bool exit_handler = std::atexit([] { driver.reset(); }) == 0;
    (void)exit_handler;

#define ZOV_VO_RECORD(name, nid, entry)                                                            \
    sym->AddSymbol(nid, "libSceVideoOut", "libSceVideoOut", Core::Loader::SymbolType::Unknown,     \
                   Core::Loader::GuestEntryAddress<&entry>());
#define ZOV_VO_ALIAS(nid, entry) ZOV_VO_RECORD(entry, nid, entry)
#include "core/libraries/videoout/video_out_records.inc"
#undef ZOV_VO_ALIAS
#undef ZOV_VO_RECORD
}

} // namespace Libraries::VideoOut
