#pragma once

// Creating and deleting registered queues (the entries' side of the
// registry that GetEqueue reads).

#include <memory>
#include <string_view>

#include "core/libraries/kernel/equeue/equeue.h"

namespace Libraries::Kernel {

// Handles from 262144 up, never reused.
int NextEqueueHandle();
std::shared_ptr<EqueueInternal> CreateEqueue(std::string_view name, int handle);
// Removes and closes the queue; false when there is none.
bool DeleteEqueue(OrbisKernelEqueue eq);

} // namespace Libraries::Kernel
