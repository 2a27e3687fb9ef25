#pragma once

// Which guest code sites cause the page manager's faults: recorded per
// statistics window when ZOV_FRAME_STATS or ZOV_FAULT_SITES is set, printed
// and reset by PageManager::ReportFaultSites. Recording is async-signal-safe.

#include "common/types.h"

namespace VideoCore::FaultSites {

// Either variable set to any value; read once.
bool Enabled();

// Records the site of the fault this thread is handling (from the fault's
// ucontext_t) and makes it the thread's current site.
void Record(void* context, VAddr fault_address, bool is_write);

// This thread handles no fault any more (or one that is not recorded).
void ClearCurrent();

} // namespace VideoCore::FaultSites
