/*
 * Finds an export by import name: a name without a symbol gives null, unsearched.
 */
#include "runtime_lookup.h"

#include "runtime_import_names.h"

void* runtime_lookup(const runtime_export* exports, size_t count, const char* import_name) {
    const char* symbol = runtime_import_symbol(import_name);
    return symbol ? runtime_find_export(exports, count, symbol) : nullptr;
}
