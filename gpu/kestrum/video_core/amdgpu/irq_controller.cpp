/*
 * Keeps the handlers of each interrupt and runs them on whichever thread signals it. Registration,
 * removal and signalling of one interrupt take that interrupt's own lock, so they exclude each
 * other while different interrupts proceed independently. A handler runs with the lock held, so it
 * must not register, unregister or signal on its own interrupt.
 */
#include "video_core/amdgpu/irq_controller.h"

#include "common/assert.h"

namespace Platform {

std::string_view NameOf(InterruptId id) {
    switch (id) {
// The include expands to one case per listed interrupt, from the same list that makes the enum.
#define ZOV_INTERRUPT(name, value)                                                                 \
    case InterruptId::name:                                                                        \
        return #name;
#include "video_core/amdgpu/interrupt_ids.inc"
#undef ZOV_INTERRUPT
    }
    return {};
}

void IrqController::Register(InterruptId id, IrqHandler handler, void* owner) {
    ASSERT_MSG(static_cast<u32>(id) <= InterruptIdMax, "Invalid IRQ number");
    IrqContext& context = irq_contexts[static_cast<u32>(id)];
    std::scoped_lock lock{context.m_lock};
    const bool added = context.persistent_handlers.emplace(owner, std::move(handler)).second;
    ASSERT_MSG(added, "The handler is already registered!");
}

void IrqController::RegisterOnce(InterruptId id, IrqHandler handler) {
    ASSERT_MSG(static_cast<u32>(id) <= InterruptIdMax, "Invalid IRQ number");
    IrqContext& context = irq_contexts[static_cast<u32>(id)];
    std::scoped_lock lock{context.m_lock};
    context.one_time_subscribers.push_back(std::move(handler));
}

void IrqController::Unregister(InterruptId id, void* owner) {
    ASSERT_MSG(static_cast<u32>(id) <= InterruptIdMax, "Invalid IRQ number");
    IrqContext& context = irq_contexts[static_cast<u32>(id)];
    // Waits out a Signal of this id on another thread, so after this the handler is neither
    // running nor about to run.
    std::scoped_lock lock{context.m_lock};
    context.persistent_handlers.erase(owner);
}

void IrqController::Signal(InterruptId id) {
    ASSERT_MSG(static_cast<u32>(id) <= InterruptIdMax, "Unexpected IRQ signaled");
    IrqContext& context = irq_contexts[static_cast<u32>(id)];
    // Checked before locking: the mutex is not recursive, so the thread would otherwise wait for a
    // lock it already holds.
    ASSERT_MSG(context.signaling.load(std::memory_order_relaxed) != std::this_thread::get_id(),
               "IRQ {} raised again by its own handler", static_cast<u32>(id));

    std::scoped_lock lock{context.m_lock};
    context.signaling.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (Common::Log::ShouldLog(spdlog::level::trace)) {
        const std::string_view name = NameOf(id);
        LOG_TRACE("Core", "IRQ signaled: {}",
                  name.empty() ? fmt::format("{}", static_cast<u32>(id)) : std::string{name});
    }
    for (auto& [owner, handler] : context.persistent_handlers) {
        handler(id);
    }
    if (!context.one_time_subscribers.empty()) {
        // Taken off the queue before it runs: of two queued subscribers, this signal runs the
        // first and the next signal the second.
        IrqHandler handler = std::move(context.one_time_subscribers.front());
        context.one_time_subscribers.pop_front();
        handler(id);
    }
    context.signaling.store(std::thread::id{}, std::memory_order_relaxed);
}

} // namespace Platform
