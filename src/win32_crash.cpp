#include "win32_crash.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <Zydis/Zydis.h>

#include "crash_hw_watch.h"
#include "crash_thread_capture.h"
#include "host_lock.h"
#include "runtime_guest_pointer.h"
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
// Page-fault error code bits the kernel leaves in REG_ERR.
constexpr uint64_t PAGE_FAULT_WRITE = 0x2;
constexpr uint64_t PAGE_FAULT_FETCH = 0x10;
// The address a general-protection fault reports: the kernel gives none for
// an access through a non-canonical address.
constexpr uint64_t NON_CANONICAL_ADDRESS = ~uint64_t{0};

uint64_t guest_base, guest_size;
uint64_t traps_base, traps_size;
// Prepared beforehand, so that the minidump step only formats: the crash
// folder ("" before a user directory is set), the local time's offset from
// UTC and whether ZOV_NO_MINIDUMP switched the minidump off.
char crash_folder[1100];
int64_t utc_offset;
bool minidump_off;
std::atomic<CrashFaultDispatch> fault_dispatch{nullptr};
std::atomic<pid_t> reporting{0};
// The thread that writes crash reports, started beforehand: a fault handler
// only copies the fault and waits for it.
std::atomic<pid_t> reporter_tid{0};
std::atomic<bool> dumped{false};
// Set up before any fault, so the handler only decodes.
ZydisDecoder decoder;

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

// A general-protection fault: a privileged instruction, or (as far as the
// report is concerned) an access through a non-canonical address. An
// instruction that cannot be read or decoded counts as an access.
void classify_protection_fault(Exception* e, uint64_t rip) {
    unsigned char bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
    size_t length = sizeof bytes;
    // The instruction may end just before an unreadable page.
    while (length > 0 && !crash_win_safe_read(rip, bytes, length)) {
        length--;
    }
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const bool decoded =
        length > 0 && ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, length, &instruction,
                                                          operands));
    if (decoded && (instruction.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED)) {
        e->code = CRASH_PRIVILEGED_INSTRUCTION;
        return;
    }
    uint64_t access = ACCESS_READ;
    for (uint8_t i = 0; decoded && i < instruction.operand_count_visible; i++) {
        if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
            (operands[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
            access = ACCESS_WRITE;
        }
    }
    e->code = CRASH_ACCESS_VIOLATION;
    e->parameter_count = 2;
    e->parameters[0] = access;
    e->parameters[1] = NON_CANONICAL_ADDRESS;
}

Exception classify(int signal, const siginfo_t* info, ucontext_t* context) {
    const uint64_t rip = reg(context, REG_RIP);
    const uint64_t data = reinterpret_cast<uint64_t>(info->si_addr);
    Exception e{0, rip, 0, {0, 0}, context};
    switch (signal) {
    case SIGSEGV: {
        if (info->si_code == SI_KERNEL) {
            classify_protection_fault(&e, rip);
            break;
        }
        e.code = host_thread_in_stack_guard(data) ? CRASH_STACK_OVERFLOW : CRASH_ACCESS_VIOLATION;
        e.parameter_count = 2;
        const uint64_t error = reg(context, REG_ERR);
        e.parameters[0] = (error & PAGE_FAULT_FETCH)   ? ACCESS_EXECUTE
                          : (error & PAGE_FAULT_WRITE) ? ACCESS_WRITE
                                                       : ACCESS_READ;
        e.parameters[1] = data;
        break;
    }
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
// to finish, then ends the process; the reporting thread (or the reporter
// writing its report) faulting again ends it at once.
void claim_report() {
    const pid_t self = gettid();
    pid_t expected = 0;
    if (reporting.compare_exchange_strong(expected, self)) {
        return;
    }
    if (expected != self && self != reporter_tid.load()) {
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

// Calendar fields {year, month, day, hour, minute, second} of `seconds`
// since 1970, computed here: the C library's conversions take a time-zone
// lock that a crashing thread may hold.
void calendar(int64_t seconds, unsigned out[6]) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    // Days to a proleptic Gregorian date, counting 400-year eras from 0000-03-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    out[0] = static_cast<unsigned>(year_of_era + era * 400 + (month <= 2));
    out[1] = static_cast<unsigned>(month);
    out[2] = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    out[3] = static_cast<unsigned>(rest / 3600);
    out[4] = static_cast<unsigned>(rest / 60 % 60);
    out[5] = static_cast<unsigned>(rest % 60);
}

// The minidump step of a crash: at most one attempt per process, into the
// crash folder below the chosen user directory.
void write_minidump(const Exception* e) {
    if (minidump_off || dumped.exchange(true)) {
        return;
    }
    char path[1280] = "";
    if (crash_folder[0]) {
        unsigned local[6];
        calendar(static_cast<int64_t>(time(nullptr)) + utc_offset, local);
        snprintf(path, sizeof path, "%s/crash-%04u%02u%02u-%02u%02u%02u-%lu.dmp", crash_folder,
                 local[0], local[1], local[2], local[3], local[4], local[5],
                 static_cast<unsigned long>(getpid()));
    }
    if (path[0] && crash_win_write_minidump(path, e)) {
        fprintf(stderr, "Crash: minidump kept as %s\n", path);
    } else {
        fprintf(stderr, "Crash: minidump not written (error %lu)\n",
                static_cast<unsigned long>(path[0] ? errno : ENOENT));
    }
    fflush(stderr);
}

void crash_win_dump(const Exception& e, pid_t tid) {
    const uint64_t rip = reg(e.context, REG_RIP);
    fprintf(stderr, "Crash: pid %lu tid %lu code 0x%08lx address %p rip 0x%llx",
            static_cast<unsigned long>(getpid()), static_cast<unsigned long>(tid),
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
int crash_win_collect_frames(uint64_t frame, uint64_t* frames, int limit) {
    int count = 0;
    while (count < limit) {
        uint64_t record[2];
        if (!crash_win_safe_read(frame, record, sizeof record) || record[0] <= frame) {
            break;
        }
        frames[count++] = record[1];
        frame = record[0];
    }
    return count;
}

void crash_win_print_addresses(const uint64_t* frames, int count) {
    char where[512];
    for (int i = 0; i < count; i++) {
        crash_win_describe(where, frames[i]);
        fprintf(stderr, "  #%d %s\n", i, where);
    }
}

void crash_win_print_frames(uint64_t frame, int limit) {
    uint64_t frames[64];
    crash_win_print_addresses(frames, crash_win_collect_frames(frame, frames, std::min(limit, 64)));
}

namespace {

// The faulting thread's stack from its registers, walked while it waits.
void print_host_frames(const ucontext_t* context) {
    CrashStack stack;
    crash_walk_stack(context, HOST_FRAMES, &stack);
    char where[512];
    for (int i = 0; i < stack.count; i++) {
        crash_win_describe(where, stack.frames[i]);
        fprintf(stderr, "  host #%u %s\n", static_cast<unsigned>(i), where);
    }
}

void report_exception(const Exception& e, pid_t tid) {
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
    // The faulting thread may hold the name registry's lock.
    char name[64] = "";
    if (!runtime_win_thread_name_nowait(tid, name, sizeof name)) {
        name[0] = '\0';
    }
    fprintf(stderr, " (thread %lu %s)\n", static_cast<unsigned long>(tid), name);

    print_registers(e.context);
    print_code_bytes(reg(e.context, REG_RIP));
    const uint64_t rbp = reg(e.context, REG_RBP);
    crash_win_print_frames(rbp, GUEST_FRAMES);
    if (rbp <= HIGHEST_APPLICATION_ADDRESS) {
        print_host_frames(e.context);
    }
    if (fault_dispatch.load(std::memory_order_acquire) && e.code == CRASH_ACCESS_VIOLATION &&
        zovgpu_dump_guest_writes) {
        zovgpu_dump_guest_writes(e.context);
    }
    fflush(nullptr);
}

// The fault handed to the reporter: a copy of the exception and of the
// registers, and the faulting thread, which waits until the reporter has
// ended the process.
constexpr uint32_t REPORT_WAITING = 0;
constexpr uint32_t REPORT_ASKED = 1;
constexpr uint64_t REPORT_TIMEOUT_NS = 5'000'000'000;
struct Report {
    std::atomic<uint32_t> state{REPORT_WAITING};
    Exception exception;
    ucontext_t context;
    pid_t tid;
};
Report report;

void reporter_main(void*) {
    // Signals meant for the process are for the other threads; faults and
    // the real-time signals sent to this very thread (a thread dump's) are
    // its own.
    sigset_t held;
    sigfillset(&held);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
        sigdelset(&held, signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++) {
        sigdelset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    runtime_win_set_thread_name("crash:reporter");
    reporter_tid.store(gettid());
    while (report.state.load(std::memory_order_acquire) != REPORT_ASKED) {
        host_futex_wait(&report.state, REPORT_WAITING, nullptr);
    }
    crash_win_dump(report.exception, report.tid);
    report_exception(report.exception, report.tid);
    host_end_process(CRASH_EXIT_CODE);
}

// Appends text, or a number in base 10 or 16, to a line being built; used
// only where the C library's formatting must not run.
struct RawLine {
    char text[256];
    size_t length = 0;

    RawLine& add(const char* part) {
        while (*part && length < sizeof text) {
            text[length++] = *part++;
        }
        return *this;
    }
    RawLine& number(uint64_t value, unsigned base, int min_digits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 || count < min_digits);
        while (count > 0 && length < sizeof text) {
            text[length++] = digits[--count];
        }
        return *this;
    }
};

// The report's first line, written with async-signal-safe calls only: for
// when the reporter cannot write the report.
void write_minimal_report(const Exception& e) {
    RawLine line;
    line.add("Crash: pid ").number(static_cast<uint64_t>(getpid()), 10);
    line.add(" tid ").number(static_cast<uint64_t>(gettid()), 10);
    line.add(" code 0x").number(e.code, 16, 8);
    line.add(" address 0x").number(e.address, 16);
    line.add(" rip 0x").number(reg(e.context, REG_RIP), 16);
    line.add(" (no report)\n");
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.text, line.length);
}

// Hands the fault to the reporter and waits for it to end the process; the
// minimal line when it is not there or does not finish in time.
[[noreturn]] void crash(const Exception& e) {
    claim_report();
    if (reporter_tid.load() != 0 && gettid() != reporter_tid.load()) {
        report.exception = e;
        std::memcpy(&report.context, e.context, sizeof report.context);
        report.exception.context = &report.context;
        report.tid = gettid();
        report.state.store(REPORT_ASKED, std::memory_order_release);
        host_futex_wake(&report.state, 1);
        const uint64_t deadline = host_monotonic_ns() + REPORT_TIMEOUT_NS;
        for (uint64_t now = host_monotonic_ns(); now < deadline; now = host_monotonic_ns()) {
            const timespec left{static_cast<time_t>((deadline - now) / 1'000'000'000),
                                static_cast<long>((deadline - now) % 1'000'000'000)};
            host_futex_wait(&report.state, REPORT_ASKED, &left);
        }
    }
    write_minimal_report(e);
    _exit(CRASH_EXIT_CODE);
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
        greg_t* gregs = context->uc_mcontext.gregs;
        const auto rip = static_cast<uint64_t>(gregs[REG_RIP]);
        if (const uint64_t resume = runtime_guest_probe_resume(rip)) {
            gregs[REG_RIP] = static_cast<greg_t>(resume);
            errno = saved_errno;
            return;
        }
        if (runtime_fault_recover) {
            // Below the red zone, aligned as right after a call.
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

// A child made by fork has none of its parent's threads: its first install
// starts its own reporter.
void forget_reporter() {
    reporter_tid.store(0);
}

void start_reporter() {
    static bool fork_noted = false;
    if (!fork_noted) {
        pthread_atfork(nullptr, nullptr, forget_reporter);
        fork_noted = true;
    }
    if (reporter_tid.load() != 0) {
        return;
    }
    HostThread thread;
    if (host_thread_start(&thread, 0, reporter_main, nullptr) != 0) {
        return;  // crashes then leave the minimal line only
    }
    host_thread_detach(thread);
    while (reporter_tid.load() == 0) {
        host_sleep_ns(100'000);
    }
}

}  // namespace

void crash_win_install() {
    host_thread_signal_stack();
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    const char* off = getenv("ZOV_NO_MINIDUMP");
    minidump_off = off && off[0] == '1';
    start_reporter();
    struct sigaction action{};
    action.sa_sigaction = on_fault;
    // NODEFER: a fault inside the report reaches claim_report, which ends
    // the process with the crash code instead of the kernel killing it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
        sigaction(signal, &action, nullptr);
    }
    runtime_guest_probe_armed.store(true, std::memory_order_release);
}

// The crash folder is made here, ahead of any crash.
void crash_win_set_user_dir(const char* user) {
    mkdir(user, 0755);
    snprintf(crash_folder, sizeof crash_folder, "%s/crashes", user);
    mkdir(crash_folder, 0755);
    utc_offset = runtime_utc_offset(time(nullptr));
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
