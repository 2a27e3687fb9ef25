// A write to a page protected through the guest-memory facade, served by a
// priority-0 handler of the fault dispatch that opens it again, beside the
// same round trip with raw mprotect and a bare SIGSEGV handler. Goal: within
// 1.2x of the raw round trip.
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signals.h"
#include "runtime_memory.h"
#include "win32_crash.h"
#include "zovgpu.h"

namespace {

constexpr uint64_t kGuest = 0x10'5000'0000;
constexpr uint64_t kPage = 0x4000;
constexpr int kWrites = 2000;
constexpr int kRounds = 5;

Core::AddressSpace& Space() {
    return Common::Singleton<Core::MemoryManager>::Instance()->GetAddressSpace();
}

bool OpenPage(void*, void* address) {
    if (reinterpret_cast<uint64_t>(address) - kGuest >= kPage) {
        return false;
    }
    Space().Protect(kGuest, kPage, Core::MemoryPermission::ReadWrite);
    return true;
}

u8* raw_page;
void RawHandler(int, siginfo_t*, void*) {
    mprotect(raw_page, kPage, PROT_READ | PROT_WRITE);
}

template <typename Protect>
double NanosecondsPerWrite(volatile u8* page, Protect protect) {
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; round++) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kWrites; i++) {
            protect();
            page[i % kPage] = static_cast<u8>(i);
        }
        rounds.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count() /
            kWrites);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

} // namespace

int main() {
    uint64_t at = kGuest;
    if (map_flexible(&at, kPage, 0x33, 0x10) != 0) {
        std::fprintf(stderr, "guest mapping failed\n");
        return 1;
    }
    raw_page = static_cast<u8*>(
        mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

    // Raw: a bare handler, installed alone.
    struct sigaction action{};
    action.sa_sigaction = RawHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    const double raw = NanosecondsPerWrite(raw_page, [] { mprotect(raw_page, kPage, PROT_READ); });

    // Ours: the crash handler, the fault dispatch and the facade's protection.
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(OpenPage, 0);
    crash_win_install();
    crash_win_set_fault_dispatch(zovgpu_handle_fault);
    const double ours = NanosecondsPerWrite(reinterpret_cast<volatile u8*>(kGuest), [] {
        Space().Protect(kGuest, kPage, Core::MemoryPermission::Read);
    });
    std::printf("protected write round trip: dispatched %.2f us, raw mprotect + SIGSEGV %.2f us\n",
                ours / 1e3, raw / 1e3);
    std::printf("dispatched protected write against raw round trip ratio %.2f (goal at most 1.2)\n",
                ours / raw);
    return 0;
}
