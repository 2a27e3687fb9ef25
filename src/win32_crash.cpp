#include "win32_crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crash_hw_watch.h"
#include "runtime_host.h"
#include "win32_compat.h"

// The graphics stack's log of guest writes; absent when it is not linked.
extern "C" void zovgpu_dump_guest_writes(void* exception_pointers) __attribute__((weak));

namespace {

constexpr int CRASH_EXIT_CODE = 139;
// Addresses above this are no user-space frame pointer.
constexpr uint64_t HIGHEST_APPLICATION_ADDRESS = 0x00007FFFFFFFFFFF;
constexpr int GUEST_FRAMES = 24;
constexpr int HOST_FRAMES = 48;

// A fault as the report describes it: a Windows exception code, the
// instruction address and, for access violations, {access kind, data address}.
struct Exception {
    uint32_t code;
    uint64_t address;
    int parameter_count;
    uint64_t parameters[2];
    ucontext_t* context;
};

enum : uint64_t { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_EXECUTE = 8 };

uint64_t guest_base, guest_size;
uint64_t traps_base, traps_size;
char user_dir[1024];
std::atomic<CrashFaultDispatch> fault_dispatch{nullptr};
std::atomic<pid_t> reporting{0};
std::atomic<bool> dumped{false};

bool in_range(uint64_t address, uint64_t base, uint64_t size) {
    return address >= base && address - base < size;
}

}  // namespace

uint64_t crash_win_guest_base() {
    return guest_base;
}

bool crash_win_is_guest_code(uint64_t address) {
    return in_range(address, guest_base, guest_size) || in_range(address, traps_base, traps_size);
}

namespace {

uint64_t reg(const ucontext_t* context, int index) {
    return static_cast<uint64_t>(context->uc_mcontext.gregs[index]);
}

uint32_t float_code(int si_code) {
    switch (si_code) {
    case FPE_FLTDIV: return 0xC000008E;
    case FPE_FLTRES: return 0xC000008F;
    case FPE_FLTOVF: return 0xC0000091;
    case FPE_FLTUND: return 0xC0000093;
    default: return 0xC0000090;  // invalid operation
    }
}

Exception classify(int signal, const siginfo_t* info, ucontext_t* context) {
    const uint64_t rip = reg(context, REG_RIP);
    const uint64_t data = reinterpret_cast<uint64_t>(info->si_addr);
    Exception e{0, rip, 0, {0, 0}, context};
    switch (signal) {
    case SIGSEGV:
        if (info->si_code == SI_KERNEL) {
            e.code = CRASH_PRIVILEGED_INSTRUCTION;
            break;
        }
        e.code = host_thread_in_stack_guard(data) ? CRASH_STACK_OVERFLOW : CRASH_ACCESS_VIOLATION;
        e.parameter_count = 2;
        e.parameters[0] = data == rip               ? ACCESS_EXECUTE
                          : (reg(context, REG_ERR) & 2) ? ACCESS_WRITE
                                                        : ACCESS_READ;
        e.parameters[1] = data;
        break;
    case SIGBUS:
        e.code = info->si_code == BUS_ADRALN ? CRASH_MISALIGNED_DATA : CRASH_IN_PAGE_ERROR;
        break;
    case SIGILL:
        e.code = CRASH_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        e.code = info->si_code == FPE_INTDIV   ? CRASH_INTEGER_DIVIDE_BY_ZERO
                 : info->si_code == FPE_INTOVF ? CRASH_INTEGER_OVERFLOW
                                               : float_code(info->si_code);
        break;
    default:  // SIGTRAP: int3 arrives as SI_KERNEL with RIP past the one-byte instruction
        if (info->si_code == SI_KERNEL || info->si_code == TRAP_BRKPT) {
            e.code = CRASH_BREAKPOINT;
            e.address = rip - 1;
        } else {
            e.code = CRASH_SINGLE_STEP;
        }
        break;
    }
    return e;
}

}  // namespace

void crash_win_describe(char out[512], uint64_t address) {
    if (in_range(address, guest_base, guest_size)) {
        snprintf(out, 512, "guest+0x%llx",
                 static_cast<unsigned long long>(address - guest_base));
        return;
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname && info.dli_fname[0]) {
        const char* slash = strrchr(info.dli_fname, '/');
        snprintf(out, 512, "%s+0x%llx", slash ? slash + 1 : info.dli_fname,
                 static_cast<unsigned long long>(address -
                                                 reinterpret_cast<uint64_t>(info.dli_fbase)));
        return;
    }
    snprintf(out, 512, "0x%llx", static_cast<unsigned long long>(address));
}

namespace {

// Only the first crashing thread reports. Another one gives the report time
// to finish, then ends the process; the reporting thread faulting again
// inside its report ends it at once.
void claim_report() {
    const pid_t self = gettid();
    pid_t expected = 0;
    if (reporting.compare_exchange_strong(expected, self)) {
        return;
    }
    if (expected != self) {
        timespec wait{3, 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    _exit(CRASH_EXIT_CODE);
}

// A minidump writer does not exist on this host: the attempt always fails.
int crash_win_write_minidump(const char*, const Exception*) {
    errno = ENOSYS;
    return 0;
}

// The minidump step of a crash: at most one attempt per process, into the
// crash folder below the chosen user directory.
void write_minidump(const Exception* e) {
    const char* off = getenv("ZOV_NO_MINIDUMP");
    if ((off && off[0] == '1') || dumped.exchange(true)) {
        return;
    }
    char path[1280] = "";
    if (user_dir[0]) {
        snprintf(path, sizeof path, "%s/crashes", user_dir);
        mkdir(user_dir, 0755);
        mkdir(path, 0755);
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        const size_t folder = strlen(path);
        snprintf(path + folder, sizeof path - folder, "/crash-%04u%02u%02u-%02u%02u%02u-%lu.dmp",
                 local.tm_year + 1900u, local.tm_mon + 1u, static_cast<unsigned>(local.tm_mday),
                 static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                 static_cast<unsigned>(local.tm_sec), static_cast<unsigned long>(getpid()));
    }
    if (path[0] && crash_win_write_minidump(path, e)) {
        fprintf(stderr, "Crash: minidump kept as %s\n", path);
    } else {
        fprintf(stderr, "Crash: minidump not written (error %lu)\n",
                static_cast<unsigned long>(path[0] ? errno : ENOENT));
    }
    fflush(stderr);
}

void crash_win_dump(const Exception& e) {
    const uint64_t rip = reg(e.context, REG_RIP);
    fprintf(stderr, "Crash: pid %lu tid %lu code 0x%08lx address %p rip 0x%llx",
            static_cast<unsigned long>(getpid()), static_cast<unsigned long>(gettid()),
            static_cast<unsigned long>(e.code), reinterpret_cast<void*>(e.address),
            static_cast<unsigned long long>(rip));
    if (in_range(rip, guest_base, guest_size)) {
        fprintf(stderr, " guest offset 0x%llx", static_cast<unsigned long long>(rip - guest_base));
    }
    fputc('\n', stderr);
    fflush(stderr);
    write_minidump(&e);
}

}  // namespace

bool crash_win_safe_read(uint64_t address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

namespace {

void print_registers(const ucontext_t* c) {
    fprintf(stderr,
            "  rax=%016llx rbx=%016llx rcx=%016llx rdx=%016llx\n"
            "  rsi=%016llx rdi=%016llx rbp=%016llx rsp=%016llx\n",
            (unsigned long long)reg(c, REG_RAX), (unsigned long long)reg(c, REG_RBX),
            (unsigned long long)reg(c, REG_RCX), (unsigned long long)reg(c, REG_RDX),
            (unsigned long long)reg(c, REG_RSI), (unsigned long long)reg(c, REG_RDI),
            (unsigned long long)reg(c, REG_RBP), (unsigned long long)reg(c, REG_RSP));
    fprintf(stderr,
            "  r8=%016llx r9=%016llx r10=%016llx r11=%016llx\n"
            "  r12=%016llx r13=%016llx r14=%016llx r15=%016llx\n",
            (unsigned long long)reg(c, REG_R8), (unsigned long long)reg(c, REG_R9),
            (unsigned long long)reg(c, REG_R10), (unsigned long long)reg(c, REG_R11),
            (unsigned long long)reg(c, REG_R12), (unsigned long long)reg(c, REG_R13),
            (unsigned long long)reg(c, REG_R14), (unsigned long long)reg(c, REG_R15));
}

void print_code_bytes(uint64_t rip) {
    unsigned char code[160];
    if (!crash_win_safe_read(rip - 128, code, sizeof code)) {
        return;
    }
    fputs("  code[rip-128..rip+32]:", stderr);
    for (const unsigned char byte : code) {
        fprintf(stderr, " %02x", byte);
    }
    fputc('\n', stderr);
}

}  // namespace

// Follows the frame-pointer chain: {next frame, return address} at each frame.
void crash_win_print_frames(uint64_t frame, int limit) {
    char where[512];
    for (int i = 0; i < limit; i++) {
        uint64_t record[2];
        if (!crash_win_safe_read(frame, record, sizeof record) || record[0] <= frame) {
            return;
        }
        crash_win_describe(where, record[1]);
        fprintf(stderr, "  #%d %s\n", i, where);
        frame = record[0];
    }
}

namespace {

void print_host_frames() {
    void* frames[HOST_FRAMES];
    const int count = backtrace(frames, HOST_FRAMES);
    char where[512];
    for (int i = 0; i < count; i++) {
        crash_win_describe(where, reinterpret_cast<uint64_t>(frames[i]));
        fprintf(stderr, "  host #%u %s\n", static_cast<unsigned>(i), where);
    }
}

void report_exception(const Exception& e) {
    char where[512];
    crash_win_describe(where, e.address);
    fprintf(stderr, "%s fault 0x%08lx at %s", crash_win_is_guest_code(e.address) ? "Guest" : "Host",
            static_cast<unsigned long>(e.code), where);
    if (e.code == CRASH_ACCESS_VIOLATION && e.parameter_count >= 2) {
        fprintf(stderr, ", %s address %p",
                e.parameters[0] == ACCESS_WRITE     ? "writing"
                : e.parameters[0] == ACCESS_EXECUTE ? "executing"
                                                    : "reading",
                reinterpret_cast<void*>(e.parameters[1]));
    }
    const pid_t tid = gettid();
    char name[64] = "";
    if (!runtime_win_thread_name(tid, name, sizeof name)) {
        name[0] = '\0';
    }
    fprintf(stderr, " (thread %lu %s)\n", static_cast<unsigned long>(tid), name);

    print_registers(e.context);
    print_code_bytes(reg(e.context, REG_RIP));
    const uint64_t rbp = reg(e.context, REG_RBP);
    crash_win_print_frames(rbp, GUEST_FRAMES);
    if (rbp <= HIGHEST_APPLICATION_ADDRESS) {
        print_host_frames();
    }
    if (fault_dispatch.load(std::memory_order_acquire) && e.code == CRASH_ACCESS_VIOLATION &&
        zovgpu_dump_guest_writes) {
        zovgpu_dump_guest_writes(e.context);
    }
    fflush(nullptr);
}

[[noreturn]] void terminate() {
    fflush(nullptr);
    _exit(CRASH_EXIT_CODE);
}

[[noreturn]] void crash(const Exception& e) {
    claim_report();
    crash_win_dump(e);
    report_exception(e);
    terminate();
}

// Entered in place of the faulting instruction: resumes at the thread's
// armed recovery point, whose runtime_setjmp then returns 1.
extern "C" [[noreturn]] void recover_jump() {
    RuntimeRecoverBuf* buffer = runtime_fault_recover;
    runtime_fault_recover = nullptr;
    runtime_longjmp(buffer);
}

void on_fault(int signal, siginfo_t* info, void* raw_context) {
    auto* context = static_cast<ucontext_t*>(raw_context);
    const int saved_errno = errno;
    if (signal == SIGTRAP && crash_hw_watch_trap(info, context)) {
        errno = saved_errno;
        return;
    }
    const Exception e = classify(signal, info, context);
    if (e.code == CRASH_ACCESS_VIOLATION && e.parameter_count >= 2) {
        const CrashFaultDispatch dispatch = fault_dispatch.load(std::memory_order_acquire);
        if (dispatch && dispatch(context, reinterpret_cast<void*>(e.parameters[1]))) {
            errno = saved_errno;
            return;
        }
        if (runtime_fault_recover) {
            // Below the red zone, aligned as right after a call.
            greg_t* gregs = context->uc_mcontext.gregs;
            gregs[REG_RSP] = (gregs[REG_RSP] & ~greg_t{15}) - 520;
            gregs[REG_RIP] = reinterpret_cast<greg_t>(&recover_jump);
            errno = saved_errno;
            return;
        }
    }
    // Nobody else on this host takes faults: whether in guest or in host
    // code, an unhandled fault is a crash.
    crash(e);
}

}  // namespace

void crash_win_install() {
    host_thread_signal_stack();
    // The unwinder loads itself on first use, which the report must not do.
    void* warm[1];
    backtrace(warm, 1);
    struct sigaction action{};
    action.sa_sigaction = on_fault;
    // NODEFER: a fault inside the report reaches claim_report, which ends
    // the process with the crash code instead of the kernel killing it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
        sigaction(signal, &action, nullptr);
    }
}

void crash_win_set_user_dir(const char* user) {
    snprintf(user_dir, sizeof user_dir, "%s", user);
}

void crash_win_set_traps(uint64_t base, uint64_t size) {
    traps_base = base;
    traps_size = size;
}

void crash_win_set_fault_dispatch(CrashFaultDispatch dispatch) {
    fault_dispatch.store(dispatch, std::memory_order_release);
}

extern "C" void crash_win_set_guest(uint64_t base, uint64_t size) {
    guest_base = base;
    guest_size = size;
}

extern "C" void crash_win_dump_fatal(const char* reason) {
    fprintf(stderr, "Fatal: %s (pid %lu tid %lu)\n", reason ? reason : "(null)",
            static_cast<unsigned long>(getpid()), static_cast<unsigned long>(gettid()));
    fflush(stderr);
    write_minidump(nullptr);
}
