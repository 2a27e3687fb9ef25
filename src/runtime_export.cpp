#include "runtime_export.h"

#include <cstring>

void* runtime_find_export(const runtime_export* exports, size_t count, const char* name) {
    for (size_t i = 0; i < count; i++) {
        if (std::strcmp(exports[i].name, name) == 0) {
            return exports[i].address;
        }
    }
    return nullptr;
}
