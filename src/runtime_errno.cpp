#include "runtime_errno.h"

#include <cstdint>

namespace {
thread_local int32_t guest_errno = 0;
}  // namespace

int* runtime_errno() {
    return &guest_errno;
}
