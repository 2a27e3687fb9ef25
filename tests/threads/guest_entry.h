// Guest entries of the thread and lock modules, reached the way the import
// binder reaches them: by import name through the module's resolve function.
// The name is resolved at each call, so these can be constants at namespace
// scope without depending on the order of static initialisation.
#pragma once

#include <gtest/gtest.h>

template <typename F>
struct GuestCall;

template <typename R, typename... A>
struct GuestCall<R(A...)> {
    void* (*resolve)(const char*);
    const char* import_name;

    R operator()(A... arguments) const {
        void* function = resolve(import_name);
        EXPECT_NE(function, nullptr) << import_name;
        return reinterpret_cast<R (*)(A...)>(function)(arguments...);
    }
};
