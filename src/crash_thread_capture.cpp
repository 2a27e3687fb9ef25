#include "crash_thread_capture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "host_lock.h"
#include "runtime_host.h"
#include "win32_crash.h"

namespace {

// One request at a time. The state word holds the request's sequence number
// in its upper half and, in its lower half, the thread asked for (0 when no
// request is open) or one of the answer codes below; a handler claims the
// request with one compare-and-swap on the whole word, so a handler that
// comes after its request was given up cannot answer a later one, even for
// the same thread.
constexpr uint32_t IDLE = 0;
constexpr uint32_t WRITING = 0xFFFFFFFF;
constexpr uint32_t ANSWERED = 0xFFFFFFFE;

struct CaptureSlot {
    std::atomic<uint64_t> state{IDLE};
    // Bumped at every change the other side waits for.
    std::atomic<uint32_t> wakes{0};
    ucontext_t registers;
};
CaptureSlot slot;
HostLock capture_lock;
uint32_t sequence;
std::atomic<bool> installed{false};

uint64_t word(uint64_t request, uint32_t code) {
    return request << 32 | code;
}

void notify() {
    slot.wakes.fetch_add(1, std::memory_order_release);
    host_futex_wake(&slot.wakes, INT_MAX);
}

// Sleeps until the next notification, at most until `deadline`; false once
// the deadline has passed. `seen` is the notification count read before the
// caller last looked at the state.
bool wait_until(uint32_t seen, uint64_t deadline) {
    const uint64_t now = host_monotonic_ns();
    if (now >= deadline) {
        return false;
    }
    const uint64_t left = deadline - now;
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    host_futex_wait(&slot.wakes, seen, &timeout);
    return true;
}

int capture_signal() {
    return SIGRTMIN + 6;
}

// Only async-signal-safe work: copy the registers, publish them and wait
// (bounded) until the caller has walked this thread's stack.
void on_capture(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    uint64_t asked = slot.state.load(std::memory_order_acquire);
    const uint64_t request = asked >> 32;
    if (static_cast<uint32_t>(asked) != static_cast<uint32_t>(gettid()) ||
        !slot.state.compare_exchange_strong(asked, word(request, WRITING))) {
        errno = saved_errno;
        return;
    }
    std::memcpy(&slot.registers, context, sizeof slot.registers);
    slot.state.store(word(request, ANSWERED), std::memory_order_release);
    notify();
    const uint64_t deadline = host_monotonic_ns() + CRASH_CAPTURE_HOLD_NS;
    for (;;) {
        const uint32_t seen = slot.wakes.load(std::memory_order_acquire);
        uint64_t held = word(request, ANSWERED);
        if (slot.state.load(std::memory_order_acquire) != held) {
            break;
        }
        if (!wait_until(seen, deadline)) {
            // Never let go: go on regardless, telling the caller so.
            if (slot.state.compare_exchange_strong(held, word(request, IDLE))) {
                notify();
            }
            break;
        }
    }
    errno = saved_errno;
}

void install() {
    if (installed.load(std::memory_order_acquire)) {
        return;
    }
    struct sigaction action{};
    action.sa_sigaction = on_capture;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(capture_signal(), &action, nullptr);
    installed.store(true, std::memory_order_release);
}

void push(CrashStack* stack, uint64_t address) {
    stack->frames[stack->count++] = address;
}

// One guest frame outwards: guest code keeps frame pointers (a frame just
// set up has RBP equal to RSP); before its frame is set up, the return
// address is on top of the stack.
bool guest_caller(greg_t* gregs) {
    const auto rsp = static_cast<uint64_t>(gregs[REG_RSP]);
    const auto rbp = static_cast<uint64_t>(gregs[REG_RBP]);
    uint64_t record[2];
    if (rbp >= rsp) {
        if (!crash_win_safe_read(rbp, record, sizeof record)) {
            return false;
        }
        gregs[REG_RBP] = static_cast<greg_t>(record[0]);
        gregs[REG_RSP] = static_cast<greg_t>(rbp + 16);
    } else {
        if (!crash_win_safe_read(rsp, &record[1], sizeof record[1])) {
            return false;
        }
        gregs[REG_RSP] = static_cast<greg_t>(rsp + 8);
    }
    gregs[REG_RIP] = static_cast<greg_t>(record[1]);
    return true;
}

// Host frames from `state` (a host instruction) through their unwind tables,
// up to the first guest caller, whose registers are then left in `state`.
// False when the stack ends there.
bool host_callers(ucontext_t* state, bool interrupted, int limit, CrashStack* stack) {
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, state, interrupted ? UNW_INIT_SIGNAL_FRAME : 0) != 0) {
        stack->bad_frame = true;
        return false;
    }
    for (;;) {
        unw_word_t ip = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        if (ip == 0) {
            return false;
        }
        if (crash_win_is_guest_code(ip)) {
            unw_word_t sp = 0, bp = 0;
            unw_get_reg(&cursor, UNW_REG_SP, &sp);
            unw_get_reg(&cursor, UNW_X86_64_RBP, &bp);
            greg_t* gregs = state->uc_mcontext.gregs;
            gregs[REG_RIP] = static_cast<greg_t>(ip);
            gregs[REG_RSP] = static_cast<greg_t>(sp);
            gregs[REG_RBP] = static_cast<greg_t>(bp);
            return true;
        }
        push(stack, ip);
        if (stack->count == limit) {
            return false;
        }
        const int step = unw_step(&cursor);
        if (step <= 0) {
            stack->bad_frame = step < 0;
            return false;
        }
    }
}

}  // namespace

void crash_walk_stack(const ucontext_t* registers, int limit, CrashStack* stack) {
    limit = std::min(limit, CRASH_STACK_FRAMES);
    stack->count = 0;
    stack->bad_frame = false;
    // The unwinder keeps pointing into this copy while it walks.
    ucontext_t state = *registers;
    greg_t* gregs = state.uc_mcontext.gregs;
    bool interrupted = true;
    while (stack->count < limit && gregs[REG_RIP] != 0) {
        const auto rip = static_cast<uint64_t>(gregs[REG_RIP]);
        if (crash_win_is_guest_code(rip)) {
            push(stack, rip);
            if (!guest_caller(gregs)) {
                stack->bad_frame = true;
                return;
            }
        } else if (!host_callers(&state, interrupted, limit, stack)) {
            return;
        }
        interrupted = false;
    }
}

bool crash_capture_thread(pid_t tid, uint64_t timeout_ns, int limit, ucontext_t* registers,
                          CrashStack* stack) {
    if (tid == gettid()) {
        return false;
    }
    HostLocked locked(&capture_lock);
    install();
    const uint64_t request = ++sequence;
    uint64_t asked = word(request, static_cast<uint32_t>(tid));
    slot.state.store(asked, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, capture_signal()) != 0) {
        slot.state.store(IDLE, std::memory_order_release);
        return false;
    }
    const uint64_t deadline = host_monotonic_ns() + timeout_ns;
    for (;;) {
        const uint32_t seen = slot.wakes.load(std::memory_order_acquire);
        if (slot.state.load(std::memory_order_acquire) == word(request, ANSWERED)) {
            break;
        }
        if (!wait_until(seen, deadline)) {
            if (slot.state.compare_exchange_strong(asked, IDLE)) {
                return false;
            }
            // The handler is copying the registers, which takes no time
            // once it runs: wait for it.
            sched_yield();
        }
    }
    std::memcpy(registers, &slot.registers, sizeof *registers);
    crash_walk_stack(registers, limit, stack);
    uint64_t held = word(request, ANSWERED);
    const bool still_stopped = slot.state.compare_exchange_strong(held, IDLE);
    notify();
    return still_stopped;
}

int crash_capture_frames(pid_t tid, uint64_t timeout_ns, uint64_t* frames, int limit) {
    ucontext_t registers;
    CrashStack stack;
    if (!crash_capture_thread(tid, timeout_ns, limit, &registers, &stack)) {
        return 0;
    }
    std::copy(stack.frames, stack.frames + stack.count, frames);
    return stack.count;
}
