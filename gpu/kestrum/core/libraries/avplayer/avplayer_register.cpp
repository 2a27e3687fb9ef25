// The video player's registration: one guest symbol per record, in the order
// of the record list, under the library and module "libSceAvPlayer".

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/libs.h"
#include "guest_libraries.h"
#include "zovgpu.h"

namespace Libraries::AvPlayer {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
#define ZOV_AVPLAYER_RECORD(name, nid)                                                             \
    sym->AddSymbol(nid, "libSceAvPlayer", "libSceAvPlayer", Core::Loader::SymbolType::Function,   \
                   Core::Loader::GuestEntryAddress<&name>());
#include "core/libraries/avplayer/avplayer_entries.inc"
#undef ZOV_AVPLAYER_RECORD
}

} // namespace Libraries::AvPlayer
