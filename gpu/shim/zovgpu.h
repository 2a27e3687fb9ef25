#pragma once

// The GPU bridge: the guest symbol table of graphics and media entries, the
// description of the game and the start of the graphics stack. Its plain
// entry points for the runtime are declared in gpu_bridge.h.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "gpu_bridge.h"

// The game's SDK version, read by the GPU driver's registration.
extern u32 g_sdk_version;

namespace Core::Loader {

enum class SymbolType : u8 { Unknown, Function, Object, Tls, NoType };

struct Symbol {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

// Appending goes through here. Every registration happens on the loader
// thread before the game runs, so the table has no lock.
class SymbolsResolver {
public:
    // No duplicate check; the type is not kept.
    void AddSymbol(std::string_view nid, std::string_view library, std::string_view module,
                   SymbolType type, u64 address);
};

// The records in registration order.
const std::vector<Symbol>& SymbolTable();

} // namespace Core::Loader

namespace ZovGpu {

// Fills Common::ElfInfo from the config and, when ZOV_GAME_DIR is set, the
// game folder.
void DescribeGame(const ZovGpuConfig& config);

// The window size for an output_res setting: its table entry, or the
// config's size outside the table.
std::pair<int, int> WindowSize(int output_res, int width, int height);

} // namespace ZovGpu
