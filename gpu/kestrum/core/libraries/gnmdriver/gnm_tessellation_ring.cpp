// The tessellation-factor ring query: a fixed guest address, answered once
// the process-wide memory manager exists.

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/memory.h"

namespace Libraries::GnmDriver {

std::atomic<VAddr> tessellation_factors_ring_addr{0};

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(kLogClass, "called");
    if (tessellation_factors_ring_addr == 0) {
        Common::Singleton<Core::MemoryManager>::Instance();
        tessellation_factors_ring_addr = 0x7F0000000;
    }
    return 0x7F0000000;
}

} // namespace Libraries::GnmDriver
