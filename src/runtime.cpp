/*
 * Answers the guest's imports with host addresses and implements the C library internals among
 * them. runtime_start comes first: it stores the capability word that runtime_resolve tests on
 * every lookup, and draws the stack canary. Function names go through the local table and then the
 * service resolvers, data names through the data table alone. Exit handlers collect in one locked
 * array that run_handlers works through at guest exit or finalisation. Module TLS templates are
 * registered at start-up and copied for a thread on its first access. Counters kept along the way
 * end up in runtime_report.
 */
#include "runtime.h"

#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_bridge.h"
#include "host_lock.h"
#include "runtime_ajm.h"
#include "runtime_audio.h"
#include "runtime_content.h"
#include "runtime_file.h"
#include "runtime_host.h"
#include "runtime_import_names.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "runtime_memory.h"
#include "runtime_mutex.h"
#include "runtime_np.h"
#include "runtime_pad.h"
#include "runtime_rtc.h"
#include "runtime_rwlock.h"
#include "runtime_savedata.h"
#include "runtime_sema.h"
#include "runtime_services.h"
#include "runtime_thread.h"
#include "win32_compat.h"

namespace {

uint64_t capabilities;
// The guest gets the address of this variable through libc_data, so runtime_start must fill it
// before guest code runs. It stays 0 while the host services are off.
uint64_t stack_canary;
const uint32_t need_libc_internal = 1;
const char* progname;
uint64_t process_param;

// `active` is cleared just before the call and entries are never removed, so the array index also
// gives the order of registration. `kind` has no influence on how a handler is called.
struct exit_handler {
    uint64_t function, argument, owner;
    uint32_t kind;  // 0 atexit, 1 __cxa_atexit
    uint32_t active;
};
static_assert(sizeof(exit_handler) == 32);

// Capacity doubles from 64 and reaches this limit exactly after 14 steps: 64 * 16384 = 1048576
// entries, or 32 MiB. The next doubling is refused.
constexpr size_t max_handlers = 1048576;
// Guards the array, its count and its capacity. It is never held while a handler runs.
HostRwlock handler_lock;
exit_handler* handlers;
size_t handler_count, handler_capacity;

// A zero template_address marks an id that was never registered. The first filesz bytes of a block
// come from the template, the rest up to memsz is zero.
struct tls_module {
    uint64_t template_address, filesz, memsz;
};
tls_module tls_modules[8];  // by module id, 2 to 7

// A thread's module TLS blocks by module id, freed when the thread ends.
struct ModuleTlsBlocks {
    void* blocks[8] = {};
    // Ids the thread never touched are still null, which free accepts.
    ~ModuleTlsBlocks() {
        for (void* block : blocks) {
            std::free(block);
        }
    }
};
thread_local ModuleTlsBlocks tls_blocks;

// Ids start at 1, so a guard_owner of 0 means the thread has not been given one yet.
std::atomic<uint32_t> next_guard_id{1};
thread_local uint32_t guard_owner;

size_t calls_init, calls_atexit, calls_cxa;
std::atomic<size_t> guards_acquired, guards_released, memory_calls;

uint64_t heap_trace_words[2];

void init_env() {
    calls_init++;
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

int add_handler(uint64_t function, uint64_t argument, uint64_t owner, uint32_t kind) {
    HostLocked held(&handler_lock);
    if (handler_count == handler_capacity) {
        size_t capacity = handler_capacity ? handler_capacity * 2 : 64;
        void* grown = capacity > max_handlers
                          ? nullptr
                          : std::realloc(handlers, capacity * sizeof(exit_handler));
        // A failed realloc leaves the old array valid, so the handlers registered so far are kept
        // and only the new one is refused with -1.
        if (!grown) {
            return -1;
        }
        handlers = static_cast<exit_handler*>(grown);
        handler_capacity = capacity;
    }
    handlers[handler_count++] = {function, argument, owner, kind, 1};
    return 0;
}

int guest_atexit(void (*function)()) {
    if (!function) {
        return -1;
    }
    calls_atexit++;
    // Stored with owner 0, so a finalisation for one particular owner passes over it and only a
    // run over all owners calls it.
    return add_handler(reinterpret_cast<uint64_t>(function), 0, 0, 0);
}

int guest_cxa_atexit(void (*function)(void*), void* argument, void* owner) {
    if (!function) {
        return -1;
    }
    calls_cxa++;
    return add_handler(reinterpret_cast<uint64_t>(function), reinterpret_cast<uint64_t>(argument),
                       reinterpret_cast<uint64_t>(owner), 1);
}

// Runs the active handlers newest first (only `owner`'s when it is not 0);
// the scan restarts after each call, so handlers registered meanwhile run too.
void run_handlers(uint64_t owner) {
    host_rwlock_lock(&handler_lock);
    for (;;) {
        // `i` stays one above the index under test, so 0 can mean that nothing is left. With A
        // (owner 1), B (owner 2) and C (owner 1), run_handlers(1) calls C, then A, and leaves B
        // active.
        size_t i = handler_count;
        while (i > 0 && !(handlers[i - 1].active && (owner == 0 || handlers[i - 1].owner == owner))) {
            i--;
        }
        if (i == 0) {
            break;
        }
        // Copied because a handler that registers another may make add_handler move the array.
        // Marking it inactive before the call keeps the next scan, or another thread, from running
        // it twice.
        exit_handler handler = handlers[i - 1];
        handlers[i - 1].active = 0;
        // A handler may call atexit, which takes this same lock, so holding it across the call
        // would deadlock.
        host_rwlock_unlock(&handler_lock);
        reinterpret_cast<void (*)(uint64_t)>(handler.function)(handler.argument);
        host_rwlock_lock(&handler_lock);
    }
    host_rwlock_unlock(&handler_lock);
}

// A null owner runs the handlers of all owners.
void guest_finalize(void* owner) {
    run_handlers(reinterpret_cast<uint64_t>(owner));
}

[[noreturn]] void guest_libc_exit(int code) {
    std::printf("Runtime: guest requested exit(%d)\n", code);
    // Handlers run before the report, so what they register and count still shows up in it.
    runtime_finalize();
    runtime_report();
    host_end_process(code);
}

// Returns 1 when the caller must run the initialiser and 0 when it is already done. Bit 0 of the
// guard means done, the upper half holds the id of the thread at work: thread 3 stores
// 0x300000000.
int guard_acquire(uint64_t* guard) {
    // The acquire load pairs with the release store in guard_release, so a thread that sees the
    // bit also sees the finished object.
    if (__atomic_load_n(guard, __ATOMIC_ACQUIRE) & 1) {
        return 0;
    }
    if (guard_owner == 0) {
        guard_owner = next_guard_id.fetch_add(1);
    }
    const uint64_t mine = static_cast<uint64_t>(guard_owner) << 32;
    for (;;) {
        // Reset in each round, because a failed exchange overwrites it with the value found in the
        // guard.
        uint64_t seen = 0;
        if (__atomic_compare_exchange_n(guard, &seen, mine, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            guards_acquired.fetch_add(1);
            return 1;
        }
        if (seen & 1) {
            return 0;
        }
        // The thread has come back to a guard it holds itself. Waiting would never end, so the
        // process stops.
        if (seen >> 32 == guard_owner) {
            host_stop("STOP: recursive/concurrent static initialization is not supported yet\n", 21);
        }
        // Another thread is initialising. The loop ends when that thread sets bit 0, or when it
        // aborts and this one wins the guard.
        sched_yield();
    }
}

void guard_release(uint64_t* guard) {
    // One store clears the owner and sets the done bit, and its release order publishes what the
    // initialiser wrote.
    __atomic_store_n(guard, 1, __ATOMIC_RELEASE);
    guards_released.fetch_add(1);
}

void guard_abort(uint64_t* guard) {
    // Clears only the owner half. Bit 0 was never set during the attempt, so the guard reads 0
    // again and a waiting thread can take it.
    __atomic_fetch_and(guard, 0xFFFFFFFFull, __ATOMIC_ACQ_REL);
}

[[noreturn]] void stack_fail() {
    host_stop("STOP: guest stack protector detected corruption\n", 22);
}

void* guest_memset(void* destination, int byte, size_t size) {
    // The count is only printed at exit and orders nothing, so relaxed is enough here and in the
    // functions below.
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    std::memset(destination, byte, size);
    // The memory service is told of the range after the bytes are in place. guest_memcpy and
    // guest_memmove do the same; guest_memcmp only reads and reports nothing.
    runtime_memory_note_cpu_write(reinterpret_cast<uint64_t>(destination), size);
    return destination;
}

void* guest_memcpy(void* destination, const void* source, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(destination, source, size);
    runtime_memory_note_cpu_write(reinterpret_cast<uint64_t>(destination), size);
    return destination;
}

void* guest_memmove(void* destination, const void* source, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    std::memmove(destination, source, size);
    runtime_memory_note_cpu_write(reinterpret_cast<uint64_t>(destination), size);
    return destination;
}

int guest_memcmp(const void* a, const void* b, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memcmp(a, b, size);
}

size_t guest_strlen(const char* text) {
    return std::strlen(text);
}

// `ti` points to two words, the module id and the offset into its block. An unregistered id or an
// offset at or past memsz stops the process.
void* guest_tls_get_addr(const uint64_t* ti) {
    const uint64_t id = ti[0];
    const uint64_t offset = ti[1];
    if (id < 2 || id > 7 || tls_modules[id].template_address == 0 ||
        offset >= tls_modules[id].memsz) {
        host_stop("STOP: unsupported TLS module/offset\n", 21);
    }
    // A reference into this thread's table, so the assignment below is what later calls find; the
    // block is built once per thread and module.
    void*& slot = tls_blocks.blocks[id];
    if (!slot) {
        const tls_module& module = tls_modules[id];
        void* block = std::calloc(1, module.memsz);
        if (!block) {
            host_stop("Cannot allocate module TLS\n", 1);
        }
        // calloc has cleared the whole block, so only the file part is copied. With memsz 0x100
        // and filesz 0x40, the last 0xC0 bytes stay zero.
        std::memcpy(block, reinterpret_cast<const void*>(module.template_address), module.filesz);
        slot = block;
    }
    return static_cast<char*>(slot) + offset;
}

uint64_t guest_procparam() {
    return process_param;
}

void guest_set_heap_api() {
    std::printf("Runtime: application heap API registered\n");
}

// Writes only bytes 12 to 31, so the caller's block must hold at least 32 bytes, and bytes 0 to 11
// keep what they had. memcpy is used because `info` need not be aligned.
int guest_heap_trace_info(unsigned char* info) {
    if (!info) {
        return GUEST_EINVAL;
    }
    const uint32_t zero = 0;
    const uint64_t first = reinterpret_cast<uint64_t>(&heap_trace_words[0]);
    const uint64_t second = reinterpret_cast<uint64_t>(&heap_trace_words[1]);
    std::memcpy(info + 12, &zero, 4);
    std::memcpy(info + 16, &first, 8);
    std::memcpy(info + 24, &second, 8);
    return 0;
}

const runtime_export libc_functions[] = {
    {"bzQExy189ZI#q#q", runtime_export_address(init_env)},
    {"8G2LB+A3rzg#q#q", runtime_export_address(guest_atexit)},
    {"tsvEmnenz48#q#q", runtime_export_address(guest_cxa_atexit)},
    {"uMei1W9uyNo#q#q", runtime_export_address(guest_libc_exit)},
    {"H2e8t5ScQGc#q#q", runtime_export_address(guest_finalize)},
    {"3GPpjQdAMTw#q#q", runtime_export_address(guard_acquire)},
    {"9rAeANT2tyE#q#q", runtime_export_address(guard_release)},
    {"2emaaluWzUw#q#q", runtime_export_address(guard_abort)},
    {"Ou3iL1abvng#p#J", runtime_export_address(stack_fail)},
    {"8zTFvBIAIN8#q#q", runtime_export_address(guest_memset)},
    {"Q3VBxCXhUHs#q#q", runtime_export_address(guest_memcpy)},
    {"+P6FRGH4LfA#q#q", runtime_export_address(guest_memmove)},
    {"DfivPArhucg#q#q", runtime_export_address(guest_memcmp)},
    {"j4ViWNHEgww#q#q", runtime_export_address(guest_strlen)},
    {"vNe1w4diLCs#p#J", runtime_export_address(guest_tls_get_addr)},
    {"959qrazPIrg#p#J", runtime_export_address(guest_procparam)},
    {"p5EcQeEeJAE#p#J", runtime_export_address(guest_set_heap_api)},
    {"NWtTN10cJzE#libSceLibcInternalExt", runtime_export_address(guest_heap_trace_info)},
};

// These entries give the address of a variable, not its value, so the guest also sees what is
// stored there later.
const runtime_export libc_data[] = {
    {"f7uOxY9mM1U#p#J", &stack_canary},
    {"ZT4ODD2Ts9o#libSceLibcInternal", const_cast<uint32_t*>(&need_libc_internal)},
    {"djxxOmW6-aw#p#J", &progname},
};

// The service modules, asked in this order after the libc internals.
void* (*const service_resolvers[])(const char*) = {
    runtime_mutex_resolve,    runtime_thread_resolve,   runtime_content_resolve,
    runtime_time_resolve,     runtime_sema_resolve,     runtime_rwlock_resolve,
    runtime_memory_resolve,   runtime_kernel_resolve,   runtime_np_resolve,
    runtime_services_resolve, runtime_ajm_resolve,      runtime_audio_resolve,
    runtime_pad_resolve,      runtime_rtc_resolve,      runtime_savedata_resolve, runtime_file_resolve,
    zovgpu_resolve,
};

}  // namespace

void* runtime_resolve(const char* import_name, bool is_data) {
    if (!(capabilities & RUNTIME_HOST_SERVICES)) {
        return nullptr;
    }
    // Data names end here: a miss is final and the service resolvers are not asked.
    if (is_data) {
        return runtime_find_export(libc_data, import_name);
    }
    if (void* function = runtime_find_export(libc_functions, import_name)) {
        return function;
    }
    for (auto resolve : service_resolvers) {
        if (void* function = resolve(import_name)) {
            return function;
        }
    }
    return nullptr;
}

const char* runtime_prefix_probe(const char* import_name, bool is_data) {
    // The length test must come first, since index 11 exists only in names of at least 12
    // characters.
    if (std::strlen(import_name) < 12 || import_name[11] != '#') {
        return nullptr;
    }
    for (size_t i = 0; i < import_name_count; i++) {
        const char* candidate = import_names[i].import_name;
        // Equal first 11 characters are not enough, the candidate must also resolve. An import
        // "8G2LB+A3rzg#x#y" is thus answered by the first table name that starts with
        // "8G2LB+A3rzg#" and is served.
        if (std::strlen(candidate) >= 12 && candidate[11] == '#' &&
            std::strncmp(candidate, import_name, 11) == 0 &&
            runtime_resolve(candidate, is_data)) {
            return candidate;
        }
    }
    return nullptr;
}

const char* runtime_import_name(const char* import_name) {
    const char* symbol = runtime_import_symbol(import_name);
    return symbol ? symbol : "name not resolved; see analysis.json import_name_hints";
}

void runtime_start(uint64_t flags) {
    // Stored before the test, so runtime_resolve also sees the switched-off state.
    capabilities = flags;
    if (!(flags & RUNTIME_HOST_SERVICES)) {
        return;
    }
    uint32_t halves[2];
    if (runtime_random(halves, sizeof halves) != 0) {
        host_stop("Cannot initialize stack canary\n", 1);
    }
    // The lowest byte is forced to zero: halves 0x11223344 and 0xAABBCCDD give 0xAABBCCDD11223300.
    // On x86-64 that byte comes first in memory, so a string read running up to the canary ends
    // there.
    stack_canary = (static_cast<uint64_t>(halves[1]) << 32 | halves[0]) & ~0xFFull;
}

uint64_t runtime_stack_guard() {
    return stack_canary;
}

namespace {

// The boot image's bounds while its process parameters are read.
struct ImageRange {
    uint64_t start, end;

    // Copies guest bytes that must lie in the image; false when they do not,
    // or cannot be read (a page between segments stays inaccessible).
    bool read(uint64_t address, void* out, uint64_t size) const {
        // Subtracting from `end` avoids the overflow that address + size could have. With end
        // 0x2000, 8 bytes at 0x1ff8 pass, while at 0x1ffc only 4 are left and the read is refused.
        if (address < start || address > end || size > end - address) {
            return false;
        }
        iovec local{out, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        // Reading its own process through the kernel turns an inaccessible page into an error or a
        // short count, where a plain memcpy would crash. Both fail the comparison with `size`.
        return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
    }
};

}  // namespace

const char* runtime_set_procparam(uint64_t param, uint64_t image, uint64_t image_size) {
    // Kept before any check, so guest_procparam returns this address whatever the printing below
    // comes to.
    process_param = param;
    if (!param) {
        return nullptr;
    }
    const ImageRange range{image, image + image_size};
    uint64_t block[7];
    if (!range.read(param, block, sizeof block)) {
        return "unmapped procparam";
    }
    // The first word is the block's own size. Below 56, which is 7 * 8, the seventh word does not
    // belong to the block; without a libc pointer there is nothing to print, and neither case is
    // an error.
    if (block[0] < 56 || block[6] == 0) {
        return nullptr;
    }
    const uint64_t libc = block[6];
    uint64_t size;
    uint32_t entries;
    if (!range.read(libc, &size, 8) || !range.read(libc + 8, &entries, 4)) {
        return "procparam points outside the image";
    }
    std::printf("Runtime: libc param size %#" PRIx64 ", entries %u", size, entries);
    struct field {
        uint64_t offset;
        const char* name;
        bool wide;
    };
    // Each offset holds a pointer to the value, not the value itself; `wide` chooses between 8 and
    // 4 bytes.
    const field fields[] = {{16, "heap size", true},
                            {24, "delayed alloc", false},
                            {32, "extended alloc", false},
                            {40, "initial size", true}};
    for (const field& f : fields) {
        // A shorter libc block simply has fewer fields: with size 32 the ones at 16 and 24 are
        // read, those at 32 and 40 skipped.
        if (f.offset >= size) {
            continue;
        }
        uint64_t where;
        if (!range.read(libc + f.offset, &where, 8)) {
            // Ends the line that is already partly printed, so the error message starts on its
            // own.
            std::printf("\n");
            return "procparam points outside the image";
        }
        // Starts at 0 because a 4-byte read fills only the lower half.
        uint64_t value = 0;
        if (where && !range.read(where, &value, f.wide ? 8 : 4)) {
            std::printf("\n");
            return "procparam points outside the image";
        }
        if (!where) {
            std::printf(", %s -", f.name);
        } else if (f.wide) {
            std::printf(", %s %#" PRIx64, f.name, value);
        } else {
            std::printf(", %s %u", f.name, uint32_t(value));
        }
    }
    std::printf("\n");
    return nullptr;
}

void runtime_set_module_tls(uint64_t id, uint64_t template_address, uint64_t filesz,
                            uint64_t memsz) {
    if (id < 2 || id > 7) {
        host_stop("STOP: unsupported TLS module id\n", 21);
    }
    // Only the address is kept. Threads copy from the template at their first access, so it must
    // stay readable for the whole run.
    tls_modules[id] = {template_address, filesz, memsz};
}

void runtime_finalize() {
    run_handlers(0);
}

void runtime_report() {
    size_t registered;
    {
        // The lock covers just this read and is released before the printing starts. The count
        // includes handlers that have already run.
        HostLocked held(&handler_lock);
        registered = handler_count;
    }
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                calls_init, calls_atexit, calls_cxa, registered);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", guards_acquired.load(),
                guards_released.load());
    // The service modules' lines.
    runtime_thread_report();
    runtime_mutex_report();
    runtime_rwlock_report();
    runtime_sema_report();
    runtime_content_report();
    runtime_memory_report();
    runtime_ajm_report();
    runtime_audio_report();
    runtime_pad_report();
    runtime_savedata_report();
    runtime_file_report();
    runtime_np_report();
    std::printf("Runtime: memory operations=%zu\n", memory_calls.load());
}
