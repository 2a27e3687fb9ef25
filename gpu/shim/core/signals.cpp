/*
 * Keeps the fault handlers in a sorted list that is not changed once published. Registration
 * copies the current list, inserts into the copy and swaps the pointer, while dispatch walks
 * whichever list it loaded.
 */
#include "core/signals.h"

#include <algorithm>
#include <vector>

namespace Core {

struct SignalDispatch::HandlerList {
    std::vector<HandlerEntry<AccessViolationHandler>> entries;
};

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    std::scoped_lock lock{registration};
    const HandlerList* old = access_violation_handlers.load(std::memory_order_acquire);
    auto* list = new HandlerList{old ? old->entries : decltype(HandlerList::entries){}};
    // Finds the first entry whose priority is not below the new one: with 0 and 2 registered, 1
    // goes in front of 2, so the list stays sorted without a separate sort.
    const auto at = std::lower_bound(
        list->entries.begin(), list->entries.end(), priority,
        [](const HandlerEntry<AccessViolationHandler>& e, u32 p) { return e.priority < p; });
    if (at != list->entries.end() && at->priority == priority) {
        delete list;
        return;
    }
    list->entries.insert(at, {handler, priority});
    // The release pairs with the acquire load in dispatch: a thread that sees the new pointer also
    // sees its finished entries.
    access_violation_handlers.store(list, std::memory_order_release);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const HandlerList* list = access_violation_handlers.load(std::memory_order_acquire);
    if (list == nullptr) {
        return false;
    }
    for (const auto& entry : list->entries) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
