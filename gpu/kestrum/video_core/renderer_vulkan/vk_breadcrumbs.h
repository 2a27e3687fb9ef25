#pragma once

// GPU breadcrumbs: where each command stream stood when the device was lost.
// Only the device-lost report header exists so far; the notes and markers of
// the command streams join it with the scheduler.

namespace Vulkan::Breadcrumbs {

// Prints the report once per process when ZOV_BREADCRUMBS begins with '1';
// never stops the process (the caller does).
void ReportDeviceLost(const char* where);

} // namespace Vulkan::Breadcrumbs
