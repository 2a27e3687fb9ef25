// Recording stand-ins for the runtime services the player reaches through
// weak references.

#include "runtime_services.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "common/thread.h"
#include "core/memory.h"

namespace AvPlayerTest {

// The record is built on the first call and then shared by the functions below; the language makes
// that first construction safe between threads, while the containers inside need the record's own
// mutex.
RecordedServices& Recorded() {
    static RecordedServices services;
    return services;
}

std::vector<std::string> LiveThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        // Skips "." and ".."; the other entries are named by thread id, which stoul can parse.
        if (entry->d_name[0] != '.') {
            names.push_back(Common::GetThreadFullName(std::stoul(entry->d_name)));
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return names;
}

} // namespace AvPlayerTest

// Returns 0 when the path fits, 2 for a null or empty path and 38 when the result is cut. One
// leading slash is dropped, so "/movies/main.mp4" and "movies/main.mp4" give the same path.
int runtime_file_translate(const char* guest, char* out, size_t size) {
    if (!guest || !*guest) {
        return 2;
    }
    const int written = std::snprintf(out, size, "%s/%s", AVPLAYER_FIXTURE_DIR,
                                      guest[0] == '/' ? guest + 1 : guest);
    // snprintf returns the length without the terminator, so a result equal to size was already
    // cut.
    return written < 0 || static_cast<size_t>(written) >= size ? 38 : 0;
}

void runtime_thread_attach_host(const char* name) {
    auto& services = AvPlayerTest::Recorded();
    std::scoped_lock lock{services.mutex};
    services.attached.emplace_back(std::this_thread::get_id(), name);
}

void Core::MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    auto& services = AvPlayerTest::Recorded();
    // Sleeps before taking the lock, so a slow invalidation doesn't hold up other recorders.
    std::this_thread::sleep_for(std::chrono::milliseconds(services.invalidate_delay_ms.load()));
    std::scoped_lock lock{services.mutex};
    services.invalidated.emplace_back(address, size);
}

void runtime_win_set_thread_name(const char* name) {
    auto& services = AvPlayerTest::Recorded();
    std::scoped_lock lock{services.mutex};
    services.thread_names[gettid()] = name;
}

bool runtime_win_thread_name(pid_t tid, char* out, size_t size) {
    auto& services = AvPlayerTest::Recorded();
    std::scoped_lock lock{services.mutex};
    const auto found = services.thread_names.find(tid);
    if (found == services.thread_names.end()) {
        return false;
    }
    std::snprintf(out, size, "%s", found->second.c_str());
    return true;
}
