#pragma once

// The driver's GPU event entries on the game's kernel event queues.

#include "common/types.h"

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Libraries::GnmDriver {

// Interrupt id (up to 64) as a graphics-core event of the queue; 0x80020009
// for no queue, 0x80020016 for an id above 64.
s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(s64 eq, u64 id);
// The low 32 bits of the event's data: the interrupt id of a GPU event.
s32 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev);

} // namespace Libraries::GnmDriver
