#include "common/assert.h"

#include <cstdio>
#include <unistd.h>

// The guest runtime's fatal crash report; absent when only the graphics
// libraries are linked (unit tests), where the stop goes straight to exit.
extern "C" void crash_win_dump_fatal(const char* reason) __attribute__((weak));

namespace {

FatalStopHook g_test_fatal_stop_hook = nullptr;

} // namespace

void SetTestFatalStopHook(FatalStopHook hook) {
    g_test_fatal_stop_hook = hook;
}

void assert_fail_impl() {
    if (g_test_fatal_stop_hook != nullptr) {
        g_test_fatal_stop_hook();
    }
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    [[maybe_unused]] auto written = write(STDERR_FILENO, kStop, sizeof(kStop) - 1);
    if (crash_win_dump_fatal != nullptr) {
        crash_win_dump_fatal("GPU library assertion failed");
    }
    _exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}
