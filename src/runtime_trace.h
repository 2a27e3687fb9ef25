// The event trace (ZOV_TRACE): one line per event of the chosen subsystems,
// on standard error or in ZOV_TRACE_FILE, at most ZOV_TRACE_CAP lines per
// subsystem.
#pragma once

#include <atomic>
#include <cstdint>

enum : uint32_t {
    ZOV_TRACE_LOADER = 1,
    ZOV_TRACE_FILE = 2,
    ZOV_TRACE_GPU = 4,
    ZOV_TRACE_TITLE = 8,
    ZOV_TRACE_KERNEL = 16,
    ZOV_TRACE_PATCH = 32,
};

// The subsystems being traced; callers test their bit before emitting.
extern uint32_t zov_trace_mask;

// The bits of a comma-separated list of subsystem names ("all" for every
// one); unknown words are ignored, null gives 0.
uint32_t zov_trace_parse(const char* text);
// Starts the trace for the list in `text` (the value of ZOV_TRACE), closing
// a previous trace file and clearing the counters.
void zov_trace_init(const char* text);
// Writes "t=<ms> sub=<name> ev=<event> <text>" for one subsystem bit.
void zov_trace_emit(uint32_t bit, const char* event, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Whether an environment switch is on: its value begins with '1' (or, with
// `any_value`, it is set at all). Read at each call.
bool runtime_switch_read(const char* name, bool any_value = false);

// A trace switch read from the environment on first use and kept.
struct RuntimeSwitch {
    const char* name;
    bool any_value = false;
    std::atomic<int> state{-1};

    bool on() {
        int value = state.load(std::memory_order_relaxed);
        if (value < 0) {
            value = runtime_switch_read(name, any_value);
            state.store(value, std::memory_order_relaxed);
        }
        return value != 0;
    }
};
