// The online network platform's remaining calls: each either succeeds
// without effect or answers "signed out".
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime_export.h"

void* runtime_np_resolve(const char* import_name);
void runtime_np_report();
// The export table, for checking its names against the import-name table.
const runtime_export* runtime_np_exports(size_t* count);
