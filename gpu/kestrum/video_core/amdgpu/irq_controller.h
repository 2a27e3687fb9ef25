#pragma once

// Carries the GPU's interrupts to the driver's handlers: per interrupt,
// persistent handlers keyed by their owner and one-shot subscribers of which
// each signal runs the oldest.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
#define ZOV_INTERRUPT(name, id) name = id,
#include "video_core/amdgpu/interrupt_ids.inc"
#undef ZOV_INTERRUPT
};
inline constexpr u32 InterruptIdMax = 64;

// The enumerator's name; empty for an id without one.
std::string_view NameOf(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

struct IrqContext {
    std::map<void*, IrqHandler> persistent_handlers;
    std::deque<IrqHandler> one_time_subscribers;
    std::mutex m_lock;
    // The thread running this interrupt's handlers, to catch a handler that
    // raises its own interrupt.
    std::atomic<std::thread::id> signaling{};
};

class IrqController {
public:
    // A handler that runs on every signal of id until it is unregistered;
    // one per owner (a second is a fatal stop).
    void Register(InterruptId id, IrqHandler handler, void* owner);
    // A handler that runs on one later signal of id.
    void RegisterOnce(InterruptId id, IrqHandler handler);
    // Removes the owner's persistent handler of id, if there is one.
    void Unregister(InterruptId id, void* owner);
    // Runs the handlers of id on the calling thread, under the context's
    // lock: every persistent one, then the oldest one-shot.
    void Signal(InterruptId id);

private:
    // Every id's context exists from the start, so finding one needs no lock.
    std::array<IrqContext, InterruptIdMax + 1> irq_contexts;
};

} // namespace Platform
