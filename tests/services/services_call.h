// Calls a service the way the game does: its symbol's import name is
// resolved through the runtime, and the function found is called.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "runtime_import_names.h"
#include "runtime_services.h"

namespace ServicesTest {

inline const char* ImportNameOf(const char* symbol) {
    for (std::size_t i = 0; i < import_name_count; i++) {
        if (std::strcmp(import_names[i].symbol_name, symbol) == 0) {
            return import_names[i].import_name;
        }
    }
    return nullptr;
}

template <typename Function>
Function* Service(const char* symbol) {
    const char* import_name = ImportNameOf(symbol);
    void* function = import_name != nullptr ? runtime_services_resolve(import_name) : nullptr;
    if (function == nullptr) {
        ADD_FAILURE() << symbol << " does not resolve";
    }
    return reinterpret_cast<Function*>(function);
}

}  // namespace ServicesTest
