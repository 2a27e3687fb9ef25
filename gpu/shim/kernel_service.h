#pragma once

// The kernel service thread "zov:kernel_service": the only thread that runs
// the I/O context whose timers serve the guest's kernel event queues. Other
// threads arm timers on io_context and then wake the thread.

#include <boost/asio/io_context.hpp>

namespace Libraries::Kernel {

extern boost::asio::io_context io_context;

// Starts the thread (a running one is first stopped and joined).
void StartKernelService();
// Wakes the thread to run io_context until it has no more work.
void KernelSignalRequest();

// The calling thread's guest errno, shared with the guest runtime.
int* __Error();

} // namespace Libraries::Kernel
