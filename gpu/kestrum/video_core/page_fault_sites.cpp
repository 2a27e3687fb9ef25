/*
 * Counts page faults by the code that caused them and, separately, by the pair of faulting code
 * and texture written. The fault handler calls Record, which puts the site into a fixed table and
 * into thread-local variables; NoteImageFault on the same thread then reads those to link an image
 * to the fault. Both tables are lock-free and shared by all threads, and they are static arrays so
 * that recording needs no allocation. ReportFaultSites takes the counts out and prints them, while
 * the keys keep their slots for the rest of the process.
 */
#include "video_core/page_fault_sites.h"

#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/page_manager.h"
#include "zov_platform.h"

namespace VideoCore {
namespace {

// Guest code is loaded in the 256 MiB from here; site keys are offsets in it.
constexpr u64 kGuestCodeBase = 0x800000000;
constexpr u64 kGuestCodeSize = 256ULL << 20;
// Flags in a site key. Guest offsets stay below 2^28 and x86-64 user addresses below 2^47, so bits
// 62 and 63 are free for them.
constexpr u64 kHostKey = u64{1} << 63;
constexpr u64 kReadKey = u64{1} << 62;
constexpr u64 kHashMultiplier = 0x9E3779B97F4A7C15;
constexpr size_t kFaultSiteCount = 512;
constexpr size_t kImageSiteCount = 256;
constexpr size_t kReportedWriteSites = 12;
// Host code: the first guest address among these stack words is the caller.
constexpr size_t kHostStackWords = 64;

// rip holds the site key with its flags, not a plain address, and 0 marks an empty slot. caller is
// an offset from kGuestCodeBase, 0 when none was found. caller and last_address describe the
// latest fault only.
struct FaultSite {
    std::atomic<u64> rip{0};
    std::atomic<u64> caller{0};
    std::atomic<u64> count{0};
    std::atomic<u64> last_address{0};
};

// key mixes site and image and serves only to find the slot; rip keeps the site key that SiteName
// can print.
struct ImageFaultSite {
    std::atomic<u64> key{0};
    std::atomic<u64> rip{0};
    std::atomic<u64> caller{0};
    std::atomic<u64> count{0};
    std::atomic<u64> image{0};
    std::atomic<u64> size{0};
    std::atomic<u32> width{0};
    std::atomic<u32> height{0};
    std::atomic<u32> format{0};
    std::atomic<u32> tiling{0};
};

FaultSite fault_sites[kFaultSiteCount];
ImageFaultSite image_fault_sites[kImageSiteCount];

// The site of the fault this thread is handling; 0 when none.
thread_local u64 current_fault_rip = 0;
thread_local u64 current_fault_caller = 0;

// One unsigned comparison checks both ends: an address below the base wraps to a huge value, so
// 0x7FFFFFFFF gives 0xFFFFFFFFFFFFFFFF and fails.
bool InGuestCode(u64 address) {
    return address - kGuestCodeBase < kGuestCodeSize;
}

// The slot of key: from its hashed slot onwards, the first that holds key or
// that was empty and is claimed for it; null when every slot is taken.
template <typename Site, size_t Count, typename KeyOf>
Site* FindSlot(Site (&table)[Count], u64 key, u32 shift, KeyOf key_of) {
    // The shift keeps the top bits of the product and must match the table size: 55 leaves 9 bits
    // for 512 slots, 56 leaves 8 bits for 256.
    const size_t slot = static_cast<size_t>((key * kHashMultiplier) >> shift);
    for (size_t probe = 0; probe < Count; probe++) {
        Site& site = table[(slot + probe) % Count];
        u64 expected = 0;
        // A failed exchange loads the slot's present key into expected, so the second test also
        // accepts a slot that another thread has just claimed for the same key.
        if (key_of(site).compare_exchange_strong(expected, key, std::memory_order_acq_rel) ||
            expected == key) {
            return &site;
        }
    }
    return nullptr;
}

// The guest return address of the faulting code, or 0: read from the frame
// for guest code, from the stack for host code, without faulting.
u64 FindCaller(u64 rip, u64 rbp, u64 rsp) {
    if (InGuestCode(rip)) {
        // With a frame pointer, rbp points at the saved rbp and the return address lies 8 bytes
        // above it. Code that uses rbp for something else is caught by the failed read or the
        // range check, unless the word happens to look like guest code.
        u64 frame[2];
        if (ZovPlatform::ReadProcessMemory(reinterpret_cast<const void*>(rbp), frame,
                                           sizeof(frame)) &&
            InGuestCode(frame[1])) {
            return frame[1];
        }
        return 0;
    }
    u64 words[kHostStackWords];
    if (ZovPlatform::ReadProcessMemory(reinterpret_cast<const void*>(rsp), words,
                                       sizeof(words))) {
        for (const u64 word : words) {
            if (InGuestCode(word)) {
                return word;
            }
        }
    }
    return 0;
}

// Builds strings, so it belongs to the report and not to the fault path. Key 0x1234 becomes
// "+0x1234", and with kReadKey set "read:+0x1234".
std::string SiteName(u64 key) {
    const char* prefix = (key & kReadKey) ? "read:" : "";
    const u64 address = key & ~(kHostKey | kReadKey);
    if (key & kHostKey) {
        char description[512];
        ZovPlatform::DescribeAddress(reinterpret_cast<const void*>(address), description,
                                     sizeof(description));
        return fmt::format("{}host:{}", prefix, description);
    }
    return fmt::format("{}+{:#x}", prefix, address);
}

void PrintImageSites() {
    bool printed = false;
    for (ImageFaultSite& site : image_fault_sites) {
        // Taking the count and zeroing it in one step leaves a fault that arrives during the
        // report to the next window.
        const u64 count = site.count.exchange(0, std::memory_order_acq_rel);
        if (count == 0) {
            continue;
        }
        std::printf("%s %s (from +%#llx) %llu into image %#llx size %llu %ux%u fmt %u tile %u",
                    printed ? ";" : "Image write sites (guest code -> texture, this window):",
                    SiteName(site.rip.load()).c_str(),
                    static_cast<unsigned long long>(site.caller.load()),
                    static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(site.image.load()),
                    static_cast<unsigned long long>(site.size.load()), site.width.load(),
                    site.height.load(), site.format.load(), site.tiling.load());
        printed = true;
    }
    if (printed) {
        std::printf("\n");
    }
}

} // namespace

namespace FaultSites {

bool Enabled() {
    static const bool enabled =
        std::getenv("ZOV_FRAME_STATS") != nullptr || std::getenv("ZOV_FAULT_SITES") != nullptr;
    return enabled;
}

// Runs inside the signal handler, so it must stay free of locks and allocation.
void Record(void* context, VAddr fault_address, bool is_write) {
    const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    const u64 rip = static_cast<u64>(registers[REG_RIP]);
    const u64 caller = FindCaller(rip, static_cast<u64>(registers[REG_RBP]),
                                  static_cast<u64>(registers[REG_RSP]));
    // Guest rip 0x800001234 becomes key 0x1234, or 0x4000000000001234 for a read; a host rip keeps
    // its full address under bit 63.
    u64 key = InGuestCode(rip) ? rip - kGuestCodeBase : rip | kHostKey;
    if (!is_write) {
        key |= kReadKey;
    }
    // Set before the table lookup, so that image faults are still attributed when fault_sites is
    // full and this site goes uncounted.
    current_fault_rip = key;
    current_fault_caller = caller != 0 ? caller - kGuestCodeBase : 0;
    FaultSite* site = FindSlot(fault_sites, key, 55, [](FaultSite& s) -> auto& { return s.rip; });
    if (site == nullptr) {
        return;
    }
    site->caller.store(current_fault_caller, std::memory_order_relaxed);
    site->last_address.store(fault_address, std::memory_order_relaxed);
    site->count.fetch_add(1, std::memory_order_relaxed);
}

// Clearing the site key is enough: NoteImageFault tests only that, and the next Record overwrites
// the caller.
void ClearCurrent() {
    current_fault_rip = 0;
}

} // namespace FaultSites

void PageManager::NoteImageFault(VAddr image, u64 size, u32 width, u32 height, u32 format,
                                 u32 tiling) {
    if (current_fault_rip == 0) {
        return;
    }
    // One site writing two images gets two slots, as does one image written from two sites.
    const u64 key = (current_fault_rip * kHashMultiplier) ^ image;
    ImageFaultSite* site =
        FindSlot(image_fault_sites, key, 56, [](ImageFaultSite& s) -> auto& { return s.key; });
    if (site == nullptr) {
        return;
    }
    site->rip.store(current_fault_rip, std::memory_order_relaxed);
    site->caller.store(current_fault_caller, std::memory_order_relaxed);
    site->image.store(image, std::memory_order_relaxed);
    site->size.store(size, std::memory_order_relaxed);
    site->width.store(width, std::memory_order_relaxed);
    site->height.store(height, std::memory_order_relaxed);
    site->format.store(format, std::memory_order_relaxed);
    site->tiling.store(tiling, std::memory_order_relaxed);
    site->count.fetch_add(1, std::memory_order_relaxed);
}

// Image counts are left untouched when no fault was recorded, so they add up until a later window
// prints them.
void PageManager::ReportFaultSites() {
    struct Taken {
        u64 rip;
        u64 caller;
        u64 count;
        u64 last_address;
    };
    std::vector<Taken> taken;
    // Covers every recorded site, reads included, and so can exceed the sum of the sites printed
    // below.
    u64 total = 0;
    for (FaultSite& site : fault_sites) {
        const u64 count = site.count.exchange(0, std::memory_order_acq_rel);
        if (count != 0) {
            taken.push_back({site.rip.load(), site.caller.load(), count, site.last_address.load()});
            total += count;
        }
    }
    // Image sites wait for a window with write faults.
    if (total == 0) {
        return;
    }
    PrintImageSites();
    // Busiest first; sites with equal counts stay in table order.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Taken& a, const Taken& b) { return a.count > b.count; });
    std::printf("Write fault sites (guest code, this window): %llu faults",
                static_cast<unsigned long long>(total));
    for (size_t i = 0; i < std::min(taken.size(), kReportedWriteSites); i++) {
        std::printf("%s %s (from +%#llx) %llu at %#llx", i == 0 ? ":" : ";",
                    SiteName(taken[i].rip).c_str(),
                    static_cast<unsigned long long>(taken[i].caller),
                    static_cast<unsigned long long>(taken[i].count),
                    static_cast<unsigned long long>(taken[i].last_address));
    }
    std::printf("\n");
}

} // namespace VideoCore
