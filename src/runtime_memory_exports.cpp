// The memory module's export table: the direct-memory calls by import name,
// everything by symbol name.
#include "runtime.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

namespace {

// Matched against the whole import name as it stands, before any translation to a symbol. The
// functions here stand in the table below too, so an import found by either name reaches the same
// code.
const runtime_export direct_names[] = {
    {"pO96TwzOm5E#p#J", runtime_export_address(&direct_size)},
    {"rTXw65xmLIA#p#J", runtime_export_address(&direct_allocate)},
    {"L-Q3LEjIbgA#p#J", runtime_export_address(&direct_map)},
    {"MBuItvba6z8#p#J", runtime_export_address(&direct_release)},
    {"cQke9UuBQOk#p#J", runtime_export_address(&direct_unmap)},
};

// Searched by symbol, after runtime_lookup has translated the import name. Several symbols may
// share a function, as sceKernelMunmap and munmap do. A function's signature must match what the
// guest calls, since a lookup hands back a bare address.
const runtime_export exports[] = {
    {"sceKernelGetDirectMemorySize", runtime_export_address(&direct_size)},
    {"sceKernelAllocateDirectMemory", runtime_export_address(&direct_allocate)},
    {"sceKernelMapDirectMemory", runtime_export_address(&direct_map)},
    {"sceKernelMapNamedDirectMemory", runtime_export_address(&direct_map_named)},
    {"sceKernelReleaseDirectMemory", runtime_export_address(&direct_release)},
    {"sceKernelMunmap", runtime_export_address(&direct_unmap)},
    {"munmap", runtime_export_address(&direct_unmap)},
    {"sceKernelMapFlexibleMemory", runtime_export_address(&map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", runtime_export_address(&map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", runtime_export_address(&release_flexible)},
    {"sceKernelReserveVirtualRange", runtime_export_address(&reserve_range)},
    {"sceKernelMprotect", runtime_export_address(&kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", runtime_export_address(&query_protection)},
    {"sceKernelVirtualQuery", runtime_export_address(&virtual_query)},
    {"sceKernelGetDirectMemoryType", runtime_export_address(&direct_memory_type)},
    {"sceKernelBatchMap", runtime_export_address(&batch_map)},
    {"sceKernelBatchMap2", runtime_export_address(&batch_map2)},
    {"mmap", runtime_export_address(&posix_mmap)},
};

}  // namespace

// Tries the exact import names first and translates only on a miss; null when neither table has
// it, or when the import name has no symbol.
void* runtime_memory_resolve(const char* import_name) {
    if (void* function = runtime_find_export(direct_names, import_name)) {
        return function;
    }
    return runtime_lookup(exports, import_name);
}
