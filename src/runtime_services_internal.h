// Shared by the families of the services module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host_lock.h"
#include "runtime_export.h"

// Guards the identifier counter, the login event and the trophy state.
extern HostLock services_lock;

// Prints "Runtime: <text>" on its own line.
void services_print(const char* text);
// The rows that succeed without effect.
int32_t services_ok();

// A process-wide identifier, unique across every family that hands out handles.
int32_t services_new_id();

// A noisy function's diagnostic line: printed for its first six calls only.
// Later calls cost one relaxed load.
struct ServicesDiag {
    std::atomic<uint32_t> calls{0};
};
void services_diag_print(ServicesDiag& diag, const char* line);
inline void services_diag(ServicesDiag& diag, const char* line) {
    if (__builtin_expect(diag.calls.load(std::memory_order_relaxed) < 6, 0)) {
        services_diag_print(diag, line);
    }
}

// A family's rows of the export table, asked in table order.
struct ServicesRows {
    const runtime_export* rows;
    size_t count;
};

ServicesRows services_user_system_rows();
ServicesRows services_network_rows();
ServicesRows services_dialog_rows();
ServicesRows services_trophy_np_playgo_rows();

template <size_t N>
ServicesRows services_rows(const runtime_export (&rows)[N]) {
    return {rows, N};
}
