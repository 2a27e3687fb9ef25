// The producer check: one thread at a time may record into a scheduler. The
// check only reports violations (at most eight per process); it never blocks.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_platform.h"

namespace Vulkan {

namespace {

thread_local const char* producer_scope_where = nullptr;
thread_local u32 cached_thread_id = 0;
std::atomic<u32> producer_reports{0};

u32 ThisThreadId() {
    if (cached_thread_id == 0) {
        cached_thread_id = ZovPlatform::CurrentThreadId();
    }
    return cached_thread_id;
}

// The first line of the thread's comm file, or "?".
std::string ThreadName(u32 tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", tid);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return "?";
    }
    char line[32] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    if (!read) {
        return "?";
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// Here rather than only behind ProducerCheck: every recorded command opens a
// scope, and an out-of-line call in its constructor and destructor showed in
// the draw path's profile.
bool CheckOn() {
    static const bool on = [] {
        const char* value = std::getenv("ZOV_PRODUCER_CHECK");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

} // namespace

bool Scheduler::ProducerScope::ProducerCheck() {
    return CheckOn();
}

const char* Scheduler::ProducerScope::ThreadWhere() {
    return producer_scope_where;
}

Scheduler::ProducerScope::ProducerScope(Scheduler& scheduler_, const char* where)
    : scheduler{scheduler_} {
    if (CheckOn()) {
        Enter(where);
    }
}

Scheduler::ProducerScope::~ProducerScope() {
    if (CheckOn()) {
        Leave();
    }
}

void Scheduler::ProducerScope::Enter(const char* where) {
    previous_where = producer_scope_where;
    producer_scope_where = where;
    const u32 self = ThisThreadId();
    u32 owner = 0;
    if (scheduler.producer_tid.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
        outer = true;
        scheduler.producer_where.store(where, std::memory_order_release);
        return;
    }
    if (owner != self) {
        scheduler.ReportProducer("CONCURRENT recording", owner,
                                 scheduler.producer_where.load(std::memory_order_acquire), where);
    }
}

void Scheduler::ProducerScope::Leave() {
    producer_scope_where = previous_where;
    if (outer) {
        scheduler.producer_tid.store(0, std::memory_order_release);
    }
}

void Scheduler::ReportProducer(const char* what, u32 other, const char* other_where,
                               const char* where) {
    if (producer_reports.fetch_add(1, std::memory_order_relaxed) >= 8) {
        return;
    }
    const u32 self = ThisThreadId();
    std::fprintf(stderr, "Scheduler: %s: thread %u (%s) entering %s while thread %u (%s) is in %s\n",
                 what, self, ThreadName(self).c_str(), where, other, ThreadName(other).c_str(),
                 other_where != nullptr ? other_where : "?");
    void* frames[24];
    const u64 count = ZovPlatform::CaptureStack(frames, 24);
    for (u64 i = 0; i < count; ++i) {
        char text[512];
        ZovPlatform::DescribeAddress(frames[i], text, sizeof(text));
        std::fprintf(stderr, "  %s\n", text);
    }
}

} // namespace Vulkan
