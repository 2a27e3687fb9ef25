/*
 * Turns a list of subsystem names into a bit mask and writes numbered, capped trace lines for
 * those subsystems. zov_trace_init has to run first, since it sets the mask, the cap, the output
 * and the start time that zov_trace_emit uses. The counters are shared by all emitting threads.
 */
#include "runtime_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_host.h"

uint32_t zov_trace_mask;

namespace {

// The order must follow the ZOV_TRACE bits: name i belongs to bit 1 << i, so "gpu" at index 2 is
// bit 4.
constexpr const char* subsystem_names[] = {"loader", "file", "gpu", "title", "kernel", "patch"};
constexpr int subsystem_count = 6;

// Several threads may emit at once: the counters decide the cap exactly.
std::atomic<uint64_t> counters[subsystem_count];
uint64_t cap;
FILE* output;
FILE* trace_file;
uint64_t start_ns;

}  // namespace

uint32_t zov_trace_parse(const char* text) {
    uint32_t mask = 0;
    while (text && *text) {
        const char* end = std::strchr(text, ',');
        size_t length = end ? static_cast<size_t>(end - text) : std::strlen(text);
        char word[32];
        // A longer word is cut to 31 characters and still matches nothing, as the longest name has
        // six letters.
        size_t kept = length < 31 ? length : 31;
        std::memcpy(word, text, kept);
        word[kept] = 0;
        if (std::strcmp(word, "all") == 0) {
            // Six subsystems give (1 << 6) - 1 = 63, every bit set.
            mask = (1u << subsystem_count) - 1;
        }
        for (int i = 0; i < subsystem_count; i++) {
            if (std::strcmp(word, subsystem_names[i]) == 0) {
                mask |= 1u << i;
            }
        }
        text = end ? end + 1 : nullptr;
    }
    return mask;
}

void zov_trace_init(const char* text) {
    if (trace_file) {
        std::fclose(trace_file);
        trace_file = nullptr;
    }
    output = nullptr;
    zov_trace_mask = zov_trace_parse(text);
    for (auto& counter : counters) {
        counter.store(0);
    }
    if (zov_trace_mask == 0) {
        // With an empty mask output stays null, which makes zov_trace_emit return at once.
        return;
    }
    cap = 20000;
    if (const char* value = std::getenv("ZOV_TRACE_CAP")) {
        char* end;
        unsigned long long number = std::strtoull(value, &end, 10);
        // Text without leading digits, or a zero, keeps the default of 20000.
        if (end != value && number != 0) {
            cap = number;
        }
    }
    output = stderr;
    const char* path = std::getenv("ZOV_TRACE_FILE");
    if (path && path[0]) {
        if (FILE* file = std::fopen(path, "w")) {
            trace_file = output = file;
        }
    }
    start_ns = host_realtime_ns();
}

void zov_trace_emit(uint32_t bit, const char* event, const char* format, ...) {
    // Exactly one known bit may be set, which keeps the index below within counters and
    // subsystem_names.
    if (!output || bit == 0 || (bit & (bit - 1)) != 0 || bit > ZOV_TRACE_PATCH) {
        return;
    }
    const int index = __builtin_ctz(bit);
    const uint64_t count = counters[index].fetch_add(1) + 1;
    if (count > cap + 1) {
        return;
    }
    // The atomic count gives cap + 1 to a single call, so the notice appears once per subsystem:
    // with a cap of 20000, call 20001 prints it and call 20002 is dropped.
    if (count == cap + 1) {
        std::fprintf(output, "sub=%s ev=cap_reached cap=%lu\n", subsystem_names[index],
                     static_cast<unsigned long>(cap));
        return;
    }
    // One formatted line, written at once so that threads do not interleave.
    char line[1024];
    int length = std::snprintf(line, sizeof line, "t=%lld sub=%s ev=%s ",
                               static_cast<long long>((host_realtime_ns() - start_ns) / 1000000),
                               subsystem_names[index], event);
    va_list args;
    va_start(args, format);
    // The event text is added only when the prefix fitted; text beyond the buffer is cut off.
    if (length > 0 && static_cast<size_t>(length) < sizeof line) {
        std::vsnprintf(line + length, sizeof line - length, format, args);
    }
    va_end(args);
    std::fprintf(output, "%s\n", line);
}

bool runtime_switch_read(const char* name, bool any_value) {
    const char* value = std::getenv(name);
    return value != nullptr && (any_value || value[0] == '1');
}
