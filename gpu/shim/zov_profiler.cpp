/*
 * Samples the call stacks of threads chosen by name and writes the aggregated counts to a text
 * file. Start launches one detached thread that stays in Run: Refresh picks up new matching
 * threads, SampleAll captures a stack per target and counts equal ones in a map, and DumpText
 * renders the result. Sampler has no lock, because Run owns its instance and only that thread
 * touches it. Counts are never reset, so each dump replaces the file with the totals so far.
 */
#include "zov_profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <link.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/types.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/string_util.h"
#include "common/thread.h"
#include "zov_platform.h"

// The guest runtime stops a thread and walks its stack from its copied
// registers (the thread dump does the same); absent when only the graphics
// libraries are linked, and then nothing is sampled.
int crash_capture_frames(pid_t tid, uint64_t timeout_ns, uint64_t* frames, int limit)
    __attribute__((weak));

namespace ZovProfiler {
namespace {

constexpr int kMaxFrames = 32;
// The sampling thread waits for each answer in turn, so a silent target can hold up the others by
// this long.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(50);
constexpr auto kRefreshInterval = std::chrono::milliseconds(2001);
constexpr auto kDumpInterval = std::chrono::milliseconds(10'000);

// Samples one thread: the interrupted instruction, then its callers. Empty
// when it could not be reached in time.
std::vector<unsigned long long> SampleThread(unsigned long id) {
    // An undefined weak function has a null address, so it must be tested before the call.
    if (crash_capture_frames == nullptr) {
        return {};
    }
    uint64_t frames[kMaxFrames];
    const int count = crash_capture_frames(
        static_cast<pid_t>(id),
        std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerTimeout).count(), frames,
        kMaxFrames);
    std::vector<unsigned long long> stack(static_cast<std::size_t>(count));
    std::copy(frames, frames + count, stack.begin());
    return stack;
}

// Names as the profile prints them: one character per UTF-16 unit, '?'
// for everything outside ASCII.
std::string AsciiName(const std::string& utf8) {
    std::string name;
    for (const char16_t unit : Common::UTF8ToUTF16W(utf8)) {
        name.push_back(unit < 128 ? static_cast<char>(unit) : '?');
    }
    return name;
}

std::vector<unsigned long> ThreadIds() {
    std::vector<unsigned long> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by thread id, the same numbers gettid
        // returns.
        if (entry->d_name[0] != '.') {
            ids.push_back(std::strtoul(entry->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    return ids;
}

const void* MainProgramAddress() {
    const void* address = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            *static_cast<const void**>(data) = reinterpret_cast<const void*>(info->dlpi_addr);
            // A nonzero result ends the iteration after the first object, which glibc reports as
            // the main program. Its load address lets a reader turn the absolute frames of the
            // profile into offsets in the executable.
            return 1;
        },
        &address);
    return address;
}

[[noreturn]] void Run(std::string value) {
    const std::vector<std::string> parts = NameParts(value);
    const char* out = std::getenv("ZOV_PROFILE_OUT");
    const std::string path = out != nullptr && *out != '\0' ? out : "zov-profile.txt";
    std::printf("Profiler: on, threads matching ZOV_PROFILE, output %s\n", path.c_str());
    Sampler sampler;
    using Clock = std::chrono::steady_clock;
    // Empty at first, so the first pass looks for targets before it samples.
    std::optional<Clock::time_point> last_refresh;
    // Counting starts now, so no file is written during the first 10 s.
    Clock::time_point last_dump = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!last_refresh || now - *last_refresh >= kRefreshInterval) {
            sampler.Refresh(parts);
            last_refresh = now;
        }
        sampler.SampleAll();
        if (now - last_dump > kDumpInterval) {
            Common::FS::WriteFileAtomically(path, sampler.DumpText());
            last_dump = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::vector<std::string> NameParts(std::string_view value) {
    // An empty but set variable counts as "on" and selects the default thread, the same as "1".
    if (value.empty() || value == "1") {
        return {"GpuCommandProcessor"};
    }
    std::vector<std::string> parts;
    while (!value.empty()) {
        // Without a comma, find gives npos and substr takes the whole rest. "Gpu,,Audio" yields
        // "Gpu" and "Audio"; "," yields an empty list, which matches no thread.
        const auto comma = value.find(',');
        const std::string_view part = value.substr(0, comma);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return parts;
}

// The id is that of the constructing thread, so a Sampler must be built on the thread that
// samples; Refresh uses it to keep that thread out of the targets.
Sampler::Sampler() : self_id{ZovPlatform::CurrentThreadId()} {}

void Sampler::Refresh(const std::vector<std::string>& parts) {
    for (const unsigned long id : ThreadIds()) {
        const bool known = std::any_of(targets.begin(), targets.end(),
                                       [&](const Target& target) { return target.id == id; });
        if (id == self_id || known) {
            continue;
        }
        // Names of threads that are not yet targets are read again at every refresh, so a thread
        // that gets its matching name late is still found. Once added, a target keeps the name it
        // had then.
        const std::string name = AsciiName(Common::GetThreadFullName(static_cast<u32>(id)));
        const bool wanted = std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
            return name.find(part) != std::string::npos;
        });
        if (wanted) {
            targets.push_back({id, name});
            std::printf("Profiler: sampling thread %lu '%s'\n", id, name.c_str());
        }
    }
}

void Sampler::SampleAll() {
    for (Target& target : targets) {
        std::vector<unsigned long long> frames = SampleThread(target.id);
        if (frames.empty()) {
            continue;
        }
        // The thread id leads the key, so equal stacks of two threads are counted apart and
        // DumpText can recover the thread from front().
        frames.insert(frames.begin(), target.id);
        ++stacks[frames];
        // Only answered samples reach these counters, so total equals both the sum over the
        // targets and the sum over the stacks.
        ++target.samples;
        ++total;
    }
}

std::string Sampler::DumpText() const {
    std::string text;
    char line[256];
    std::snprintf(line, sizeof(line), "# zov profile: %llu samples, 1 ms interval; module %p\n",
                  total, MainProgramAddress());
    text += line;
    for (const Target& target : targets) {
        std::snprintf(line, sizeof(line), "# thread %lu '%s' %llu samples\n", target.id,
                      target.name.c_str(), target.samples);
        text += line;
    }
    // Pointers to the map's keys spare copying every stack; they stay valid because the map is not
    // changed during the dump.
    std::vector<std::pair<const std::vector<unsigned long long>*, unsigned long long>> order;
    for (const auto& [stack, count] : stacks) {
        order.emplace_back(&stack, count);
    }
    // Stacks with equal counts keep the map's order, by thread id and then frames, so the same
    // data gives the same text.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [stack, count] : order) {
        // A line such as "12 t345 7f10 7f20" means 12 samples of thread 345 stopped at 0x7f10,
        // called from 0x7f20.
        std::snprintf(line, sizeof(line), "%llu t%llu", count, stack->front());
        text += line;
        for (auto it = stack->begin() + 1; it != stack->end(); ++it) {
            std::snprintf(line, sizeof(line), " %llx", *it);
            text += line;
        }
        text += '\n';
    }
    return text;
}

void Start() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* value = std::getenv("ZOV_PROFILE");
        if (value == nullptr) {
            return;
        }
        // The value is copied into a string the new thread owns. Run never returns, so the thread
        // could not be joined and is detached.
        std::thread(Run, std::string(value)).detach();
    });
}

} // namespace ZovProfiler
