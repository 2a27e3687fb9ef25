#include "video_core/amdgpu/guest_memory.h"

#include <array>
#include <atomic>

#include "runtime_guest_pointer.h"
#include "zov_write_log.h"

// The guest runtime's services; absent when only the graphics libraries are
// linked, where no address is guest memory unless declared through the seam.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end)
    __attribute__((weak));
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size)
    __attribute__((weak));
const std::atomic<uint64_t>* runtime_memory_generation() __attribute__((weak));

namespace AmdGpu {

bool QueryGuestMapping(VAddr address, GuestMapping& out) {
    out = {};
    if (runtime_memory_vma_info == nullptr) {
        return false;
    }
    int prot = 0;
    int type = -1;
    uint64_t end = 0;
    if (runtime_memory_vma_info(address, &prot, &type, &end) == 0) {
        return false;
    }
    out = {static_cast<u32>(prot), type, end};
    return true;
}

namespace GuestMemory {

namespace {

// Odd while the runtime changes its mappings; moves on with every change of
// them or of the declared host ranges (those move by 2, keeping the parity).
u64 MappingsGeneration() {
    const u64 table = runtime_memory_generation == nullptr
                          ? 0
                          : runtime_memory_generation()->load(std::memory_order_acquire);
    return table + runtime_guest_ranges_generation();
}

struct ReadableAnswer {
    u64 generation = 1; // odd: never a settled generation
    VAddr address = 0;
    u64 limit = 0;
    u64 bytes = 0;
};

// A draw asks about the same few shader addresses again and again.
thread_local std::array<ReadableAnswer, 4> readable_answers;
thread_local u32 next_readable_answer = 0;

} // namespace

bool IsGuestRange(VAddr address, u64 size) {
    return runtime_guest_in_mappings(address, size);
}

u64 ReadableBytes(VAddr address, u64 limit) {
    constexpr u64 Page = 0x1000;
    // Read before the mappings are: a change while they are read leaves the
    // answer under an old generation, never used again.
    const u64 generation = MappingsGeneration();
    const bool settled = (generation & 1) == 0;
    if (settled) {
        for (const ReadableAnswer& answer : readable_answers) {
            if (answer.generation == generation && answer.address == address &&
                answer.limit == limit) {
                return answer.bytes;
            }
        }
    }
    u64 size = limit;
    while (size != 0 && !IsGuestRange(address, size)) {
        const VAddr end = (address + size - 1) & ~(Page - 1);
        size = end > address ? end - address : 0;
    }
    if (settled) {
        readable_answers[next_readable_answer++ % readable_answers.size()] = {generation, address,
                                                                              limit, size};
    }
    return size;
}

bool Read(VAddr address, void* out, u64 size) {
    return IsGuestRange(address, size) &&
           runtime_guest_copy(out, reinterpret_cast<const void*>(address), size);
}

bool Write(VAddr address, const void* data, u64 size) {
    return IsGuestRange(address, size) &&
           runtime_guest_copy(reinterpret_cast<void*>(address), data, size);
}

bool Probe(std::span<const u32> span) {
    const auto address = reinterpret_cast<VAddr>(span.data());
    const u64 size = span.size_bytes();
    return IsGuestRange(address, size) && runtime_guest_touch(address, size, GuestAccess::Read);
}

bool WriteBacking(VAddr address, const void* data, u64 size) {
    ZovWriteLog::Note(address, data, size, ZovWriteLog::Source::Backing);
    if (runtime_memory_write_backing == nullptr) {
        return false;
    }
    return runtime_memory_write_backing(address, data, size) != 0;
}

ScopedHostRange::ScopedHostRange(const void* begin, u64 size)
    : slot{runtime_guest_declare_range(begin, size)} {}

ScopedHostRange::~ScopedHostRange() {
    runtime_guest_forget_range(slot);
}

} // namespace GuestMemory
} // namespace AmdGpu
