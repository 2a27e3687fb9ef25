// The graphics stack's side of guest memory: notices of mapping changes
// (queued under the table lock, delivered after it), write notices, the
// write-watch bitmap, the GPU page protection and the optimisation switches.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "runtime_host.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"
#include "win32_memory.h"

using namespace guest_memory;

// Zero switches nothing off; toggle_watcher stores the whole mask anew when the file's number
// changes.
std::atomic<uint64_t> runtime_disabled_optimizations{0};

namespace guest_memory {

namespace {

// A mapping change waiting for delivery; kind is a HOOK_ value and indexes hooks.
struct PendingHook {
    int kind;
    uint64_t address;
    uint64_t size;
};

// Hooks are read under the lock or, for the write checks, with one atomic
// load: they are installed once and never removed.
std::atomic<GpuRange> hooks[3];
// Takes precedence over the invalidate hook in runtime_memory_note_write.
std::atomic<GpuRange> hook_note_write{nullptr};
std::atomic<GpuRange> hook_cpu_write{nullptr};

// A first-in first-out queue: [head, count) are waiting.
PendingHook* pending = nullptr;
// The queue fields change only under the write lock; both indexes return to 0 once the queue is
// empty, so the array is reused from its start.
size_t pending_head = 0;
size_t pending_count = 0;
size_t pending_capacity = 0;
// Set while notices wait, so that entry points with nothing queued return
// without taking the lock again (which would also end every cached region).
std::atomic<bool> any_pending{false};

// One bit per 4 KiB page below 1 TiB.
constexpr uint64_t WATCH_LIMIT = uint64_t(1) << 40;
constexpr uint64_t WATCH_LAST_PAGE = WATCH_LIMIT / 4096 - 1;
std::atomic<uint64_t*> write_watch{nullptr};

// Guarded by the write lock; stays 0 when the thread could not start, so a later call tries again.
int watching = 0;

[[noreturn]] void stop(const char* line) {
    host_stop(line, 21);
}

// Starts at 64 notices and doubles. A notice that cannot be stored ends the process, because the
// mapping change behind it could no longer be reported.
void grow_pending() {
    size_t capacity = pending_capacity ? pending_capacity * 2 : 64;
    if (capacity < pending_capacity || capacity > SIZE_MAX / sizeof(PendingHook)) {
        stop("STOP: GPU notification capacity overflow\n");
    }
    auto* grown = static_cast<PendingHook*>(std::realloc(pending, capacity * sizeof(PendingHook)));
    if (!grown) {
        stop("STOP: GPU notification allocation failed\n");
    }
    pending = grown;
    pending_capacity = capacity;
}

// Polls the file four times a second. A missing or unreadable file counts as mask 0, so deleting
// it switches everything back on. The first pass stores and prints even a mask of 0, because
// applied is still false.
void toggle_watcher(void* path) {
    uint64_t last = 0;
    bool applied = false;
    for (;;) {
        uint64_t mask = 0;
        if (FILE* file = std::fopen(static_cast<const char*>(path), "r")) {
            unsigned long long first = 0;
            unsigned long long second = 0;
            if (std::fscanf(file, "%llu %llu", &first, &second) >= 1) {
                mask = first;
            }
            std::fclose(file);
        }
        if (!applied || mask != last) {
            runtime_disabled_optimizations.store(mask, std::memory_order_relaxed);
            std::printf("Runtime: disabled optimizations mask=%llu\n",
                        static_cast<unsigned long long>(mask));
            std::fflush(stdout);
            last = mask;
            applied = true;
        }
        host_sleep_until_ns(host_monotonic_ns() + 250'000'000);
    }
}

// Mask of the bits [first, last] of one word (0 <= first <= last < 64).
uint64_t bit_mask(uint64_t first, uint64_t last) {
    // A shift by 64 is undefined, so last == 63 has its own case. For first 4 and last 7, upper is
    // 0xFF and the result 0xF0.
    uint64_t upper = last == 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1;
    return upper & ~((uint64_t(1) << first) - 1);
}

}  // namespace

// The caller holds the write lock and calls flush_hooks after releasing it. Without a hook
// installed nothing is queued; runtime_memory_set_gpu_hooks replays the mappings made until then.
void queue_hook(int kind, uint64_t address, uint64_t size) {
    if (!hooks[kind].load(std::memory_order_relaxed)) {
        return;
    }
    if (pending_count == pending_capacity) {
        grow_pending();
    }
    pending[pending_count++] = {kind, address, size};
    any_pending.store(true, std::memory_order_relaxed);
}

size_t pending_notices() {
    return pending_count;
}

// Removes the unmap notices at index and after, keeping the others in order. The index must come
// from pending_notices under the same lock hold, since a flush in between could reset the
// positions. Unmap, map, unmap at 3, 4, 5 with index 3 leaves the map at 3 and a count of 4.
void drop_unmap_notices_from(size_t index) {
    size_t kept = index;
    for (size_t i = index; i < pending_count; i++) {
        if (pending[i].kind != HOOK_UNMAP) {
            pending[kept++] = pending[i];
        }
    }
    pending_count = kept;
    if (pending_head == pending_count) {
        pending_head = pending_count = 0;
        any_pending.store(false, std::memory_order_relaxed);
    }
}

bool unmap_hook_installed() {
    return hooks[HOOK_UNMAP].load(std::memory_order_acquire) != nullptr;
}

void call_unmap_hook(uint64_t address, uint64_t size) {
    if (GpuRange hook = hooks[HOOK_UNMAP].load(std::memory_order_acquire)) {
        hook(address, size);
    }
}

void flush_hooks() {
    // With the lock held, delivery is left to the outermost caller's flush.
    if (holds_lock() || !any_pending.load(std::memory_order_acquire)) {
        return;
    }
    for (;;) {
        write_lock();
        if (pending_head == pending_count) {
            write_unlock();
            return;
        }
        // A copy, because another thread may grow or reset the queue once the lock is dropped. The
        // hook runs without the lock, so it may itself use the memory calls.
        PendingHook notice = pending[pending_head++];
        if (pending_head == pending_count) {
            pending_head = pending_count = 0;
            any_pending.store(false, std::memory_order_relaxed);
        }
        GpuRange hook = hooks[notice.kind].load(std::memory_order_relaxed);
        write_unlock();
        if (hook) {
            hook(notice.address, notice.size);
        }
    }
}

}  // namespace guest_memory

void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate) {
    const char* path = std::getenv("ZOV_TOGGLE_FILE");
    // One hold covers storing the hooks and replaying the table, so a mapping change is either in
    // the replay or queued afterwards, not missed between the two.
    write_lock();
    if (path && !watching) {
        HostThread watcher;
        if (host_thread_start(&watcher, 0, toggle_watcher, const_cast<char*>(path)) == 0) {
            host_thread_detach(watcher);
            watching = 1;
        }
    }
    hooks[HOOK_MAP].store(map, std::memory_order_release);
    hooks[HOOK_UNMAP].store(unmap, std::memory_order_release);
    hooks[HOOK_INVALIDATE].store(invalidate, std::memory_order_release);
    for (size_t i = 0; i < memory_table.vma_count; i++) {
        const Vma& vma = memory_table.vmas[i];
        if (vma.kind != KIND_RESERVED) {
            queue_hook(HOOK_MAP, vma.start, vma.end - vma.start);
        }
    }
    write_unlock();
    flush_hooks();
}

void runtime_memory_set_note_write_hook(GpuRange note) {
    hook_note_write.store(note, std::memory_order_release);
}

void runtime_memory_set_cpu_write_hook(GpuRange hook) {
    // The bitmap is 2^28 pages / 8 = 32 MiB of zero-filled address space. It must exist before the
    // hook counts; if it cannot be mapped, the hook is not installed.
    if (!write_watch.load(std::memory_order_acquire)) {
        void* bitmap = mmap(nullptr, WATCH_LIMIT / 4096 / 8, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bitmap == MAP_FAILED) {
            std::fprintf(stderr, "zov: write watch bitmap: %s\n", std::strerror(errno));
            return;
        }
        uint64_t* expected = nullptr;
        // Two threads may both have mapped one; the loser unmaps its own.
        if (!write_watch.compare_exchange_strong(expected, static_cast<uint64_t*>(bitmap))) {
            munmap(bitmap, WATCH_LIMIT / 4096 / 8);
        }
    }
    hook_cpu_write.store(hook, std::memory_order_release);
}

void runtime_memory_set_write_watch(uint64_t address, uint64_t size, int watch) {
    uint64_t* bitmap = write_watch.load(std::memory_order_acquire);
    if (address >= WATCH_LIMIT || size == 0 || !bitmap) {
        return;
    }
    uint64_t first = address / 4096;
    // Compared before adding, so address + size cannot wrap. Pages 60 to 70 touch word 0 bits 60
    // to 63 and word 1 bits 0 to 6.
    uint64_t last = size - 1 >= WATCH_LIMIT - address ? WATCH_LAST_PAGE : (address + size - 1) / 4096;
    for (uint64_t word = first / 64; word <= last / 64; word++) {
        uint64_t mask = bit_mask(word == first / 64 ? first % 64 : 0,
                                 word == last / 64 ? last % 64 : 63);
        if (watch) {
            __atomic_fetch_or(&bitmap[word], mask, __ATOMIC_RELAXED);
        } else {
            __atomic_fetch_and(&bitmap[word], ~mask, __ATOMIC_RELAXED);
        }
    }
}

void runtime_memory_note_cpu_write(uint64_t address, uint64_t size) {
    uint64_t* bitmap = write_watch.load(std::memory_order_relaxed);
    if (address >= WATCH_LIMIT || size == 0 || !bitmap || size > WATCH_LIMIT - address) {
        return;
    }
    uint64_t first = address / 4096;
    uint64_t last = (address + size - 1) / 4096;
    for (uint64_t word = first / 64; word <= last / 64; word++) {
        uint64_t mask = bit_mask(word == first / 64 ? first % 64 : 0,
                                 word == last / 64 ? last % 64 : 63);
        // The first watched page is enough: the hook gets the whole range once.
        if (__atomic_load_n(&bitmap[word], __ATOMIC_RELAXED) & mask) {
            if (GpuRange hook = hook_cpu_write.load(std::memory_order_acquire)) {
                hook(address, size);
            }
            return;
        }
    }
}

void runtime_memory_note_write(uint64_t address, uint64_t size) {
    if (size == 0 || !hooks[HOOK_INVALIDATE].load(std::memory_order_acquire)) {
        return;
    }
    struct Piece {
        uint64_t start;
        uint64_t size;
    } pieces[8];
    size_t count = 0;
    uint64_t end = address + std::min(size, ~uint64_t(0) - address);
    // Pieces are collected under the lock and reported after it, so the hook may use the table. A
    // write of 0x2000 at 0x7000 over GPU-visible [0x4000, 0x8000) and [0x8000, 0xC000) gives
    // pieces at 0x7000 and 0x8000, 0x1000 bytes each.
    read_lock();
    for (size_t i = first_vma_above(address);
         i < memory_table.vma_count && memory_table.vmas[i].start < end && count < 8; i++) {
        const Vma& vma = memory_table.vmas[i];
        if (vma.kind != KIND_RESERVED && (vma.prot & (PROT_GPU_READ | PROT_GPU_WRITE))) {
            uint64_t start = std::max(vma.start, address);
            pieces[count++] = {start, std::min(vma.end, end) - start};
        }
    }
    read_unlock();
    GpuRange hook = hook_note_write.load(std::memory_order_acquire);
    if (!hook) {
        hook = hooks[HOOK_INVALIDATE].load(std::memory_order_acquire);
    }
    for (size_t i = 0; i < count; i++) {
        hook(pieces[i].start, pieces[i].size);
    }
}

void runtime_memory_gpu_protect(uint64_t address, uint64_t size, int read, int write) {
    // Execute is in the mask from the start, so it survives. The recorded vma.prot is not changed;
    // a later call with read and write set brings the guest's full protection back.
    int mask = HOST_PROT_EXECUTE;
    if (read) {
        mask |= HOST_PROT_READ;
    }
    if (write) {
        mask |= HOST_PROT_READ | HOST_PROT_WRITE;
    }
    uint64_t end = address + std::min(size, ~uint64_t(0) - address);
    read_lock();
    for (size_t i = first_vma_above(address); i < memory_table.vma_count && memory_table.vmas[i].start < end;
         i++) {
        const Vma& vma = memory_table.vmas[i];
        if (vma.kind != KIND_RESERVED) {
            // A failure has printed its line; the other pieces still go on.
            win_mem_protect(std::max(vma.start, address), std::min(vma.end, end),
                            host_prot(vma.prot) & mask);
        }
    }
    read_unlock();
}
