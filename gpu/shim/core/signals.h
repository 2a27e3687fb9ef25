#pragma once

// Passes access faults on guest pages that the graphics stack protects to
// its handlers, in ascending priority: the page manager registers priority 0,
// the resource-table walkers priority 1. Handlers are registered by their
// owners; faults are dispatched from the crash handler's signal handler on
// whatever thread faulted.

#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

class SignalDispatch {
public:
    // Given the fault's ucontext_t and the faulting data address: true when
    // the handler made the access possible and the instruction can run again.
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);

    template <typename Handler>
    struct HandlerEntry {
        Handler handler;
        u32 priority;
    };

    // A priority that is already registered keeps its first handler.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);

    // Runs the handlers in ascending priority until one returns true.
    // Async-signal-safe: no lock, no allocation.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

private:
    struct HandlerList;

    // Registrations publish a new sorted list; readers inside signal handlers
    // keep using the one they loaded, so old lists are never freed.
    std::mutex registration;
    std::atomic<const HandlerList*> access_violation_handlers{nullptr};
};

} // namespace Core
