// The batch map: several maps, unmaps and protections under one lock.
#include "runtime_guest_pointer.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

namespace {

// Every entry is read, and a map writes the address it chose back into its
// entry; checked before the lock, since a fault under it could not be served.
bool entries_usable(BatchEntry* entries, int count) {
    if (!runtime_guest_check("sceKernelBatchMap", entries, sizeof(BatchEntry) * uint64_t(count),
                             GuestAccess::Read)) {
        return false;
    }
    // Only operations 0 and 3 pass &entry.start on as an output, so only their entries must be
    // writable.
    for (int i = 0; i < count; i++) {
        const bool maps = entries[i].operation == 0 || entries[i].operation == 3;
        if (maps && !runtime_guest_check_out("sceKernelBatchMap", &entries[i].start)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Runs the entries in order and stops at the first that fails; the ones before it stay applied,
// and processed receives their number. If the third of five fails, processed gets 2 and the
// third's error is returned.
int32_t batch_map2(BatchEntry* entries, int count, int* processed, int flags) {
    if (!entries || count < 0) {
        return KERNEL_EINVAL;
    }
    if (!entries_usable(entries, count) ||
        (processed && !runtime_guest_check_out("sceKernelBatchMap", processed))) {
        return KERNEL_EFAULT;
    }
    int32_t result = MEM_OK;
    int done = 0;
    // One hold for the whole batch keeps other users of the lock from seeing it half done.
    write_lock();
    for (; done < count; done++) {
        BatchEntry& entry = entries[done];
        // Goes through uint8_t so that a negative prot byte does not spread its sign over the
        // upper bits: -1 becomes 0xFF.
        int prot = static_cast<uint8_t>(entry.prot);
        switch (entry.operation) {
            case 0:
                result = map_direct_locked(&entry.start, entry.length, prot, flags,
                                           static_cast<int64_t>(entry.offset), 0);
                break;
            case 1:
                result = unmap_locked(entry.start, entry.length);
                break;
            case 2:
                // Type -1 keeps the memory type; operation 4 below sets it too.
                result = protect_locked(entry.start, entry.length, prot, -1);
                break;
            case 3:
                result = map_flexible_locked(&entry.start, entry.length, prot, flags);
                break;
            case 4:
                result = protect_locked(entry.start, entry.length, prot, entry.type);
                break;
            default:
                result = KERNEL_EINVAL;
                break;
        }
        if (result != MEM_OK) {
            break;
        }
    }
    write_unlock();
    // Notices queued before a failure still go out, once the lock is free.
    flush_hooks();
    if (processed) {
        *processed = done;
    }
    return result;
}

// Places maps exactly at entry.start, as MAP_FIXED_FLAG tells place.
int32_t batch_map(BatchEntry* entries, int count, int* processed) {
    return batch_map2(entries, count, processed, MAP_FIXED_FLAG);
}
