// Result codes of the kernel-family guest entries: 0x80020000 plus the
// guest's error number. POSIX-named entries return the low 16 bits, which is
// the error number itself.
#pragma once

#include <cstdint>

constexpr int32_t KERNEL_EPERM = int32_t(0x80020001);
constexpr int32_t KERNEL_ESRCH = int32_t(0x80020003);
constexpr int32_t KERNEL_EDEADLK = int32_t(0x8002000B);
constexpr int32_t KERNEL_ENOMEM = int32_t(0x8002000C);
constexpr int32_t KERNEL_EACCES = int32_t(0x8002000D);
// A pointer the host may not read or write through.
constexpr int32_t KERNEL_EFAULT = int32_t(0x8002000E);
constexpr int32_t KERNEL_EBUSY = int32_t(0x80020010);
constexpr int32_t KERNEL_EINVAL = int32_t(0x80020016);
constexpr int32_t KERNEL_ENOSPC = int32_t(0x8002001C);
constexpr int32_t KERNEL_EAGAIN = int32_t(0x80020023);
constexpr int32_t KERNEL_ETIMEDOUT = int32_t(0x8002003C);
constexpr int32_t KERNEL_ECANCELED = int32_t(0x80020055);

constexpr int32_t posix_code(int32_t kernel_code) {
    return kernel_code & 0xFFFF;
}

constexpr int32_t kernel_code(int32_t guest_errno) {
    return int32_t(0x80020000u | uint32_t(guest_errno));
}

// The guest's error numbers (its errno values) that the runtime sets itself.
constexpr int32_t GUEST_ENOMEM = posix_code(KERNEL_ENOMEM);
constexpr int32_t GUEST_ENODEV = 19;
constexpr int32_t GUEST_EINVAL = posix_code(KERNEL_EINVAL);
constexpr int32_t GUEST_EFAULT = posix_code(KERNEL_EFAULT);
