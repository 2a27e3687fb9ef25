#include "runtime_guest_pointer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// The runtime's memory table and fault recovery, absent when only libraries
// are linked (tests, the sanitizer build).
struct RuntimeRecoverBuf;
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end)
    __attribute__((weak));
extern "C" {
int runtime_setjmp(RuntimeRecoverBuf* buffer) __attribute__((weak, returns_twice));
RuntimeRecoverBuf** runtime_fault_recover_slot() __attribute__((weak));

extern const char runtime_guest_probe_read_touch[];
extern const char runtime_guest_probe_write_touch[];
extern const char runtime_guest_probe_refused[];

// The inlined probes' table (see RUNTIME_GUEST_PROBE_LISTED); weak, so a
// program without one sees an empty table.
struct ListedProbe {
    int32_t touch;    // from this field to the touching instruction
    int32_t refused;  // from this field to the refusal label
};
extern const ListedProbe __start_kestrum_guest_probes[] __attribute__((weak));
extern const ListedProbe __stop_kestrum_guest_probes[] __attribute__((weak));
}

std::atomic<bool> runtime_guest_probe_armed{false};

// Leaves without a frame, so resuming at the refusal needs nothing but the
// new instruction pointer. A write touch is an atomic or of zero, so that no
// byte another thread stores meanwhile is lost.
asm(R"asm(
    .text
    .p2align 4
    .globl runtime_guest_probe_read
    .hidden runtime_guest_probe_read
    .type runtime_guest_probe_read, @function
    .globl runtime_guest_probe_read_touch
    .hidden runtime_guest_probe_read_touch
    .globl runtime_guest_probe_write
    .hidden runtime_guest_probe_write
    .globl runtime_guest_probe_write_touch
    .hidden runtime_guest_probe_write_touch
    .globl runtime_guest_probe_refused
    .hidden runtime_guest_probe_refused
    .cfi_startproc
    .macro PROBE_PAGES name, touch
\name:
\name\()_touch:
    \touch
    andq $-4096, %rdi
    addq $4096, %rdi
    cmpq %rsi, %rdi
    jb \name\()_touch
    movl $1, %eax
    ret
    .endm
    PROBE_PAGES runtime_guest_probe_read, "movb (%rdi), %al"
    PROBE_PAGES runtime_guest_probe_write, "lock orb $0, (%rdi)"
    .purgem PROBE_PAGES
runtime_guest_probe_refused:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size runtime_guest_probe_read, . - runtime_guest_probe_read
)asm");

namespace {

constexpr uint64_t kPage = 4096;

// The layout of the runtime's recovery buffer (registers saved by its
// setjmp), kept in the frame that arms it.
struct alignas(16) RecoverBuffer {
    unsigned char registers[256];
};

struct HostRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

std::mutex host_ranges_mutex;
std::array<HostRange, 8> host_ranges{};
std::atomic<uint64_t> host_ranges_generation{0};

// The end of the declared host range holding address, or 0.
uint64_t host_range_end(uint64_t address) {
    std::scoped_lock lock{host_ranges_mutex};
    for (const HostRange& range : host_ranges) {
        if (address >= range.begin && address < range.end) {
            return range.end;
        }
    }
    return 0;
}

bool probe_armed() {
    return runtime_guest_probe_armed.load(std::memory_order_relaxed);
}

// Without fault recovery, a read is tried through the kernel, which fails
// instead of faulting: one byte of every page.
bool pages_readable(uint64_t address, uint64_t end) {
    for (uint64_t page = address & ~(kPage - 1); page < end; page += kPage) {
        uint8_t byte = 0;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(std::max(page, address)), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) {
            return false;
        }
    }
    return true;
}

// Without fault recovery, for a write on kernels that cannot prefault: whether
// /proc/self/maps shows the range mapped, without gaps, writable.
bool maps_writable(uint64_t address, uint64_t end) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    uint64_t at = address;
    for (size_t line = 0; line < text.size() && at < end;) {
        const size_t next = std::min(text.find('\n', line), text.size());
        unsigned long long first = 0;
        unsigned long long last = 0;
        char perms[5] = {};
        if (std::sscanf(text.c_str() + line, "%llx-%llx %4s", &first, &last, perms) == 3 &&
            first <= at && at < last) {
            if (perms[1] != 'w') {
                return false;
            }
            at = last;
        }
        line = next + 1;
    }
    return at >= end;
}

// Whether the kernel prefaults pages for writing (MADV_POPULATE_WRITE, Linux
// 5.14): asked once on a page known to be writable.
bool populate_write_supported() {
    static const bool supported = [] {
        alignas(kPage) static uint8_t page[kPage];
        return madvise(page, kPage, MADV_POPULATE_WRITE) == 0;
    }();
    return supported;
}

// Without fault recovery, for a write: the kernel faults the pages in as a
// store would, without storing, and fails on a gap or a page that is not
// writable. One system call, and no byte the game stores meanwhile is lost.
bool pages_writable(uint64_t address, uint64_t end) {
    if (!populate_write_supported()) {
        return maps_writable(address, end);
    }
    const uint64_t first = address & ~(kPage - 1);
    const uint64_t last = (end + kPage - 1) & ~(kPage - 1);
    return madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
}

[[gnu::noinline]] void copy_bytes(volatile uint8_t* dst, const volatile uint8_t* src,
                                  uint64_t size) {
    const auto aligned = [&](uintptr_t width) {
        return size == width && reinterpret_cast<uintptr_t>(dst) % width == 0 &&
               reinterpret_cast<uintptr_t>(src) % width == 0;
    };
    if (aligned(8)) {
        *reinterpret_cast<volatile uint64_t*>(dst) = *reinterpret_cast<const volatile uint64_t*>(src);
        return;
    }
    if (aligned(4)) {
        *reinterpret_cast<volatile uint32_t*>(dst) = *reinterpret_cast<const volatile uint32_t*>(src);
        return;
    }
    for (uint64_t i = 0; i < size; ++i) {
        dst[i] = src[i];
    }
}

struct Touch {
    uint64_t start;
    uint64_t size;
    GuestAccess access;
};

// One byte of every page; a write is an atomic or of zero, so that a byte
// another thread stores meanwhile is never lost.
[[gnu::noinline]] void touch_pages(void* context) {
    const Touch& touch = *static_cast<const Touch*>(context);
    const uint64_t end = touch.start + touch.size;
    for (uint64_t page = touch.start & ~(kPage - 1); page < end; page += kPage) {
        auto* byte = reinterpret_cast<uint8_t*>(std::max(page, touch.start));
        if (touch.access == GuestAccess::Write) {
            asm volatile("lock orb $0, %0" : "+m"(*byte) : : "memory");
        } else {
            (void)*reinterpret_cast<const volatile uint8_t*>(byte);
        }
    }
}


} // namespace

bool runtime_guest_accessible(uint64_t address, uint64_t size, GuestAccess access) {
    if (size == 0) {
        return true;
    }
    if (!runtime_guest_in_user_half(address, size)) {
        return false;
    }
    if (probe_armed()) {
        return runtime_guest_probe_range(address, size, access);
    }
    if (access == GuestAccess::Read) {
        return pages_readable(address, address + size);
    }
    return pages_writable(address, address + size);
}

bool runtime_guest_check_logged(const char* entry, const void* pointer, uint64_t size,
                                GuestAccess access) {
    const auto address = reinterpret_cast<uint64_t>(pointer);
    if (runtime_guest_accessible(address, size, access)) {
        return true;
    }
    std::fprintf(stderr, "%s: bad guest pointer 0x%" PRIx64 " (%" PRIu64 " bytes %s)\n", entry,
                 address, size, access == GuestAccess::Write ? "written" : "read");
    return false;
}

uint64_t runtime_guest_probe_resume(uint64_t rip) {
    for (const char* touch : {runtime_guest_probe_read_touch, runtime_guest_probe_write_touch}) {
        if (rip == reinterpret_cast<uint64_t>(touch)) {
            return reinterpret_cast<uint64_t>(runtime_guest_probe_refused);
        }
    }
    for (const ListedProbe* probe = __start_kestrum_guest_probes;
         probe != __stop_kestrum_guest_probes; ++probe) {
        const auto touch = reinterpret_cast<uint64_t>(&probe->touch) + int64_t{probe->touch};
        if (rip == touch) {
            return reinterpret_cast<uint64_t>(&probe->refused) + int64_t{probe->refused};
        }
    }
    return 0;
}

bool runtime_guest_check_string(const char* entry, const char* text, uint64_t limit) {
    const auto address = reinterpret_cast<uint64_t>(text);
    for (uint64_t at = 0; at < limit;) {
        const uint64_t chunk = std::min(kPage - ((address + at) & (kPage - 1)), limit - at);
        if (!runtime_guest_check(entry, text + at, chunk, GuestAccess::Read)) {
            return false;
        }
        if (std::memchr(text + at, 0, chunk) != nullptr) {
            return true;
        }
        at += chunk;
    }
    return true;
}

bool runtime_guest_in_mappings(uint64_t address, uint64_t size) {
    if (size == 0) {
        return true;
    }
    const uint64_t end = address + size;
    if (end < address) {
        return false;
    }
    for (uint64_t at = address; at < end;) {
        uint64_t next = host_range_end(at);
        if (next == 0) {
            int prot = 0;
            int type = -1;
            if (runtime_memory_vma_info == nullptr ||
                runtime_memory_vma_info(at, &prot, &type, &next) == 0) {
                return false;
            }
        }
        if (next <= at) {
            return false;
        }
        at = next;
    }
    return true;
}

uint32_t runtime_guest_declare_range(const void* begin, uint64_t size) {
    const auto first = reinterpret_cast<uint64_t>(begin);
    std::scoped_lock lock{host_ranges_mutex};
    for (uint32_t slot = 0; slot < host_ranges.size(); ++slot) {
        if (host_ranges[slot].end == 0) {
            host_ranges[slot] = {first, first + size};
            host_ranges_generation.fetch_add(2, std::memory_order_release);
            return slot;
        }
    }
    std::fprintf(stderr, "Too many host ranges declared as guest memory\n");
    std::abort();
}

void runtime_guest_forget_range(uint32_t slot) {
    std::scoped_lock lock{host_ranges_mutex};
    host_ranges[slot] = {};
    host_ranges_generation.fetch_add(2, std::memory_order_release);
}

uint64_t runtime_guest_ranges_generation() {
    return host_ranges_generation.load(std::memory_order_acquire);
}

bool runtime_guest_guarded(void (*access)(void*), void* context) {
    if (runtime_setjmp == nullptr || runtime_fault_recover_slot == nullptr) {
        access(context);
        return true;
    }
    RuntimeRecoverBuf** slot = runtime_fault_recover_slot();
    RuntimeRecoverBuf* const saved = *slot;
    RecoverBuffer buffer;
    auto* armed = reinterpret_cast<RuntimeRecoverBuf*>(&buffer);
    if (runtime_setjmp(armed) != 0) {
        *slot = saved;
        return false;
    }
    *slot = armed;
    access(context);
    *slot = saved;
    return true;
}

bool runtime_guest_copy(void* destination, const void* source, uint64_t size) {
    struct Copy {
        void* destination;
        const void* source;
        uint64_t size;
    } copy{destination, source, size};
    return runtime_guest_guarded(
        [](void* context) {
            const Copy& c = *static_cast<const Copy*>(context);
            copy_bytes(static_cast<uint8_t*>(c.destination), static_cast<const uint8_t*>(c.source),
                       c.size);
        },
        &copy);
}

bool runtime_guest_touch(uint64_t address, uint64_t size, GuestAccess access) {
    if (size == 0) {
        return true; // an empty span touches nothing, wherever it points
    }
    if (probe_armed()) {
        return runtime_guest_in_user_half(address, size) &&
               runtime_guest_probe_range(address, size, access);
    }
    Touch touch{address, size, access};
    return runtime_guest_guarded(touch_pages, &touch);
}
