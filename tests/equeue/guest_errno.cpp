#include "kernel_service.h"

namespace Libraries::Kernel {

// Stands in for the guest runtime's per-thread errno.
int* __Error() {
    thread_local int error = 0;
    return &error;
}

} // namespace Libraries::Kernel
