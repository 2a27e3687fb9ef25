/*
 * Thin wrappers over Linux and glibc calls that give the diagnostics plain integers, text and
 * flags. Failures that are reported come back as false, -1, 0 or a fallback value. ThreadCpuClock
 * and ReadThreadCpuClockNs form a pair: the first makes the handle on the thread to be measured,
 * the second accepts it, including the -1 of a failed call.
 */
#include "zov_platform.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace ZovPlatform {

bool GetUsage(bool thread, Usage& out) {
    rusage usage{};
    if (getrusage(thread ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        return false;
    }
    // Seconds and microseconds are joined into one count: 2 s and 500 us give 2'000'500.
    out.user_us = static_cast<u64>(usage.ru_utime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec;
    out.sys_us = static_cast<u64>(usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_stime.tv_usec;
    out.invol_switches = 0;
    out.vol_switches = 0;
    out.minor_faults = thread ? 0 : static_cast<u64>(usage.ru_minflt + usage.ru_majflt);
    return true;
}

u32 CurrentThreadId() {
    return static_cast<u32>(gettid());
}

int ThreadCpuClock() {
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) {
        return -1;
    }
    return static_cast<int>(clock);
}

u64 ReadThreadCpuClockNs(int clock) {
    timespec time{};
    if (clock == -1 || clock_gettime(static_cast<clockid_t>(clock), &time) != 0) {
        return 0;
    }
    return static_cast<u64>(time.tv_sec) * 1'000'000'000 + static_cast<u64>(time.tv_nsec);
}

void DescribeAddress(const void* address, char* out, u64 size) {
    Dl_info info{};
    // Unlike most calls here, dladdr returns 0 on failure.
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fbase != nullptr) {
        std::snprintf(out, size, "%s+0x%llx", info.dli_fname,
                      static_cast<unsigned long long>(static_cast<const char*>(address) -
                                                      static_cast<const char*>(info.dli_fbase)));
    } else {
        std::snprintf(out, size, "%p", address);
    }
}

u64 CaptureStack(void** frames, u64 count) {
    // The count is clamped to 65536 before the cast, since a larger u64 could turn negative as an
    // int.
    const int captured = backtrace(frames, static_cast<int>(std::min<u64>(count, 1 << 16)));
    return captured > 0 ? static_cast<u64>(captured) : 0;
}

bool ReadProcessMemory(const void* source, void* destination, u64 size) {
    if (size == 0) {
        return true;
    }
    const iovec local{destination, size};
    const iovec remote{const_cast<void*>(source), size};
    // The kernel does the copying, so an unmapped source gives an error or a short count instead
    // of a signal. After a short count the destination may be partly filled.
    const ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return read == static_cast<ssize_t>(size);
}

} // namespace ZovPlatform

namespace ZovThreads {

u32 Available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can be narrower than the machine; the hardware count, which may be 0 when
    // unknown, is only the fallback.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) {
            return static_cast<u32>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void MakeBackground() {
    // SCHED_IDLE requires a static priority of 0, which the empty initializer supplies.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

} // namespace ZovThreads
