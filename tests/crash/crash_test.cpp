// Crash handling runs in forked children: each installs the handler, faults
// and ends; the parent checks the exit code and what the child printed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <regex>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "crash_debug_threads.h"
#include "crash_hw_watch.h"
#include "crash_thread_capture.h"
#include "runtime_host.h"
#include "runtime_restart.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

// A thread that sets this faults inside its next allocation.
thread_local bool fault_in_next_allocation = false;
int* volatile unmapped_word = reinterpret_cast<int*>(0x10);

}  // namespace

void* operator new(size_t size) {
    if (fault_in_next_allocation) {
        fault_in_next_allocation = false;
        *unmapped_word = 1;
    }
    if (void* block = std::malloc(size ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

namespace {

struct ChildResult {
    int exit_code;  // -signal when the child was killed
    std::string output;
};

// Runs `body` in a child whose standard output and error both go to the
// result. ZOV_NO_MINIDUMP is set unless the test is about the minidump line.
ChildResult run_child(const std::function<void()>& body, bool quiet_minidump = true) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, "pipe failed"};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (quiet_minidump) {
            setenv("ZOV_NO_MINIDUMP", "1", 1);
        } else {
            unsetenv("ZOV_NO_MINIDUMP");
        }
        crash_win_install();
        body();
        fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    ChildResult result{-1, ""};
    char chunk[4096];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            result.output.append(chunk, static_cast<size_t>(got));
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// Machine code copied to offset 0x100 of a fresh executable page registered
// as the guest image, so that it is guest code to the handler (and the report
// can read the bytes before it).
using GuestCode = void (*)();
GuestCode load_guest(const std::vector<unsigned char>& bytes) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        abort();
    }
    unsigned char* code = static_cast<unsigned char*>(page) + 0x100;
    std::copy(bytes.begin(), bytes.end(), code);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    crash_win_set_guest(reinterpret_cast<uint64_t>(page), 4096);
    return reinterpret_cast<GuestCode>(code);
}

// xor ecx, ecx; mov eax, 1; cdq; idiv ecx (at guest+0x108); ret
const std::initializer_list<unsigned char> GUEST_DIVIDE_BY_ZERO = {
    0x31, 0xC9, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x99, 0xF7, 0xF9, 0xC3};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The line of the output that starts with `prefix`, empty when none does.
std::string line_starting(const std::string& text, const std::string& prefix) {
    size_t at = text.rfind('\n' + prefix);
    at = text.compare(0, prefix.size(), prefix) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at, text.find('\n', at) - at);
}

TEST(CrashTest, GuestDivideByZeroReportsTheGuestOffsetAndThreadAndExits139) {
    const ChildResult child = run_child([] {
        runtime_win_set_thread_name("crash:probe");
        load_guest(GUEST_DIVIDE_BY_ZERO)();
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    const std::string fault = line_starting(child.output, "Guest fault 0xc0000094");
    ASSERT_FALSE(fault.empty()) << child.output;
    EXPECT_EQ(fault.find("Guest fault 0xc0000094 at guest+0x108 (thread "), 0u) << fault;
    EXPECT_EQ(fault.substr(fault.size() - 13), " crash:probe)") << fault;
    const std::string crash = line_starting(child.output, "Crash: pid ");
    EXPECT_NE(crash.find(" code 0xc0000094 "), std::string::npos) << crash;
    EXPECT_EQ(crash.substr(crash.size() - 19), " guest offset 0x108") << crash;
    // Registers and the bytes around the faulting instruction follow.
    EXPECT_NE(child.output.find("\n  rax=0000000000000001 "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find(" 99 f7 f9 c3 00 00"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("minidump"), std::string::npos) << child.output;
}

TEST(CrashTest, FaultsMapToTheirExceptionCodes) {
    const struct {
        const char* name;
        std::initializer_list<unsigned char> code;
        const char* line;
    } cases[] = {
        // mov rax, [0x10]
        {"read", {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00},
         "Guest fault 0xc0000005 at guest+0x100, reading address 0x10 (thread "},
        // mov [0x10], rax
        {"write", {0x48, 0x89, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00},
         "Guest fault 0xc0000005 at guest+0x100, writing address 0x10 (thread "},
        // mov rax, 0x10; jmp rax: the fault is outside the guest code
        {"execute", {0x48, 0xC7, 0xC0, 0x10, 0x00, 0x00, 0x00, 0xFF, 0xE0},
         "Host fault 0xc0000005 at 0x10, executing address 0x10 (thread "},
        {"ud2", {0x90, 0x0F, 0x0B}, "Guest fault 0xc000001d at guest+0x101 (thread "},
        {"int3", {0x90, 0x90, 0xCC}, "Guest fault 0x80000003 at guest+0x102 (thread "},
        {"hlt", {0xF4}, "Guest fault 0xc0000096 at guest+0x100 (thread "},
        // lea rax, [rip]; mov [rax], al: a write at the instruction's own address
        {"write at rip", {0x48, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x88, 0x00},
         "Guest fault 0xc0000005 at guest+0x107, writing address 0x"},
        // mov rax, 1 << 63; mov rax, [rax]: a general-protection fault
        {"non-canonical read", {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0x8B, 0x00},
         "Guest fault 0xc0000005 at guest+0x10a, reading address 0xffffffffffffffff (thread "},
        // mov rax, 1 << 63; mov [rax], rax
        {"non-canonical write", {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0x89, 0x00},
         "Guest fault 0xc0000005 at guest+0x10a, writing address 0xffffffffffffffff (thread "},
    };
    for (const auto& c : cases) {
        const ChildResult child = run_child([&] { load_guest(c.code)(); });
        EXPECT_EQ(child.exit_code, 139) << c.name << "\n" << child.output;
        const std::string prefix = std::string(c.line).substr(0, 22);
        EXPECT_EQ(line_starting(child.output, prefix).find(c.line), 0u)
            << c.name << "\n" << child.output;
    }
}

TEST(CrashTest, HostFaultsAndStackOverflowEndWith139) {
    // A host divide by zero, named after this program.
    ChildResult child = run_child([] {
        volatile int zero = 0;
        volatile int seven = 7;
        std::printf("%d\n", seven / zero);
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    EXPECT_EQ(line_starting(child.output, "Host fault 0xc0000094 at ").find("crash_tests+0x"), 25u)
        << child.output;

    // call itself: endless recursion into the guard of a host thread's stack.
    child = run_child([] {
        const GuestCode recurse = load_guest({0xE8, 0xFB, 0xFF, 0xFF, 0xFF});
        HostThread thread;
        host_thread_start(&thread, 1 << 20, [](void* code) { reinterpret_cast<GuestCode>(code)(); },
                          reinterpret_cast<void*>(recurse));
        host_thread_join(thread);
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    EXPECT_FALSE(line_starting(child.output, "Guest fault 0xc00000fd at guest+0x100 ").empty())
        << child.output;

    // The same on a thread the host layer did not start: naming it registers
    // it, which gives it the signal stack the report needs.
    child = run_child([] {
        const GuestCode recurse = load_guest({0xE8, 0xFB, 0xFF, 0xFF, 0xFF});
        std::thread([recurse] {
            runtime_win_set_thread_name("late:thread");
            recurse();
        }).join();
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    EXPECT_NE(line_starting(child.output, "Guest fault 0xc00000fd at guest+0x100 ")
                  .find(" late:thread)"),
              std::string::npos)
        << child.output;
}

TEST(CrashTest, ReportIsWrittenForTheFaultingThreadWithItsHostFrames) {
    // The report is written by another thread: it must still name the thread
    // that faulted and walk that thread's stack, not its own.
    const ChildResult child = run_child([] {
        static GuestCode divide = load_guest(GUEST_DIVIDE_BY_ZERO);
        HostThread thread;
        host_thread_start(&thread, 0, [](void*) {
            std::fprintf(stderr, "faulting %d\n", static_cast<int>(gettid()));
            std::fflush(stderr);
            divide();
        }, nullptr);
        host_thread_join(thread);
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    const std::string tid = line_starting(child.output, "faulting ").substr(9);
    ASSERT_FALSE(tid.empty()) << child.output;
    EXPECT_NE(line_starting(child.output, "Crash: pid ").find(" tid " + tid + " "),
              std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find("\n  host #0 "), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("(no report)"), std::string::npos) << child.output;
}

TEST(CrashTest, AForkedChildWithoutAReporterWritesTheMinimalLine) {
    // The child of a fork has none of its parent's threads, the reporter
    // included, but keeps its fault handlers.
    const ChildResult child = run_child([] {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            load_guest(GUEST_DIVIDE_BY_ZERO)();
            _exit(0);
        }
        int status = 0;
        waitpid(grandchild, &status, 0);
        std::printf("grandchild %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("grandchild 139\n"), std::string::npos) << child.output;
    const std::string crash = line_starting(child.output, "Crash: pid ");
    EXPECT_NE(crash.find(" code 0xc0000094 "), std::string::npos) << child.output;
    EXPECT_EQ(crash.substr(crash.size() - 12), " (no report)") << child.output;
}

TEST(CrashTest, TwoThreadsCrashingTogetherGiveOneReport) {
    const ChildResult child = run_child([] {
        static std::atomic<int> ready{0};
        static GuestCode divide = load_guest(GUEST_DIVIDE_BY_ZERO);
        auto body = [](void*) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            divide();
        };
        HostThread first, second;
        host_thread_start(&first, 0, body, nullptr);
        host_thread_start(&second, 0, body, nullptr);
        host_thread_join(first);
        host_thread_join(second);
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    EXPECT_EQ(count(child.output, "Guest fault 0xc0000094"), 1) << child.output;
    EXPECT_EQ(count(child.output, "Crash: pid "), 1) << child.output;
}

TEST(CrashTest, ReportNamesTheThreadQuestionMarkWhileTheNamesAreBeingChanged) {
    const ChildResult child = run_child([] {
        runtime_win_set_thread_name("short");
        // Renaming to a longer name allocates while the name registry is
        // locked: the fault comes with the lock held by the faulting thread.
        fault_in_next_allocation = true;
        runtime_win_set_thread_name("a name that needs the heap");
    });
    EXPECT_EQ(child.exit_code, 139) << child.output;
    const std::string fault = line_starting(child.output, "Host fault 0xc0000005 at ");
    EXPECT_NE(fault.find(", writing address 0x10 (thread "), std::string::npos) << child.output;
    EXPECT_EQ(fault.substr(fault.size() - 3), " ?)") << child.output;
}

// Guest memory the graphics stack protects: its dispatch opens the page.
void* protected_page;
int open_protected_page(void*, void* address) {
    if (reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(protected_page) >=
        4096) {
        return 0;
    }
    return mprotect(protected_page, 4096, PROT_READ | PROT_WRITE) == 0;
}
int refuse_fault(void*, void*) {
    return 0;
}

// Refuses, after saying which address it was offered.
int show_fault(void*, void* address) {
    std::printf("offered %p\n", address);
    return 0;
}

TEST(CrashTest, AccessFaultsGoToTheGraphicsStackThenTheRecoveryPoint) {
    enum Fault { STORE, DIVIDE, NON_CANONICAL };
    const struct {
        const char* name;
        CrashFaultDispatch dispatch;
        bool armed;
        Fault fault;  // a store into the protected page unless said otherwise
        int exit_code;
        const char* output;
    } cases[] = {
        {"dispatch opens the page", open_protected_page, true, STORE, 0, "stored 7\n"},
        {"dispatch refuses, recovery point", refuse_fault, true, STORE, 0, "recovered, disarmed\n"},
        {"no dispatch, recovery point", nullptr, true, STORE, 0, "recovered, disarmed\n"},
        {"nothing takes it", refuse_fault, false, STORE, 139, "Host fault 0xc0000005 at "},
        {"recovery is for access faults only", nullptr, true, DIVIDE, 139,
         "Guest fault 0xc0000094 at "},
        {"non-canonical access, recovery point", show_fault, true, NON_CANONICAL, 0,
         "offered 0xffffffffffffffff\nrecovered, disarmed\n"},
    };
    for (const auto& c : cases) {
        const ChildResult child = run_child([&] {
            protected_page =
                mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            crash_win_set_fault_dispatch(c.dispatch);
            const GuestCode divide = load_guest(GUEST_DIVIDE_BY_ZERO);
            RuntimeRecoverBuf buffer;
            if (runtime_setjmp(&buffer) == 0) {
                runtime_fault_recover = c.armed ? &buffer : nullptr;
                if (c.fault == DIVIDE) {
                    divide();
                }
                if (c.fault == NON_CANONICAL) {
                    std::printf("read %d\n", *reinterpret_cast<volatile int*>(1ull << 63));
                }
                static_cast<volatile int*>(protected_page)[3] = 7;
                runtime_fault_recover = nullptr;
                std::printf("stored %d\n", static_cast<volatile int*>(protected_page)[3]);
            } else {
                std::printf("recovered, %s\n", runtime_fault_recover ? "armed" : "disarmed");
            }
        });
        EXPECT_EQ(child.exit_code, c.exit_code) << c.name << "\n" << child.output;
        EXPECT_NE(child.output.find(c.output), std::string::npos) << c.name << "\n" << child.output;
    }
}

TEST(CrashTest, OneMinidumpAttemptPerProcessInTheUserDirectory) {
    char user[] = "/tmp/crash_test_XXXXXX";
    ASSERT_NE(mkdtemp(user), nullptr);
    const std::string user_dir = std::string(user) + "/user";
    const ChildResult child = run_child(
        [&] {
            crash_win_set_user_dir(user_dir.c_str());
            crash_win_dump_fatal(nullptr);
            load_guest(GUEST_DIVIDE_BY_ZERO)();
        },
        false);
    EXPECT_EQ(child.exit_code, 139) << child.output;
    EXPECT_EQ(child.output.find("Fatal: (null) (pid "), 0u) << child.output;
    // No minidump writer exists on this host; the line says so, once.
    EXPECT_EQ(count(child.output, "Crash: minidump not written (error "), 1) << child.output;
    EXPECT_EQ(count(child.output, "minidump"), 1) << child.output;
    struct stat folder;
    EXPECT_EQ(stat((user_dir + "/crashes").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    rmdir((user_dir + "/crashes").c_str());
    rmdir(user_dir.c_str());
    rmdir(user);
}

TEST(CrashTest, RestartRunsTheCommandAsWordsWithoutAShell) {
    const struct {
        const char* command;  // null: unset
        int exit_code;
        const char* output;
    } cases[] = {
        {R"(printf [%s] 'a b' "c\"d" $HOME ; x\ y `id`)", 0,
         "Runtime: restarting through the launcher\n[a b][c\"d][$HOME][;][x y][`id`]"},
        {nullptr, 1, "runtime_restart: ZOV_RESTART_COMMAND is not set\n"},
        {"/nonexistent/launcher --game", 1, "runtime_restart: CreateProcess failed (2)\n"},
        {"printf 'unterminated", 1, "runtime_restart: CreateProcess failed (22)\n"},
        {"   ", 1, "runtime_restart: CreateProcess failed (22)\n"},
    };
    for (const auto& c : cases) {
        const ChildResult child = run_child([&] {
            if (c.command) {
                setenv("ZOV_RESTART_COMMAND", c.command, 1);
            } else {
                unsetenv("ZOV_RESTART_COMMAND");
            }
            runtime_restart();
        });
        const char* shown = c.command ? c.command : "(unset)";
        EXPECT_EQ(child.exit_code, c.exit_code) << shown << "\n" << child.output;
        EXPECT_NE(child.output.find(c.output), std::string::npos) << shown << "\n" << child.output;
    }
}

TEST(CrashTest, ThreadDumpOnSignalShowsEveryOtherThread) {
    const ChildResult child = run_child([] {
        setenv("ZOV_THREAD_DUMP", "1", 1);
        crash_start_debug_threads();
        static GuestCode spin = load_guest({0xEB, 0xFE});  // jmp to itself
        static std::atomic<pid_t> worker{0};
        HostThread thread;
        host_thread_start(&thread, 0, [](void*) {
            runtime_win_set_thread_name("dump:worker");
            worker.store(gettid());
            spin();
        }, nullptr);
        while (worker.load() == 0) {
            host_sleep_ns(1'000'000);
        }
        std::fprintf(stderr, "worker %d\n", static_cast<int>(worker.load()));
        kill(getpid(), SIGUSR1);
        host_sleep_ns(300'000'000);
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // The main thread, the worker, the crash reporter and the dump thread:
    // three others.
    EXPECT_NE(child.output.find("Thread dump: 3 threads\n"), std::string::npos) << child.output;
    const std::string worker = line_starting(child.output, "worker ").substr(7);
    EXPECT_NE(child.output.find("\nthread " + worker + " dump:worker: rcx="), std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find(": rcx=" ), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("\n  #0 guest+0x100\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("\nThread dump end\n"), std::string::npos) << child.output;
}

// A thread that holds every signal back until told to take them, so that
// a capture request reaches it late.
struct LateThread {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> signal_pending{false};
    std::atomic<bool> take_signals{false};
    std::atomic<bool> took_signals{false};
    std::atomic<bool> finish{false};
    std::atomic<uint64_t> stack_mark{0};
    std::thread thread;

    LateThread() : thread([this] { run(); }) {
        while (tid.load() == 0) {
            host_sleep_ns(1'000'000);
        }
    }
    ~LateThread() {
        take_signals.store(true);
        finish.store(true);
        thread.join();
    }
    void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        volatile int mark = 0;
        stack_mark.store(reinterpret_cast<uint64_t>(&mark));
        tid.store(gettid());
        while (!take_signals.load()) {
            sigset_t pending;
            sigpending(&pending);
            bool any = false;
            for (int signal = 1; signal <= SIGRTMAX; signal++) {
                any = any || sigismember(&pending, signal) == 1;
            }
            signal_pending.store(any);
            host_sleep_ns(1'000'000);
        }
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        took_signals.store(true);
        while (!finish.load()) {
            host_sleep_ns(1'000'000);
        }
    }
    // Whether a stopped thread's stack pointer lies in this thread's stack.
    bool owns(uint64_t rsp) const {
        return rsp < stack_mark.load() && stack_mark.load() - rsp < 65536;
    }
};

TEST(CrashTest, CaptureGivesUpOnASilentThreadAndItsLateAnswerIsNotTakenForTheNext) {
    LateThread first, second;
    ucontext_t registers;
    CrashStack stack;
    const uint64_t start = host_monotonic_ns();
    EXPECT_FALSE(crash_capture_thread(first.tid.load(), 50'000'000, CRASH_STACK_FRAMES, &registers,
                                      &stack));
    EXPECT_LT(host_monotonic_ns() - start, 1'000'000'000u);

    // The first thread answers while the second one is being asked.
    std::atomic<bool> captured{false};
    std::thread asking([&] {
        captured.store(crash_capture_thread(second.tid.load(), 5'000'000'000, CRASH_STACK_FRAMES,
                                            &registers, &stack));
    });
    while (!second.signal_pending.load()) {
        host_sleep_ns(1'000'000);
    }
    first.take_signals.store(true);
    while (!first.took_signals.load()) {
        host_sleep_ns(1'000'000);
    }
    second.take_signals.store(true);
    asking.join();
    ASSERT_TRUE(captured.load());
    const auto rsp = static_cast<uint64_t>(registers.uc_mcontext.gregs[REG_RSP]);
    EXPECT_TRUE(second.owns(rsp)) << std::hex << rsp;
    EXPECT_FALSE(first.owns(rsp)) << std::hex << rsp;
    EXPECT_GT(stack.count, 0);
}

// A kernel service the guest called, waiting for good.
void wait_in_host() {
    for (;;) {
        host_sleep_ns(50'000'000);
    }
}

TEST(CrashTest, ThreadDumpWalksGuestCallersAndStopsAtABadFrame) {
    const ChildResult child = run_child([] {
        setenv("ZOV_THREAD_DUMP", "1", 1);
        crash_start_debug_threads();
        std::vector<unsigned char> code = {
            // +0x100: push rbp; mov rbp, rsp; call +0x110 (returns to +0x109); pop rbp; ret
            0x55, 0x48, 0x89, 0xE5, 0xE8, 0x07, 0x00, 0x00, 0x00, 0x5D, 0xC3, 0x90, 0x90, 0x90,
            0x90, 0x90,
            // +0x110: push rbp; mov rbp, rsp; jmp to itself (+0x114)
            0x55, 0x48, 0x89, 0xE5, 0xEB, 0xFE, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
            0x90, 0x90,
            // +0x120: mov rbp, 1 << 63 (non-canonical); jmp to itself (+0x12a)
            0x48, 0xBD, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xEB, 0xFE, 0x90, 0x90, 0x90, 0x90,
            // +0x130: push rbp; mov rbp, rsp; call +0x140 (returns to +0x139); pop rbp; ret
            0x55, 0x48, 0x89, 0xE5, 0xE8, 0x07, 0x00, 0x00, 0x00, 0x5D, 0xC3, 0x90, 0x90, 0x90,
            0x90, 0x90,
            // +0x140: push rbp; mov rbp, rsp; mov rax, wait_in_host; call rax (returns to
            // +0x150); pop rbp; ret
            0x55, 0x48, 0x89, 0xE5, 0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD0, 0x5D, 0xC3};
        const auto host = reinterpret_cast<uint64_t>(&wait_in_host);
        std::memcpy(code.data() + 0x46, &host, 8);
        static const auto guest = reinterpret_cast<uint64_t>(load_guest(code));
        static std::atomic<int> started{0};
        for (const uint64_t entry : {guest, guest + 0x20, guest + 0x30}) {
            HostThread thread;
            host_thread_start(&thread, 0, [](void* at) {
                started.fetch_add(1);
                reinterpret_cast<GuestCode>(at)();
            }, reinterpret_cast<void*>(entry));
        }
        while (started.load() < 3) {
            host_sleep_ns(1'000'000);
        }
        host_sleep_ns(20'000'000);
        kill(getpid(), SIGUSR1);
        host_sleep_ns(500'000'000);
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // Interrupted in guest code: the frame-pointer chain from there.
    EXPECT_NE(child.output.find("\n  #0 guest+0x114\n  #1 guest+0x109\n  #2 crash_tests+0x"),
              std::string::npos)
        << child.output;
    // A garbage frame pointer ends the walk, not the process.
    EXPECT_NE(child.output.find("\n  #0 guest+0x12a\n  (bad frame)\n"), std::string::npos)
        << child.output;
    // Interrupted in host code called by the guest: the guest callers follow
    // the host frames.
    const std::regex callers(
        R"(\n  #\d+ guest\+0x150\n  #\d+ guest\+0x139\n  #\d+ crash_tests\+0x)");
    EXPECT_TRUE(std::regex_search(child.output, callers)) << child.output;
    EXPECT_NE(child.output.find("\nThread dump end\n"), std::string::npos) << child.output;
}

TEST(CrashTest, ObserverPrintsGameStateChangesOnlyForAnImageThatHoldsThePointer) {
    const struct {
        uint64_t image_size;
        std::vector<std::string> states;  // the lines without their time
    } cases[] = {
        {0x4996220, {" mode=3 sub=5", " mode=4 sub=1"}},
        {0x499621F, {}},
    };
    for (const auto& c : cases) {
        const ChildResult child = run_child([&] {
            setenv("ZOV_OBSERVER", "1", 1);
            // Only the page holding the state pointer is readable.
            auto* image = static_cast<unsigned char*>(mmap(nullptr, 0x4998000, PROT_NONE,
                                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            mprotect(image + 0x4994000, 0x4000, PROT_READ | PROT_WRITE);
            static unsigned char state[256];
            state[184] = 3;
            state[185] = 5;
            const uint64_t pointer = reinterpret_cast<uint64_t>(state);
            std::memcpy(image + 0x4996218, &pointer, 8);
            crash_win_set_guest(reinterpret_cast<uint64_t>(image), c.image_size);
            start_state_observer(c.image_size);
            host_sleep_ns(250'000'000);
            state[184] = 4;
            state[185] = 1;
            host_sleep_ns(200'000'000);
        });
        EXPECT_EQ(child.exit_code, 0) << child.output;
        std::vector<std::string> states;
        for (size_t at = 0; at < child.output.size();) {
            const size_t end = child.output.find('\n', at);
            const std::string line = child.output.substr(at, end - at);
            EXPECT_EQ(line.find("Observer: t=0."), 0u) << line;
            states.push_back(line.substr(line.find(' ', 10)));
            at = end == std::string::npos ? end : end + 1;
        }
        EXPECT_EQ(states, c.states) << std::hex << c.image_size << "\n" << child.output;
    }
}

TEST(CrashTest, HardwareWatchFollowsItsControlFile) {
    char control[] = "/tmp/crash_watch_XXXXXX";
    const int fd = mkstemp(control);
    ASSERT_GE(fd, 0);
    close(fd);
    auto write_control = [&](const char* text) {
        FILE* file = std::fopen(control, "w");
        std::fputs(text, file);
        std::fclose(file);
    };
    // A bare address: its first character belongs to the number.
    write_control("abc0");
    const ChildResult child = run_child([&] {
        setenv("ZOV_HW_WATCH", control, 1);
        crash_start_debug_threads();
        host_sleep_ns(450'000'000);  // two or more polls
        // An unaligned data address is refused; the watch goes on.
        write_control("abc3");
        host_sleep_ns(450'000'000);  // two or more polls
        write_control("r10");
        host_sleep_ns(450'000'000);  // two or more polls
        write_control("");
        host_sleep_ns(450'000'000);  // two or more polls
    });
    unlink(control);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // Hits depend on the kernel's perf breakpoints; what was chosen does not.
    size_t last = 0;
    for (const char* line : {"HW watch: 0xabc0 (writes)\n", "HW watch: 0xabc3 (writes)\n",
                             "HW watch: 0xabc3 is not 8-byte aligned, not watched\n",
                             "HW watch: 0x10 (reads and writes)\n", "HW watch: 0 (writes)\n"}) {
        const size_t at = child.output.find(line, last);
        EXPECT_NE(at, std::string::npos) << line << "\n" << child.output;
        last = at == std::string::npos ? last : at;
    }
}

// Open perf events of this process: one per watched thread.
int perf_events() {
    int events = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            char target[64] = "";
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                strcmp(target, "anon_inode:[perf_event]") == 0) {
                events++;
            }
        }
        closedir(fds);
    }
    return events;
}

// Breakpoints of ended threads are closed: with more threads over the run
// than the table holds, a new thread is still watched.
uint64_t watched_word;

// A control file naming `watched_word`; removed with the object.
struct WatchControl {
    char path[32] = "/tmp/crash_watch_XXXXXX";
    WatchControl() {
        const int fd = mkstemp(path);
        char address[32];
        snprintf(address, sizeof address, "%#llx",
                 static_cast<unsigned long long>(reinterpret_cast<uint64_t>(&watched_word)));
        if (fd < 0 || write(fd, address, strlen(address)) != static_cast<ssize_t>(strlen(address))) {
            abort();
        }
        close(fd);
    }
    ~WatchControl() { unlink(path); }
};

TEST(CrashTest, HardwareWatchReachesThreadsAfterManyHaveEnded) {
    const WatchControl control;
    const ChildResult child = run_child([&] {
        setenv("ZOV_HW_WATCH", control.path, 1);
        crash_start_debug_threads();
        static std::atomic<bool> release{false};
        std::vector<std::thread> crowd;
        for (int i = 0; i < 520; i++) {
            crowd.emplace_back([] {
                while (!release.load()) {
                    host_sleep_ns(10'000'000);
                }
            });
        }
        host_sleep_ns(700'000'000);  // the table fills
        std::printf("while crowded %d\n", perf_events());
        release.store(true);
        for (std::thread& thread : crowd) {
            thread.join();
        }
        std::thread([] {
            host_sleep_ns(700'000'000);  // a later poll arms it
            // This thread, the main thread and the crash reporter.
            std::printf("afterwards %d\n", perf_events());
        }).join();
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    if (child.output.find("HW watch: unavailable") != std::string::npos) {
        GTEST_SKIP() << "the kernel refuses perf breakpoints here";
    }
    EXPECT_NE(child.output.find("while crowded 512\nafterwards 3\n"), std::string::npos)
        << child.output;
}

// The trap handler only records a hit; the watch thread reports it with the
// writer's thread, the new value and the writer's callers. The trap is sent
// by the writer itself, as the kernel would after the store: some virtual
// machines accept breakpoints and never fire them.
TEST(CrashTest, HardwareWatchReportsAWriteWithItsThreadAndCallers) {
    const WatchControl control;
    const ChildResult child = run_child([&] {
        setenv("ZOV_HW_WATCH", control.path, 1);
        crash_start_debug_threads();
        std::thread([] {
            std::fprintf(stderr, "writer %d\n", static_cast<int>(gettid()));
            host_sleep_ns(700'000'000);  // a poll arms this thread
            reinterpret_cast<volatile uint64_t&>(watched_word) = 42;
            siginfo_t info{};
            info.si_signo = SIGTRAP;
            info.si_code = TRAP_PERF;
            info.si_addr = &watched_word;
            syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGTRAP, &info);
            host_sleep_ns(300'000'000);
        }).join();
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    if (child.output.find("HW watch: unavailable") != std::string::npos) {
        GTEST_SKIP() << "the kernel refuses perf breakpoints here";
    }
    const std::string hit = line_starting(child.output, "HW watch: write to ");
    ASSERT_FALSE(hit.empty()) << child.output;
    const std::string writer = line_starting(child.output, "writer ").substr(7);
    EXPECT_NE(hit.find(" by "), std::string::npos) << hit;
    EXPECT_NE(hit.find(", now 0000002a, thread " + writer), std::string::npos) << hit;
    EXPECT_NE(child.output.find("\n  rax="), std::string::npos) << child.output;
}

}  // namespace
