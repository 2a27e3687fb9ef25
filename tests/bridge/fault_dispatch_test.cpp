// Fault dispatch: handler order, the duplicate-priority rule, a protected
// write served by a priority-0 handler, and refused faults that still crash.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <string>

#include "child_process.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/signals.h"
#include "proc_maps.h"
#include "runtime_memory.h"
#include "win32_crash.h"
#include "zovgpu.h"

namespace {

using TestSupport::ChildExit;
using TestSupport::RunToExit;

constexpr uint64_t kGuest = 0x10'2000'0000;
constexpr uint64_t kPage = 0x4000;

// The process-wide dispatcher; handlers registered here are the ones that zovgpu_handle_fault
// visits.
Core::SignalDispatch& Dispatch() {
    return *Common::Singleton<Core::SignalDispatch>::Instance();
}

// Filled in by the handlers inside a child. The parent's copy stays empty, so each case starts
// from an empty string.
std::string visits;
// Letter and answer are template arguments, so each combination is a plain function of its own
// that needs no captured state.
template <char Name, bool Accepts>
bool Visit(void*, void*) {
    visits += Name;
    return Accepts;
}

TEST(FaultDispatchTest, HandlersRunInAscendingPriorityAndTheFirstOfAPriorityStays) {
    // Each case in a fresh process: registrations last for the process.
    const struct {
        const char* name;
        void (*registrations)();
        int result;
        const char* visits;
    } rows[] = {
        {"none registered", [] {}, 0, ""},
        {"registered out of order",
         [] {
             // Registered as 7, 0, 1 but visited as 0, 1, 7, which gives "abc"; gaps between
             // priorities do not matter.
             Dispatch().RegisterAccessViolationHandler(Visit<'c', false>, 7);
             Dispatch().RegisterAccessViolationHandler(Visit<'a', false>, 0);
             Dispatch().RegisterAccessViolationHandler(Visit<'b', false>, 1);
         },
         0, "abc"},
        {"first acceptance ends the visit",
         [] {
             // a refuses at priority 0, b accepts at 1, and c at 2 is never asked, hence result 1
             // and "ab".
             Dispatch().RegisterAccessViolationHandler(Visit<'b', true>, 1);
             Dispatch().RegisterAccessViolationHandler(Visit<'a', false>, 0);
             Dispatch().RegisterAccessViolationHandler(Visit<'c', true>, 2);
         },
         1, "ab"},
        {"a second priority 0 keeps the first",
         [] {
             // Had x replaced or joined a, its acceptance would turn the result into 1 and its
             // letter would show.
             Dispatch().RegisterAccessViolationHandler(Visit<'a', false>, 0);
             Dispatch().RegisterAccessViolationHandler(Visit<'x', true>, 0);
         },
         0, "a"},
    };
    for (const auto& row : rows) {
        const ChildExit child = RunToExit([&] {
            row.registrations();
            // Null arguments will do, since Visit ignores both. The result travels over standard
            // error because the child's memory is not shared with the parent.
            const int result = zovgpu_handle_fault(nullptr, nullptr);
            std::fprintf(stderr, "%d %s", result, visits.c_str());
        });
        EXPECT_EQ(child.err, std::to_string(row.result) + " " + row.visits) << row.name;
    }
}

// The page manager's part in this test: opens a page it protected.
bool OpenGuestPage(void*, void* address) {
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    // The subtraction is unsigned: an address below kGuest wraps to a huge value, so one
    // comparison checks both bounds.
    if (at - kGuest >= kPage) {
        return false;
    }
    Common::Singleton<Core::MemoryManager>::Instance()->GetAddressSpace().Protect(
        kGuest, kPage, Core::MemoryPermission::ReadWrite);
    // Acceptance lets the faulting instruction run again, and it now finds the page writable.
    return true;
}

bool Refuse(void*, void*) {
    return false;
}

std::string Perms() {
    const auto entries = proc_maps(kGuest, kGuest + kPage);
    // The range must be one single mapping; a split or missing one gives "?" and fails the
    // comparison.
    return entries.size() == 1 ? entries[0].perms : "?";
}

TEST(FaultDispatchTest, AProtectedWriteIsServedByThePriorityZeroHandler) {
    // With acceptance the child ends normally. With refusal the fault goes on to the crash report
    // and kills the child by SIGSEGV: 128 + 11 = 139.
    const struct {
        const char* name;
        Core::SignalDispatch::AccessViolationHandler handler;
        int code;
        const char* err; // after "r--s then "
    } rows[] = {
        {"handler opens the page", OpenGuestPage, 0, "rw-s, read 0 wrote 7\n"},
        {"handler refuses", Refuse, 139, "Host fault 0xc0000005 at "},
    };
    for (const auto& row : rows) {
        const ChildExit child = RunToExit([&] {
            uint64_t at = kGuest;
            if (map_flexible(&at, kPage, 0x33, 0x10) != 0) {
                std::fprintf(stderr, "map failed");
                return;
            }
            // The handler, the crash hook and the dispatch must all be in place before the write
            // below faults.
            Dispatch().RegisterAccessViolationHandler(row.handler, 0);
            crash_win_install();
            crash_win_set_fault_dispatch(zovgpu_handle_fault);
            Common::Singleton<Core::MemoryManager>::Instance()->GetAddressSpace().Protect(
                kGuest, kPage, Core::MemoryPermission::Read);
            // volatile keeps the compiler from dropping the read or the write, or from answering
            // the later read out of a register.
            auto* word = reinterpret_cast<volatile int*>(kGuest + 64);
            const int before = *word;
            // Printed before the write, because a refused fault never returns here. It also proves
            // that the page was read-only in both rows.
            std::fprintf(stderr, "%s then ", Perms().c_str());
            *word = 7;
            std::fprintf(stderr, "%s, read %d wrote %d\n", Perms().c_str(), before, *word);
        });
        EXPECT_EQ(child.code, row.code) << row.name << "\n" << child.err;
        EXPECT_EQ(child.err.rfind("r--s then ", 0), 0u) << row.name << "\n" << child.err;
        // Searched for rather than compared whole, since the crash report continues with text that
        // the test does not fix.
        EXPECT_NE(child.err.find(row.err), std::string::npos) << row.name << "\n" << child.err;
    }
}

} // namespace
