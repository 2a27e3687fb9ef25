// Recording stand-ins for the runtime services the player reaches through
// weak references.

#include "runtime_services.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/memory.h"

namespace AvPlayerTest {

RecordedServices& Recorded() {
    static RecordedServices services;
    return services;
}

} // namespace AvPlayerTest

int runtime_file_translate(const char* guest, char* out, size_t size) {
    if (!guest || !*guest) {
        return 2;
    }
    const int written = std::snprintf(out, size, "%s/%s", AVPLAYER_FIXTURE_DIR,
                                      guest[0] == '/' ? guest + 1 : guest);
    return written < 0 || static_cast<size_t>(written) >= size ? 38 : 0;
}

void runtime_thread_attach_host(const char* name) {
    auto& services = AvPlayerTest::Recorded();
    std::scoped_lock lock{services.mutex};
    services.attached.emplace_back(std::this_thread::get_id(), name);
}

void Core::MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    auto& services = AvPlayerTest::Recorded();
    std::this_thread::sleep_for(std::chrono::milliseconds(services.invalidate_delay_ms.load()));
    std::scoped_lock lock{services.mutex};
    services.invalidated.emplace_back(address, size);
}
