// The export tables of the service modules: one record type and one lookup
// serve every module.
#pragma once

#include <cstddef>

// One export: its name (an import name, or a symbol name for tables looked
// up through the import-name table) and the host address serving it.
struct runtime_export {
    const char* name;
    void* address;
};

// A host function as the address of an export.
template <typename F>
void* runtime_export_address(F* function) {
    return reinterpret_cast<void*>(function);
}

// The address of the first export named exactly `name`, or null.
void* runtime_find_export(const runtime_export* exports, size_t count, const char* name);

template <size_t N>
void* runtime_find_export(const runtime_export (&exports)[N], const char* name) {
    return runtime_find_export(exports, N, name);
}
