// The GPU driver library's registration: one guest symbol per record, in
// the order of the record list.

#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "guest_libraries.h"
#include "zovgpu.h"

namespace Libraries::GnmDriver {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
#define ZOV_GNM_RECORD(name, nid, library)                                                         \
    sym->AddSymbol(nid, library, "libSceGnmDriver", Core::Loader::SymbolType::Function,            \
                   Core::Loader::GuestEntryAddress<&name>());
#include "core/libraries/gnmdriver/gnmdriver_records.inc"
#undef ZOV_GNM_RECORD
}

} // namespace Libraries::GnmDriver
