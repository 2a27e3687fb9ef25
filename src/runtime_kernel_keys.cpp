// Thread-once and thread-specific keys.

#include <atomic>
#include <sched.h>

#include "host_lock.h"
#include "runtime_guest_pointer.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"

namespace {

constexpr int32_t kOnceNotRun = 0;
constexpr int32_t kOnceDone = 1;
constexpr int32_t kOnceRunning = 2;

constexpr int32_t kKeyCount = 256;
constexpr int kCleanupPasses = 4;

// Create and delete take key_lock; set, get and the thread-end cleanup read
// the slots without it, so each field is atomic: a reader sees either the old
// or the new record of a slot that changes under it, never a torn one.
struct KeySlot {
    std::atomic<int> used{0};
    std::atomic<KeyDestructor> destructor{nullptr};
};

HostLock key_lock;
KeySlot keys[kKeyCount];
thread_local void* key_values[kKeyCount];

bool in_range(int32_t key) {
    return key >= 1 && key < kKeyCount;
}

} // namespace

int32_t thread_once(int32_t* once, void (*routine)()) {
    if (once == nullptr || routine == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadOnce", once)) {
        return KERNEL_EFAULT;
    }
    std::atomic_ref<int32_t> state(*once);
    for (;;) {
        int32_t seen = state.load();
        if (seen == kOnceDone) {
            return 0;
        }
        if (seen == kOnceNotRun && state.compare_exchange_strong(seen, kOnceRunning)) {
            routine();
            state.store(kOnceDone);
            return 0;
        }
        sched_yield();
    }
}

int32_t posix_once(int32_t* once, void (*routine)()) {
    return posix_code(thread_once(once, routine));
}

int32_t key_create(int32_t* key, KeyDestructor destructor) {
    if (key == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadKeyCreate", key)) {
        return KERNEL_EFAULT;
    }
    int32_t slot = 1;
    {
        HostLocked held(&key_lock);
        while (slot < kKeyCount && keys[slot].used.load()) {
            slot++;
        }
        if (slot == kKeyCount) {
            return KERNEL_EAGAIN;
        }
        keys[slot].destructor.store(destructor);
        keys[slot].used.store(1);
    }
    *key = slot;
    return 0;
}

int32_t key_delete(int32_t key) {
    if (!in_range(key)) {
        return KERNEL_EINVAL;
    }
    int was_used;
    {
        HostLocked held(&key_lock);
        was_used = keys[key].used.exchange(0);
        keys[key].destructor.store(nullptr);
    }
    // Values stored under the key stay where they are.
    return was_used ? 0 : KERNEL_EINVAL;
}

int32_t key_set(int32_t key, const void* value) {
    if (!in_range(key) || !keys[key].used.load()) {
        return KERNEL_EINVAL;
    }
    key_values[key] = const_cast<void*>(value);
    return 0;
}

void* key_get(int32_t key) {
    return in_range(key) ? key_values[key] : nullptr;
}

int32_t posix_key_create(int32_t* key, KeyDestructor destructor) {
    return posix_code(key_create(key, destructor));
}

int32_t posix_key_delete(int32_t key) {
    return posix_code(key_delete(key));
}

int32_t posix_key_set(int32_t key, const void* value) {
    return posix_code(key_set(key, value));
}

void runtime_thread_keys_cleanup() {
    // A destructor may store new values; a few more passes catch those, and
    // the limit stops a destructor that always stores one.
    for (int pass = 0; pass < kCleanupPasses; pass++) {
        bool called = false;
        for (int32_t slot = 1; slot < kKeyCount; slot++) {
            void* value = key_values[slot];
            if (value == nullptr || !keys[slot].used.load()) {
                continue;
            }
            const KeyDestructor destructor = keys[slot].destructor.load();
            if (destructor == nullptr) {
                continue;
            }
            key_values[slot] = nullptr;
            destructor(value);
            called = true;
        }
        if (!called) {
            return;
        }
    }
}
