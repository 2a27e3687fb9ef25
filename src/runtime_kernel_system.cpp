// Signal bookkeeping, resource use and the system queries made through sysctl.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_errno.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "win32_compat.h"

namespace {

// Valid signal numbers are 1 to 127; slot 0 of the handler array stays unused.
constexpr int32_t kSignalCount = 128;
constexpr int32_t kSigBlock = 1;
constexpr int32_t kSigUnblock = 2;
constexpr int32_t kSigSetmask = 3;
constexpr int32_t kProcessorCount = 7;
constexpr int32_t kExitUnsupported = 21;
// The most numbers of a sysctl name ever read: the two matched and the eight
// an unsupported name's stop line shows.
constexpr uint32_t kMibRead = 8;

// Recorded so that signal() can hand back the previous handler; no signal is
// ever delivered to the guest.
std::atomic<void*> handlers[kSignalCount];
// Each thread has its own mask, which starts with no signal blocked.
thread_local GuestSigset signal_mask;

// Returns -1 so that callers can set errno and leave in a single statement.
int32_t fail(int32_t guest_errno) {
    *runtime_errno() = guest_errno;
    return -1;
}

// 2,500,000 us becomes 2 s and 500,000 us.
GuestTimeval to_timeval(uint64_t us) {
    return {int64_t(us / 1'000'000), int64_t(us % 1'000'000)};
}

// A 32-bit answer in the caller's buffer; the length becomes 4.
int32_t answer_int(int32_t value, void* old, size_t* oldlen) {
    if (oldlen == nullptr) {
        return fail(GUEST_EINVAL);
    }
    if (!runtime_guest_check_out("sysctl", oldlen)) {
        return fail(GUEST_EFAULT);
    }
    // A null buffer is a question about size: nothing is copied, but the length is still set to 4.
    if (old != nullptr) {
        // A buffer that is too small fails before either the value or the length is written.
        if (*oldlen < sizeof(int32_t)) {
            return fail(GUEST_ENOMEM);
        }
        if (!runtime_guest_check("sysctl", old, sizeof(value), GuestAccess::Write)) {
            return fail(GUEST_EFAULT);
        }
        // Copied bytewise because the guest's buffer need not be aligned for a 32-bit store.
        std::memcpy(old, &value, sizeof(value));
    }
    *oldlen = sizeof(int32_t);
    return 0;
}

int32_t answer_random(void* old, const size_t* oldlen) {
    if (old == nullptr || oldlen == nullptr) {
        return fail(GUEST_EINVAL);
    }
    if (!runtime_guest_check_object("sysctl", oldlen) ||
        !runtime_guest_check("sysctl", old, *oldlen, GuestAccess::Write)) {
        return fail(GUEST_EFAULT);
    }
    auto* out = static_cast<unsigned char*>(old);
    // Fills the buffer four bytes at a time with a shorter last piece: a length of 10 is served as
    // 4, 4 and 2.
    for (size_t done = 0; done < *oldlen; done += 4) {
        if (runtime_random(out + done, std::min<size_t>(4, *oldlen - done)) != 0) {
            // The host's errno must be translated before the guest sees it. Pieces filled before
            // the failure stay in the buffer.
            return fail(runtime_guest_errno(errno));
        }
    }
    return 0;
}

// Prints at most the eight numbers that guest_sysctl has checked as readable; printing more would
// read unchecked guest memory.
[[noreturn]] void stop_unsupported(const int32_t* name, uint32_t namelen) {
    std::fprintf(stderr, "STOP: unsupported sysctl mib");
    for (uint32_t i = 0; i < std::min(namelen, kMibRead); i++) {
        std::fprintf(stderr, " %d", name[i]);
    }
    std::fprintf(stderr, "\n");
    host_end_process(kExitUnsupported);
}

} // namespace

void* guest_signal(int32_t sig, void* handler) {
    // Checked before indexing the array. The -1 returned as a pointer is the usual SIG_ERR value.
    if (sig < 1 || sig >= kSignalCount) {
        *runtime_errno() = GUEST_EINVAL;
        return reinterpret_cast<void*>(intptr_t(-1));
    }
    // Swapped in one atomic step, so threads that set the same signal at once each get back a
    // different predecessor. The first call for a signal returns null.
    void* previous = handlers[sig].exchange(handler);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", sig);
    return previous;
}

int32_t guest_sigprocmask(int32_t how, const GuestSigset* set, GuestSigset* old) {
    // Both pointers are checked up front, so a bad one changes neither the mask nor the caller's
    // memory.
    if ((old != nullptr && !runtime_guest_check_out("sigprocmask", old)) ||
        (set != nullptr && !runtime_guest_check_object("sigprocmask", set))) {
        return fail(GUEST_EFAULT);
    }
    if (old != nullptr) {
        *old = signal_mask;
    }
    // Without a new set the call is a query, and the value of how is not looked at.
    if (set == nullptr) {
        return 0;
    }
    for (int word = 0; word < 4; word++) {
        uint32_t& bits = signal_mask.bits[word];
        switch (how) {
        case kSigBlock:
            bits |= set->bits[word];
            break;
        case kSigUnblock:
            bits &= ~set->bits[word];
            break;
        case kSigSetmask:
            bits = set->bits[word];
            break;
        default:
            // Reached on the first word, before a change to the mask, so an unknown how leaves it
            // intact; the old mask has already been handed out.
            return fail(GUEST_EINVAL);
        }
    }
    return 0;
}

int32_t guest_sigfillset(GuestSigset* set) {
    if (set == nullptr) {
        return fail(GUEST_EINVAL);
    }
    if (!runtime_guest_check_out("sigfillset", set)) {
        return fail(GUEST_EFAULT);
    }
    std::fill(std::begin(set->bits), std::end(set->bits), ~0u);
    return 0;
}

int32_t guest_sigemptyset(GuestSigset* set) {
    if (set == nullptr) {
        return fail(GUEST_EINVAL);
    }
    if (!runtime_guest_check_out("sigemptyset", set)) {
        return fail(GUEST_EFAULT);
    }
    std::fill(std::begin(set->bits), std::end(set->bits), 0u);
    return 0;
}

int32_t guest_getrusage(int32_t who, GuestRusage* out) {
    // The two accepted values are passed on unchanged to runtime_cpu_times, where cpu_time_ns
    // likewise uses 0 for the process and 1 for the thread.
    if ((who != 0 && who != 1) || out == nullptr) {
        return fail(GUEST_EINVAL);
    }
    if (!runtime_guest_check_out("getrusage", out)) {
        return fail(GUEST_EFAULT);
    }
    *out = {};
    // The two times are the sole fields filled in; the rest of the record stays zero.
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    runtime_cpu_times(who, &user_us, &system_us);
    out->utime = to_timeval(user_us);
    out->stime = to_timeval(system_us);
    return 0;
}

int32_t guest_sysctl(const int32_t* name, uint32_t namelen, void* old, size_t* oldlen,
                     const void* new_value, size_t) {
    // Two numbers are the least that the comparisons below read. Setting a value is not supported,
    // so a non-null new value is refused.
    if (name == nullptr || namelen < 2 || new_value != nullptr) {
        return fail(GUEST_EINVAL);
    }
    // The checked range matches what is read later: 8 bytes for two numbers, and 32 for eight or
    // more.
    if (!runtime_guest_check("sysctl", name, std::min(namelen, kMibRead) * sizeof(int32_t),
                             GuestAccess::Read)) {
        return fail(GUEST_EFAULT);
    }
    // The first two numbers alone decide the answer; further ones are ignored.
    if (name[0] == 6 && name[1] == 3) {
        return answer_int(kProcessorCount, old, oldlen);
    }
    if (name[0] == 6 && name[1] == 7) {
        return answer_int(get_pagesize(), old, oldlen);
    }
    if (name[0] == 1 && name[1] == 37) {
        return answer_random(old, oldlen);
    }
    // Does not return, which is why no value follows; an unknown name ends the process instead of
    // giving the guest an error.
    stop_unsupported(name, namelen);
}
