#pragma once

// Reads the faulting thread's state from an access fault's context (the
// ucontext_t a SA_SIGINFO handler receives).

#include "common/types.h"

namespace Common {

void* GetRip(void* context);
// True when the fault was a write access.
bool IsWriteError(void* context);

} // namespace Common
