// The kernel event queues' registration: one guest symbol per record, in
// the order of the record list, all under the module "libkernel".

#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/libs.h"
#include "guest_libraries.h"
#include "zovgpu.h"

namespace Libraries::Kernel {

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
#define ZOV_EQUEUE_RECORD(name, nid, library)                                                      \
    sym->AddSymbol(nid, library, "libkernel", Core::Loader::SymbolType::Function,                  \
                   Core::Loader::GuestEntryAddress<&name>());
#include "core/libraries/kernel/equeue/equeue_records.inc"
#undef ZOV_EQUEUE_RECORD
}

} // namespace Libraries::Kernel
