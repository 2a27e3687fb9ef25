/*
 * Hands the kernel library the guest runtime's own errno location.
 */
#include "kernel_service.h"
#include "runtime_errno.h"

namespace Libraries::Kernel {

int* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel
