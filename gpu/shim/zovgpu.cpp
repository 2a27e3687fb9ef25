/*
 * Connects the runtime to the graphics stack. Libraries register their entries through
 * SymbolsResolver into one table, which zovgpu_resolve searches by nid, so zovgpu_register_kernel
 * and zovgpu_init must run before the names they add can be found. zovgpu_init also installs the
 * fault dispatch, loads the settings, describes the game and starts the window thread, and returns
 * only when the window is ready. The small functions around them carry trophy, restart, errno,
 * input and fault requests from one side to the other.
 */
#include "zovgpu.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/elf_info.h"
#include "common/npbind.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/signals.h"
#include "guest_libraries.h"
#include "kernel_service.h"
#include "overlay/zov_overlay.h"
#include "runtime_errno.h"
#include "runtime_memory.h"
#include "runtime_restart.h"
#include "runtime_services.h"
#include "win32_crash.h"
#include "window.h"
#include "zov_profiler.h"
#include "zov_settings.h"

u32 g_sdk_version = 0;

// The command processor reads and writes guest memory through weak references
// to these runtime services, so that it also links without the runtime. A weak
// reference alone never pulls a module out of the runtime's archive: this
// table is the program's strong reference to them.
extern "C" __attribute__((used)) const void* const zovgpu_runtime_memory_services[] = {
    reinterpret_cast<const void*>(&runtime_memory_vma_info),
    reinterpret_cast<const void*>(&runtime_memory_write_backing),
};

namespace {

std::vector<Core::Loader::Symbol> g_symbols;
// Holds no data itself: AddSymbol appends to g_symbols, so the libraries registered with it share
// one table.
Core::Loader::SymbolsResolver resolver;

constexpr std::size_t kNpBindHeader = 128;
constexpr std::size_t kNpBindLargest = 1 << 20;

// The whole file when it opens and holds 128 bytes to 1 MiB.
bool ReadNpBind(const std::filesystem::path& path, std::vector<u8>& bytes) {
    // Opened at the end, so that tellg gives the size.
    std::ifstream file{path, std::ios::binary | std::ios::ate};
    if (!file) {
        return false;
    }
    const std::streamoff size = file.tellg();
    // A failed tellg gives -1, which the lower bound turns away as well.
    if (size < static_cast<std::streamoff>(kNpBindHeader) ||
        size > static_cast<std::streamoff>(kNpBindLargest)) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    file.seekg(0);
    // A short read makes this false. The buffer may then be partly filled, but DescribeGame parses
    // it only on true.
    return static_cast<bool>(file.read(reinterpret_cast<char*>(bytes.data()), size));
}

} // namespace

namespace Core::Loader {

// The names are copied, so the views need to last only for the call. An append can move the
// records, so a pointer into the table does not outlast further registration.
void SymbolsResolver::AddSymbol(std::string_view nid, std::string_view library,
                                std::string_view module, SymbolType, u64 address) {
    g_symbols.push_back({std::string(nid), std::string(library), std::string(module), address});
}

const std::vector<Symbol>& SymbolTable() {
    return g_symbols;
}

} // namespace Core::Loader

namespace ZovGpu {

void DescribeGame(const ZovGpuConfig& config) {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.initialized = true;
    // A null serial becomes UNKNOWN and a null title an empty one, so no null pointer is assigned.
    info.game_serial = config.serial ? config.serial : "UNKNOWN";
    info.title = config.title ? config.title : "";
    info.sdk_ver = config.sdk_version;
    info.psf_attributes.raw = config.psf_attributes;
    const char* game_dir = std::getenv("ZOV_GAME_DIR");
    // Unset and empty count the same: the folder, version and trophy ids below keep what they had.
    if (game_dir == nullptr || game_dir[0] == '\0') {
        return;
    }
    info.game_folder = std::filesystem::path(game_dir);
    info.app_ver = "01.09";
    std::vector<u8> npbind;
    // A file that is missing, out of bounds or unreadable is no error; npCommIds just stays as it
    // was.
    if (ReadNpBind(info.game_folder / "sce_sys" / "npbind.dat", npbind)) {
        info.npCommIds = Common::ParseNpBind(npbind);
    }
}

std::pair<int, int> WindowSize(int output_res, int width, int height) {
    // Accepts 0 to kOutputSizeCount - 1; -1, for example, gives the caller's width and height
    // back.
    if (output_res < 0 || static_cast<std::size_t>(output_res) >= ZovSettings::kOutputSizeCount) {
        return {width, height};
    }
    return {static_cast<int>(ZovSettings::OutputWidths[output_res]),
            static_cast<int>(ZovSettings::OutputHeights[output_res])};
}

} // namespace ZovGpu

// Here rather than beside the event queues, whose library has no guest
// runtime: this file is always linked, so the queues find it.
int* Libraries::Kernel::__Error() {
    return runtime_errno();
}

namespace {

// The trophy service and the restart as the overlay asks for them.
int OverlayTrophy(int id, const char** name, const char** description, int* grade, int* hidden,
                  long long* unlock_time) {
    // The service fills a bool and an int64_t where the overlay passes an int and a long long,
    // hence the locals. On failure hidden and unlock_time are not written.
    bool is_hidden = false;
    int64_t time = 0;
    if (!runtime_trophy(id, name, description, grade, &is_hidden, &time)) {
        return 0;
    }
    *hidden = is_hidden ? 1 : 0;
    *unlock_time = time;
    return 1;
}

void OverlayRestart() {
    runtime_restart();
}

} // namespace

extern "C" void zovgpu_register_kernel() {
    Libraries::Kernel::StartKernelService();
    Libraries::Kernel::RegisterEventQueue(&resolver);
    Libraries::AvPlayer::RegisterLib(&resolver);
}

// Returns 0 on success, and 1 for a null config or when the window thread cannot start. In the
// second case the settings, hooks, profiler and fault dispatch stay set up, but the two libraries
// at the end are not registered.
extern "C" int zovgpu_init(const ZovGpuConfig* config) {
    if (config == nullptr) {
        return 1;
    }
    // Both exist before a fault or a memory hook can reach them.
    Common::Singleton<Core::SignalDispatch>::Instance();
    Common::Singleton<Core::MemoryManager>::Instance();
    crash_win_set_fault_dispatch(zovgpu_handle_fault);

    // Must come before WindowSize below, which takes output_res from the settings.
    ZovSettings::Load();
    ZovOverlay::SetServiceHooks(OverlayTrophy, OverlayRestart);
    ZovProfiler::Start();
    // Set ahead of the GnmDriver registration at the end, which reads it.
    g_sdk_version = config->sdk_version;
    // A value already in the environment wins over the one in the config.
    if (config->user_dir != nullptr && std::getenv("ZOV_GPU_USER_DIR") == nullptr) {
        setenv("ZOV_GPU_USER_DIR", config->user_dir, 1);
    }
    ZovGpu::DescribeGame(*config);

    const auto [width, height] =
        ZovGpu::WindowSize(ZovSettings::Get().output_res.load(), config->width, config->height);
    std::string title = config->title ? config->title : "zovrun";
    try {
        // The thread takes over the title string, so it does not depend on this call's locals or
        // on the config's pointer.
        Frontend::g_window_thread =
            std::thread(Frontend::WindowThreadMain, width, height, std::move(title));
    } catch (const std::system_error&) {
        return 1;
    }
    // Destroying a std::thread that is still joinable ends the program, so the global handle is
    // released here.
    Frontend::g_window_thread.detach();
    {
        std::unique_lock lock{Frontend::g_window_mutex};
        // The predicate covers a window that is ready before the wait begins, and spurious
        // wakeups. There is no timeout: the call stays here until the flag is set.
        Frontend::g_window_cv.wait(lock, [] { return Frontend::g_window_ready; });
    }

    Libraries::GnmDriver::RegisterLib(&resolver);
    Libraries::VideoOut::RegisterLib(&resolver);
    return 0;
}

// Looks up the part before the first '#': "abc#x#y" is searched as "abc", and a name without '#'
// as a whole. Library and module are not compared, so among records with the same nid the one
// registered first wins. Null means not found; import_name itself must not be null.
extern "C" void* zovgpu_resolve(const char* import_name) {
    const char* hash = std::strchr(import_name, '#');
    const std::string_view nid =
        hash ? std::string_view(import_name, static_cast<std::size_t>(hash - import_name))
             : std::string_view(import_name);
    for (const Core::Loader::Symbol& symbol : g_symbols) {
        if (symbol.nid == nid) {
            return reinterpret_cast<void*>(symbol.address);
        }
    }
    return nullptr;
}

extern "C" uint32_t zovgpu_symbol_count() {
    return static_cast<uint32_t>(g_symbols.size());
}

extern "C" int zovgpu_overlay_captures_input() {
    return ZovOverlay::CapturesInput() ? 1 : 0;
}

// zovgpu_init creates the dispatcher before it installs this handler, so a fault only fetches the
// instance and does not construct it.
extern "C" int zovgpu_handle_fault(void* context, void* fault_address) {
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
               context, fault_address)
               ? 1
               : 0;
}
