#pragma once

// What the command processor asks the guest runtime about guest memory, and
// the one guarded way in which it touches guest memory that a packet names.
// Packet addresses are untrusted: every access is checked against the guest
// mappings first and runs under the runtime's fault recovery point, so a bad
// address gives an error to report instead of a crash of the command thread.

#include <span>

#include "common/types.h"

namespace AmdGpu {

struct GuestMapping {
    u32 prot = 0;
    s32 type = -1; // the direct-memory type, -1 when not direct memory
    u64 end = 0;   // first address after the mapping
};

// True, with the mapping's facts, when address lies in a mapping that is
// more than a reservation. Without a guest runtime nothing is mapped.
bool QueryGuestMapping(VAddr address, GuestMapping& out);

namespace GuestMemory {

// Every byte of [address, address + size) is guest memory (an empty range
// is, a wrapping one is not).
bool IsGuestRange(VAddr address, u64 size);

// How many bytes from address on, at most limit, are guest memory: the range
// is shortened a page at a time from its end until it is. Remembered per
// thread until the mappings or the declared host ranges change.
u64 ReadableBytes(VAddr address, u64 limit);

// Checked copies out of and into guest memory; false (nothing or part
// written) when the range is not guest memory or faulted.
bool Read(VAddr address, void* out, u64 size);
bool Write(VAddr address, const void* data, u64 size);

template <typename T>
bool Load(VAddr address, T& value) {
    return Read(address, &value, sizeof(T));
}
template <typename T>
bool Store(VAddr address, const T& value) {
    return Write(address, &value, sizeof(T));
}

// Touches one byte of every page of the span under the recovery point: a
// command buffer is readable before it is decoded.
bool Probe(std::span<const u32> span);

// Writes through the runtime's backing view whatever the page protection
// (noted in the write log); false when the range leaves the mappings or no
// runtime serves it.
bool WriteBacking(VAddr address, const void* data, u64 size);

// The seam through which tests, benchmarks and the sanitizer build hand the
// command processor memory of their own: the range counts as guest memory
// while the object lives (at most 8 at once).
class ScopedHostRange {
public:
    ScopedHostRange(const void* begin, u64 size);
    ~ScopedHostRange();
    ScopedHostRange(const ScopedHostRange&) = delete;
    ScopedHostRange& operator=(const ScopedHostRange&) = delete;

private:
    u32 slot;
};

} // namespace GuestMemory
} // namespace AmdGpu
