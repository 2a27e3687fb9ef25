// The lock modules' guest entries by import name, as the import binder
// reaches them.
#pragma once

#include "guest_entry.h"
#include "runtime_mutex.h"
#include "runtime_rwlock.h"
#include "runtime_sema.h"

template <typename F>
constexpr GuestCall<F> mutex_entry(const char* name) {
    return {runtime_mutex_resolve, name};
}
template <typename F>
constexpr GuestCall<F> rwlock_entry(const char* name) {
    return {runtime_rwlock_resolve, name};
}
template <typename F>
constexpr GuestCall<F> sema_entry(const char* name) {
    return {runtime_sema_resolve, name};
}
