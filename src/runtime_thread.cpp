/*
 * Runs guest threads on host threads, each with a GuestThread record whose address is the handle.
 * create links the record and starts host_start, which sets up TLS through attach, runs the entry
 * and marks the record finished. thread_exit jumps back into host_start, and thread_join waits for
 * the host thread before reading the result. A thread that create did not start gets its record
 * from adopt on first use. One lock covers the thread list, the attribute list and the counters.
 * runtime_set_main_tls has to come before the first attach, which reads its values.
 */
#include "runtime_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "host_lock.h"
#include "runtime_errno.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "win32_compat.h"

namespace {

// attr_init hands out these values. They differ from CREATE_ATTR in the fifth and seventh, so a
// thread made with a fresh attribute object does not carry quite the same fields as one made
// without.
constexpr ThreadAttrFields DEFAULT_ATTR{THREAD_ATTR_MAGIC, 0, 1, 700, 4, 0x100000, 4096, 0x7F};
// A created thread's fields before its attribute object (if any) replaces them.
constexpr ThreadAttrFields CREATE_ATTR{THREAD_ATTR_MAGIC, 0, 1, 700, 0, 0x100000, 0, 0x7F};
// The two minimums act differently: attr_set_stack refuses a size below this one, while create
// silently raises a size below MIN_GUEST_STACK to it.
constexpr uint64_t MIN_ATTR_STACK = 0x4000;
constexpr uint64_t MIN_GUEST_STACK = 0x10000;
// Room for the runtime's own frames below the guest's.
constexpr uint64_t HOST_STACK = 0x40000;

// Held around each walk or change of the two lists and each counter update. listed and valid_attr
// do not take it themselves; their callers must hold it.
HostLock lock;
ThreadAttr* attributes;
GuestThread* threads;
// `created` counts threads started by create. Adopted threads are not counted, though the report
// can list them as active.
size_t created, exited, joined_count;

uint64_t tls_template, tls_filesz, tls_memsz, tls_align = 16;
// The dynamic thread vector the control block points at: the game's static
// TLS never reads it; one for every thread.
uint64_t dtv[3];

// Null until attach has run on this thread; runtime_thread_current then adopts it.
thread_local GuestThread* current;

// The characters of a thread name kept; the record has room for the zero.
constexpr size_t kNameLength = sizeof(GuestThread::name) - 1;

// Cuts a long name to kNameLength characters. strnlen stops there too, so a name without a
// terminator is not read past the characters name_readable checked.
void copy_name(GuestThread* thread, const char* name) {
    const size_t length = strnlen(name, kNameLength);
    std::memcpy(thread->name, name, length);
    thread->name[length] = '\0';
}

// A name the game hands over: only the characters kept are read.
bool name_readable(const char* entry, const char* name) {
    return runtime_guest_check_string(entry, name, kNameLength);
}

// Builds the calling thread's TLS block: the static TLS lies directly below
// the thread pointer; the control block at it holds the pointer itself, the
// vector and the record.
void attach(GuestThread* thread) {
    // Rounds the static TLS up to its alignment, then adds 256 bytes from the thread pointer on.
    // With memsz 291 and alignment 16, below is 304; align is 64 and size becomes 576, since
    // aligned_alloc wants a multiple of the alignment. The control block then sits at block + 304.
    const uint64_t below = (tls_memsz + tls_align - 1) / tls_align * tls_align;
    // The thread pointer (block + below) must meet the image's alignment,
    // which the boot file allows up to a page.
    const uint64_t align = tls_align > 64 ? tls_align : 64;
    const uint64_t size = (below + 256 + align - 1) / align * align;
    auto* block = static_cast<unsigned char*>(std::aligned_alloc(align, size));
    if (!block) {
        host_stop("Cannot allocate guest TLS\n", 1);
    }
    // Zeroes everything first, so the bytes after the copied template, which the image leaves
    // uninitialised, start as zero.
    std::memset(block, 0, below + 256);
    if (tls_filesz) {
        std::memcpy(block, reinterpret_cast<const void*>(tls_template), tls_filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + below);
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(dtv);
    tcb[2] = reinterpret_cast<uint64_t>(thread);
    thread->tcb = tcb;
    thread->tls_block = block;
    // The control block and `current` belong to the calling thread, so attach must run on the very
    // thread the record describes and not on its creator.
    runtime_win_set_tcb(tcb);
    host_thread_signal_stack();
    current = thread;
}

// Compares addresses without looking into `thread`, so a stale, null or invented handle is simply
// not found. Linked records are never unlinked, so a finished or joined thread is still listed.
bool listed(const GuestThread* thread) {
    for (GuestThread* t = threads; t; t = t->next) {
        if (t == thread) {
            return true;
        }
    }
    return false;
}

// An attribute handle is valid when it names a live object of the list; one
// the host may not read names none.
ThreadAttr* valid_attr(ThreadAttr** handle) {
    if (!handle || !runtime_guest_check_object("scePthreadAttr", handle) || !*handle) {
        return nullptr;
    }
    for (ThreadAttr* a = attributes; a; a = a->next) {
        // The magic is read from the list's own object, not through the pointer the game passed,
        // so an arbitrary pointer value is never followed.
        if (a == *handle && a->fields.magic == THREAD_ATTR_MAGIC) {
            return a;
        }
    }
    return nullptr;
}

// ---- attributes ----

int32_t attr_init(ThreadAttr** out) {
    if (!out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadAttrInit", out)) {
        return KERNEL_EFAULT;
    }
    auto* attr = static_cast<ThreadAttr*>(std::calloc(1, sizeof(ThreadAttr)));
    if (!attr) {
        return KERNEL_ENOMEM;
    }
    attr->fields = DEFAULT_ATTR;
    // The object is complete before it is linked, so the lock is needed only for the list and the
    // handle.
    HostLocked held(&lock);
    attr->next = attributes;
    attributes = attr;
    *out = attr;
    return 0;
}

int32_t attr_destroy(ThreadAttr** handle) {
    // The handle is cleared once the object is gone.
    if (handle && !runtime_guest_check_out("scePthreadAttrDestroy", handle)) {
        return KERNEL_EFAULT;
    }
    // A null handle skips the write check above and is refused here by valid_attr with EINVAL. The
    // lock stays held from the lookup to the free, so no other call can use the object in between.
    HostLocked held(&lock);
    ThreadAttr* attr = valid_attr(handle);
    if (!attr) {
        return KERNEL_EINVAL;
    }
    // Walks the links instead of the objects, so removing the first entry needs no special case.
    for (ThreadAttr** link = &attributes; *link; link = &(*link)->next) {
        if (*link == attr) {
            *link = attr->next;
            break;
        }
    }
    attr->fields.magic = 0;
    std::free(attr);
    *handle = nullptr;
    return 0;
}

// Runs `change` on the object's fields when the handle is valid and
// `accepted` holds; the object stays unchanged otherwise.
template <typename Change>
int32_t attr_set(ThreadAttr** handle, bool accepted, Change change) {
    // `change` runs before this returns, so the setters' lambdas may capture their arguments by
    // reference.
    HostLocked held(&lock);
    ThreadAttr* attr = valid_attr(handle);
    if (!attr || !accepted) {
        return KERNEL_EINVAL;
    }
    change(attr->fields);
    return 0;
}

template <typename T, typename Read>
int32_t attr_read(ThreadAttr** handle, T* out, Read read) {
    HostLocked held(&lock);
    ThreadAttr* attr = valid_attr(handle);
    // A bad handle or a null `out` gives EINVAL before the output address is tested, and EFAULT is
    // left for an address that cannot be written.
    if (!attr || !out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadAttrGet", out)) {
        return KERNEL_EFAULT;
    }
    *out = read(attr->fields);
    return 0;
}

int32_t attr_set_stack(ThreadAttr** attr, uint64_t size) {
    return attr_set(attr, size >= MIN_ATTR_STACK, [&](ThreadAttrFields& f) { f.stack = size; });
}

int32_t attr_set_detach(ThreadAttr** attr, int32_t state) {
    return attr_set(attr, state == 0 || state == 1,
                    [&](ThreadAttrFields& f) { f.detached = state; });
}

int32_t attr_set_policy(ThreadAttr** attr, int32_t policy) {
    // Accepts 1, 2 and 3; a policy of 0 or 4 gives EINVAL and leaves the old value.
    return attr_set(attr, policy >= 1 && policy <= 3,
                    [&](ThreadAttrFields& f) { f.policy = policy; });
}

int32_t attr_set_param(ThreadAttr** attr, const int32_t* param) {
    if (param && !runtime_guest_check_object("scePthreadAttrSetschedparam", param)) {
        return KERNEL_EFAULT;
    }
    // The lambda reads *param only when attr_set accepts, so a null pointer ends as EINVAL without
    // being followed.
    return attr_set(attr, param != nullptr, [&](ThreadAttrFields& f) { f.prio = *param; });
}

int32_t attr_set_affinity(ThreadAttr** attr, uint64_t mask) {
    return attr_set(attr, true, [&](ThreadAttrFields& f) { f.affinity = mask; });
}

int32_t attr_set_inherit(ThreadAttr** attr, int32_t inherit) {
    // Only 0 and 4 are valid, the latter being what attr_init sets through DEFAULT_ATTR.
    return attr_set(attr, inherit == 0 || inherit == 4,
                    [&](ThreadAttrFields& f) { f.inherit = inherit; });
}

int32_t attr_set_guard(ThreadAttr** attr, uint64_t size) {
    return attr_set(attr, true, [&](ThreadAttrFields& f) { f.guard = size; });
}

int32_t attr_get_detach(ThreadAttr** attr, int32_t* state) {
    return attr_read(attr, state, [](const ThreadAttrFields& f) { return f.detached; });
}

int32_t attr_get_stack(ThreadAttr** attr, uint64_t* size) {
    return attr_read(attr, size, [](const ThreadAttrFields& f) { return f.stack; });
}

int32_t attr_get_param(ThreadAttr** attr, int32_t* param) {
    return attr_read(attr, param, [](const ThreadAttrFields& f) { return f.prio; });
}

int32_t attr_affinity(ThreadAttr** attr, uint64_t* mask) {
    return attr_read(attr, mask, [](const ThreadAttrFields& f) { return f.affinity; });
}

int32_t attr_get(GuestThread* thread, ThreadAttr** handle) {
    HostLocked held(&lock);
    ThreadAttr* attr = valid_attr(handle);
    if (!attr || !thread) {
        return KERNEL_EINVAL;
    }
    // A null thread was refused above with EINVAL; a handle that is not in the list gives ESRCH.
    if (!listed(thread)) {
        return KERNEL_ESRCH;
    }
    attr->fields = thread->attr;
    // valid_attr tests this mark, so it is set again after the copy to keep the object usable.
    attr->fields.magic = THREAD_ATTR_MAGIC;
    // thread_detach changes the record's own flag and not the copy in thread->attr, so the current
    // state has to come from the record.
    attr->fields.detached = thread->detached;
    return 0;
}

// ---- creation, body, exit, join ----

void host_start(void* record) {
    auto* thread = static_cast<GuestThread*>(record);
    attach(thread);
    runtime_win_set_thread_name(thread->name);
    // Returns 0 on the first pass and runs the entry. When thread_exit jumps here it is nonzero,
    // the entry is skipped and the result stored by thread_exit stands. Both ways then go through
    // the same cleanup.
    if (runtime_setjmp(&thread->exit_jump) == 0) {
        thread->result = thread->entry(thread->argument);
    }
    runtime_thread_keys_cleanup();
    {
        // Taken only after the key cleanup, so that the cleanup runs without the lock.
        HostLocked held(&lock);
        thread->finished = 1;
        exited++;
    }
    std::printf("Runtime: guest thread '%s' finished (result=%p)\n", thread->name, thread->result);
}

int32_t create(GuestThread** out, ThreadAttr** attr_handle, void* (*entry)(void*), void* argument,
               const char* name) {
    // Addresses are tested before anything is allocated, so EFAULT has nothing to undo. A null
    // `out` passes here and becomes EINVAL below.
    if ((out && !runtime_guest_check_out("scePthreadCreate", out)) ||
        (name && !name_readable("scePthreadCreate", name))) {
        return KERNEL_EFAULT;
    }
    auto* thread = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (!thread) {
        return KERNEL_ENOMEM;
    }
    thread->attr = CREATE_ATTR;
    thread->entry = entry;
    thread->argument = argument;
    copy_name(thread, name ? name : "guest");
    uint64_t stack;
    int refused;
    {
        HostLocked held(&lock);
        // Telling "no attribute object" from "a bad one" takes both values: a null attr_handle is
        // fine and keeps CREATE_ATTR, while a handle that valid_attr refuses ends in EINVAL.
        ThreadAttr* attr = attr_handle ? valid_attr(attr_handle) : nullptr;
        if (!out || !entry || (attr_handle && !attr)) {
            std::free(thread);
            return KERNEL_EINVAL;
        }
        if (attr) {
            // The fields are copied, so the game may change or destroy the attribute object once
            // create has returned.
            thread->attr = attr->fields;
            thread->detached = attr->fields.detached;
        }
        thread->next = threads;
        threads = thread;
        *out = thread;
        // Started under the lock so that no joiner or detacher reads the
        // handle before it is written.
        stack = thread->attr.stack > MIN_GUEST_STACK ? thread->attr.stack : MIN_GUEST_STACK;
        // The host stack is the guest size plus HOST_STACK: a request of 0x4000 is raised to
        // 0x10000 and starts with 0x50000. The log line below shows the guest part only.
        refused = host_thread_start(&thread->host, stack + HOST_STACK, host_start, thread);
        if (!refused && thread->detached) {
            host_thread_detach(thread->host);
        }
        created++;
    }
    // Reported after the lock is released. The record is already linked by then, and the process
    // ends instead of unwinding it.
    if (refused) {
        std::fprintf(stderr, "STOP: host thread creation failed: %d\n", refused);
        host_end_process(21);
    }
    std::printf("Runtime: guest thread '%s' created (entry=%p, stack=%llu, prio=%d)\n", thread->name,
                reinterpret_cast<void*>(entry), static_cast<unsigned long long>(stack),
                thread->attr.prio);
    return 0;
}

int32_t thread_create(GuestThread** out, ThreadAttr** attr, void* (*entry)(void*), void* argument,
                      const char* name) {
    return create(out, attr, entry, argument, name);
}

[[noreturn]] void thread_exit(void* value) {
    GuestThread* self = runtime_thread_current();
    // Only host_start fills exit_jump, so an adopted thread has no place to jump to and the
    // process is stopped.
    if (self->host_owned) {
        host_stop("STOP: pthread_exit on host-owned/main thread\n", 21);
    }
    // Stored before the jump, because the jump skips the assignment of the entry's return value in
    // host_start.
    self->result = value;
    runtime_longjmp(&self->exit_jump);
}

int32_t thread_join(GuestThread* thread, void** value) {
    if (value && !runtime_guest_check_out("scePthreadJoin", value)) {
        return KERNEL_EFAULT;
    }
    // Fetched before the lock is taken, because a first call from an unknown thread goes through
    // adopt, which takes the same lock.
    GuestThread* self = runtime_thread_current();
    {
        HostLocked held(&lock);
        if (!listed(thread) || thread->host_owned) {
            return KERNEL_ESRCH;
        }
        if (thread == self) {
            return KERNEL_EDEADLK;
        }
        if (thread->detached || thread->joined) {
            return KERNEL_EINVAL;
        }
        // Marked before the wait, so a second joiner or a detacher gets EINVAL while the first is
        // still waiting.
        thread->joined = 1;
    }
    // Waits without the lock: the ending thread needs it in host_start to mark itself finished,
    // and holding it here would block both for good. The result is read only after the wait, when
    // it is final.
    if (host_thread_join(thread->host) != 0) {
        host_stop("STOP: host thread join failed: 22\n", 21);
    }
    if (value) {
        *value = thread->result;
    }
    HostLocked held(&lock);
    joined_count++;
    return 0;
}

// A joined thread's handle is already gone: detaching it is refused rather
// than releasing the thread a second time.
int32_t thread_detach(GuestThread* thread) {
    HostLocked held(&lock);
    if (!listed(thread)) {
        return KERNEL_ESRCH;
    }
    if (thread->detached || thread->joined) {
        return KERNEL_EINVAL;
    }
    thread->detached = 1;
    // Adopted threads were not started by create and have no host handle in the record, so only
    // the flag changes for them.
    if (!thread->host_owned) {
        host_thread_detach(thread->host);
    }
    return 0;
}

// ---- other thread calls ----

GuestThread* thread_self() {
    return runtime_thread_current();
}

int* guest_error() {
    return runtime_errno();
}

int32_t thread_yield() {
    sched_yield();
    return 0;
}

// Runs `use` on a listed thread: no such thread otherwise.
template <typename Use>
int32_t with_thread(GuestThread* thread, Use use) {
    HostLocked held(&lock);
    // The thread is looked up before `use` tests its own arguments, so an unknown thread gives
    // ESRCH even when the output pointer is null too.
    if (!listed(thread)) {
        return KERNEL_ESRCH;
    }
    return use(thread);
}

int32_t thread_get_prio(GuestThread* thread, int32_t* prio) {
    return with_thread(thread, [&](GuestThread* t) {
        if (!prio) {
            return KERNEL_EINVAL;
        }
        return runtime_guest_check_out("scePthreadGetprio", prio) ? (*prio = t->attr.prio, 0)
                                                                   : KERNEL_EFAULT;
    });
}

int32_t thread_set_prio(GuestThread* thread, int32_t prio) {
    // Only records the number for later reads; no host call changes the thread's real priority.
    // thread_set_affinity treats its mask the same way.
    return with_thread(thread, [&](GuestThread* t) { return t->attr.prio = prio, 0; });
}

int32_t thread_get_affinity(GuestThread* thread, uint64_t* mask) {
    return with_thread(thread, [&](GuestThread* t) {
        if (!mask) {
            return KERNEL_EINVAL;
        }
        return runtime_guest_check_out("scePthreadGetaffinity", mask)
                   ? (*mask = t->attr.affinity, 0)
                   : KERNEL_EFAULT;
    });
}

int32_t thread_set_affinity(GuestThread* thread, uint64_t mask) {
    return with_thread(thread, [&](GuestThread* t) { return t->attr.affinity = mask, 0; });
}

int32_t thread_set_schedparam(GuestThread* thread, int32_t policy, const int32_t* param) {
    // A null param is allowed and changes the policy alone.
    if (param && !runtime_guest_check_object("scePthreadSetschedparam", param)) {
        return KERNEL_EFAULT;
    }
    with_thread(thread, [&](GuestThread* t) {
        t->attr.policy = policy;
        if (param) {
            t->attr.prio = *param;
        }
        return 0;
    });
    return 0;
}

int32_t thread_rename(GuestThread* thread, const char* name) {
    return with_thread(thread, [&](GuestThread* t) {
        if (!name) {
            return KERNEL_EINVAL;
        }
        if (!name_readable("scePthreadRename", name)) {
            return KERNEL_EFAULT;
        }
        copy_name(t, name);
        // The host call names the calling thread, so it is made only when a thread renames itself.
        // Renaming another thread changes just its record.
        if (t == current) {
            runtime_win_set_thread_name(t->name);
        }
        return 0;
    });
}

int32_t thread_equal(GuestThread* a, GuestThread* b) {
    return a == b ? 1 : 0;
}

int32_t thread_get_thread_id() {
    // This is the kernel's thread number, unrelated to the record address that thread_self
    // returns.
    return static_cast<int32_t>(gettid());
}

// ---- POSIX forms: the same bodies, error numbers instead of PS4 codes ----

int32_t posix_attr_init(ThreadAttr** out) {
    // The shared body does the work and reports PS4 codes; posix_code translates them on the way
    // out. The other posix_ functions follow the same pattern, so a change to a body reaches both
    // forms.
    return posix_code(attr_init(out));
}

int32_t posix_attr_destroy(ThreadAttr** attr) {
    return posix_code(attr_destroy(attr));
}

int32_t posix_attr_set_detach(ThreadAttr** attr, int32_t state) {
    return posix_code(attr_set_detach(attr, state));
}

int32_t posix_attr_set_stack(ThreadAttr** attr, uint64_t size) {
    return posix_code(attr_set_stack(attr, size));
}

int32_t posix_attr_set_param(ThreadAttr** attr, const int32_t* param) {
    return posix_code(attr_set_param(attr, param));
}

int32_t posix_create(GuestThread** out, ThreadAttr** attr, void* (*entry)(void*), void* argument) {
    // This form has no name argument, so its threads all carry the name "posix".
    return posix_code(create(out, attr, entry, argument, "posix"));
}

int32_t posix_create_name(GuestThread** out, ThreadAttr** attr, void* (*entry)(void*),
                          void* argument, const char* name) {
    return posix_code(create(out, attr, entry, argument, name));
}

int32_t posix_join(GuestThread* thread, void** value) {
    return posix_code(thread_join(thread, value));
}

// thread_self and thread_exit are each listed under two names without a posix_ form, as neither
// returns an error code to translate.
const runtime_export exports[] = {
    {"aI+OeCz8xrQ#p#J", runtime_export_address(thread_self)},
    {"EotR8a3ASf4#I#J", runtime_export_address(thread_self)},
    {"9BcDykPmo1I#p#J", runtime_export_address(guest_error)},
    {"nsYoNRywwNg#p#J", runtime_export_address(attr_init)},
    {"62KCwEMmzcM#p#J", runtime_export_address(attr_destroy)},
    {"x1X76arYMxU#p#J", runtime_export_address(attr_get)},
    {"8+s5BzZjxSg#p#J", runtime_export_address(attr_affinity)},
    {"UTXzJbWhhTE#p#J", runtime_export_address(attr_set_stack)},
    {"-Wreprtu0Qs#p#J", runtime_export_address(attr_set_detach)},
    {"4+h9EzwKF4I#p#J", runtime_export_address(attr_set_policy)},
    {"DzES9hQF4f4#p#J", runtime_export_address(attr_set_param)},
    {"3qxgM4ezETA#p#J", runtime_export_address(attr_set_affinity)},
    {"eXbUSpEaTsA#p#J", runtime_export_address(attr_set_inherit)},
    {"JaRMy+QcpeU#p#J", runtime_export_address(attr_get_detach)},
    {"-fA+7ZlGDQs#p#J", runtime_export_address(attr_get_stack)},
    {"FXPWHNk8Of0#p#J", runtime_export_address(attr_get_param)},
    {"El+cQ20DynU#p#J", runtime_export_address(attr_set_guard)},
    {"6UgtwV+0zb4#p#J", runtime_export_address(thread_create)},
    {"onNY9Byn-W8#p#J", runtime_export_address(thread_join)},
    {"4qGrR6eoP9Y#p#J", runtime_export_address(thread_detach)},
    {"3kg7rT0NQIs#p#J", runtime_export_address(thread_exit)},
    {"T72hz6ffq08#p#J", runtime_export_address(thread_yield)},
    {"1tKyG7RlMJo#p#J", runtime_export_address(thread_get_prio)},
    {"W0Hpm2X0uPE#p#J", runtime_export_address(thread_set_prio)},
    {"bt3CTBKmGyI#p#J", runtime_export_address(thread_set_affinity)},
    {"rcrVFJsQWRY#p#J", runtime_export_address(thread_get_affinity)},
    {"GBUY7ywdULE#p#J", runtime_export_address(thread_rename)},
    {"3PtV6p3QNX4#p#J", runtime_export_address(thread_equal)},
    {"oIRFTjoILbg#3#D", runtime_export_address(thread_set_schedparam)},
    {"EI-5-jlq2dE#3#D", runtime_export_address(thread_get_thread_id)},
    {"wtkt-teR1so#I#J", runtime_export_address(posix_attr_init)},
    {"zHchY8ft5pk#I#J", runtime_export_address(posix_attr_destroy)},
    {"E+tyo3lp5Lw#I#J", runtime_export_address(posix_attr_set_detach)},
    {"2Q0z6rnBrTE#I#J", runtime_export_address(posix_attr_set_stack)},
    {"euKRgm0Vn2M#I#J", runtime_export_address(posix_attr_set_param)},
    {"OxhIB8LB-PQ#I#J", runtime_export_address(posix_create)},
    {"Jmi+9w9u0E4#I#J", runtime_export_address(posix_create_name)},
    {"h9CcP3J0oVM#I#J", runtime_export_address(posix_join)},
    {"FJrT5LuUBAU#I#J", runtime_export_address(thread_exit)},
};

GuestThread* adopt() {
    auto* thread = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (!thread) {
        host_stop("Cannot allocate guest thread\n", 1);
    }
    thread->attr = CREATE_ATTR;
    thread->host_owned = 1;
    copy_name(thread, "host");
    // attach fills the TLS fields and sets `current` before the record is linked, so later calls
    // on this thread find it and adopt runs once per thread.
    attach(thread);
    HostLocked held(&lock);
    thread->next = threads;
    threads = thread;
    return thread;
}

}  // namespace

void* runtime_thread_resolve(const char* import_name) {
    return runtime_find_export(exports, import_name);
}

uint64_t runtime_set_main_tls(uint64_t data, uint64_t filesz, uint64_t memsz, uint64_t align) {
    tls_template = data;
    tls_filesz = filesz;
    tls_memsz = memsz;
    // attach divides by the alignment, so 0 is replaced by 16. The value in effect is returned.
    // Threads already attached keep the block they have.
    tls_align = align ? align : 16;
    return tls_align;
}

GuestThread* runtime_thread_current() {
    return current ? current : adopt();
}

void runtime_thread_attach_host(const char* name) {
    // An unknown thread is adopted first; one that already has a record is only renamed, so
    // repeated calls add nothing to the list.
    copy_name(runtime_thread_current(), name ? name : "host");
}

void runtime_thread_attach_main() {
    copy_name(runtime_thread_current(), "main");
}

const char* runtime_thread_get_name() {
    // Reads `current` directly instead of calling runtime_thread_current, so asking for a name
    // does not adopt the thread. A thread without a record, or with an empty name, is reported as
    // "main".
    return current && current->name[0] ? current->name : "main";
}

void runtime_thread_report() {
    HostLocked held(&lock);
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", created, exited,
                joined_count);
    for (GuestThread* t = threads; t; t = t->next) {
        // Only host_start sets `finished`, so adopted threads, the main one included, are always
        // listed here.
        if (!t->finished) {
            std::printf("  Active thread '%s': detached=%d, joined=%d\n", t->name, t->detached,
                        t->joined);
        }
    }
}
