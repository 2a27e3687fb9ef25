// Binding an import to a service module's export through the import-name
// table. A library of its own (with the table and the export records), so
// that a module's tests link it without the rest of the runtime.
#pragma once

#include <cstddef>

#include "runtime_export.h"

// The symbol name of the import, then the first export of that name.
void* runtime_lookup(const runtime_export* exports, size_t count, const char* import_name);

template <size_t N>
void* runtime_lookup(const runtime_export (&exports)[N], const char* import_name) {
    return runtime_lookup(exports, N, import_name);
}
