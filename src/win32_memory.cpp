#include "win32_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A view of the pool, or a private block (phys unused).
struct View {
    uint64_t start;
    uint64_t end;  // exclusive
    uint64_t phys;
};

// Sorted by address, non-overlapping.
struct ViewTable {
    View* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

int section = -1;
uint8_t* backing_start = nullptr;
uint64_t backing_size = 0;
uint64_t space_start = 0;
uint64_t space_end = 0;
ViewTable views;
ViewTable privates;

// The line keeps its established wording; the number is the host's errno.
void report(const char* words, uint64_t start, uint64_t end) {
    int error = errno;
    std::fprintf(stderr, "Runtime: %s [%#llx, %#llx) failed: Windows error %lu\n", words,
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                 static_cast<unsigned long>(error));
    if (error == ENOMEM) {
        // Page-granular protection splits mappings; the kernel caps their
        // number at vm.max_map_count (65,530 by default).
        std::fprintf(stderr,
                     "Runtime: the system has no memory or memory mappings left: close other "
                     "programs or raise vm.max_map_count\n");
    }
    errno = error;
}

int linux_prot(int prot) {
    static const int table[8] = {
        PROT_NONE,
        PROT_READ,
        PROT_READ | PROT_WRITE,
        PROT_READ | PROT_WRITE,
        PROT_EXEC,
        PROT_READ | PROT_EXEC,
        PROT_READ | PROT_WRITE | PROT_EXEC,
        PROT_READ | PROT_WRITE | PROT_EXEC,
    };
    return table[prot & 7];
}

// Index of the first record whose end lies above `address`.
size_t first_above(const ViewTable& table, uint64_t address) {
    const View* found = std::upper_bound(
        table.items, table.items + table.count, address,
        [](uint64_t a, const View& view) { return a < view.end; });
    return static_cast<size_t>(found - table.items);
}

bool overlaps(const ViewTable& table, uint64_t start, uint64_t end) {
    size_t i = first_above(table, start);
    return i < table.count && table.items[i].start < end;
}

// Makes room for `extra` more records before anything is mapped, so that a
// failed growth never leaves a mapping unrecorded.
bool reserve_records(ViewTable& table, size_t extra) {
    if (table.count + extra <= table.capacity) {
        return true;
    }
    size_t capacity = table.capacity ? table.capacity : 256;
    while (capacity < table.count + extra) {
        capacity *= 2;
    }
    auto* items = static_cast<View*>(std::realloc(table.items, capacity * sizeof(View)));
    if (!items) {
        errno = ENOMEM;
        return false;
    }
    table.items = items;
    table.capacity = capacity;
    return true;
}

void insert_at(ViewTable& table, size_t index, View view) {
    std::memmove(table.items + index + 1, table.items + index,
                 (table.count - index) * sizeof(View));
    table.items[index] = view;
    table.count++;
}

void insert(ViewTable& table, View view) {
    insert_at(table, first_above(table, view.start), view);
}

// Removes [start, end) from the records; a record reaching past either bound
// keeps its outer pieces at their former pool offsets. Needs room for one
// more record.
void cut(ViewTable& table, uint64_t start, uint64_t end) {
    size_t i = first_above(table, start);
    if (i < table.count && table.items[i].start < start) {
        View left = table.items[i];
        table.items[i].end = start;
        if (left.end > end) {
            insert_at(table, i + 1, {end, left.end, left.phys + (end - left.start)});
            return;
        }
        i++;
    }
    size_t j = i;
    while (j < table.count && table.items[j].end <= end) {
        j++;
    }
    std::memmove(table.items + i, table.items + j, (table.count - j) * sizeof(View));
    table.count -= j - i;
    if (i < table.count && table.items[i].start < end) {
        table.items[i].phys += end - table.items[i].start;
        table.items[i].start = end;
    }
}

// Views may only replace placeholders and other views: a range outside the
// reservation or over a private block (module memory) is refused.
bool replaceable(uint64_t start, uint64_t end) {
    if (space_end == 0 || start >= end || start < space_start || end > space_end) {
        errno = EINVAL;
        report("releasing", start, end);
        return false;
    }
    if (overlaps(privates, start, end)) {
        errno = EINVAL;
        report("reserving", start, end);
        return false;
    }
    return true;
}

}  // namespace

int win_mem_space(uint64_t start, uint64_t end) {
    if (space_end) {
        return 0;
    }
    void* at = mmap(reinterpret_cast<void*>(start), end - start, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(start)) {
        if (at != MAP_FAILED) {
            // A kernel that ignores MAP_FIXED_NOREPLACE placed it elsewhere.
            munmap(at, end - start);
            errno = EEXIST;
        }
        report("reserving the guest address space", start, end);
        return -1;
    }
    space_start = start;
    space_end = end;
    return 0;
}

int win_mem_section(uint64_t size, void** backing) {
    if (section >= 0) {
        close(section);  // left by an earlier attempt whose view failed
    }
    section = memfd_create("zov-memory-pool", MFD_CLOEXEC);
    if (section < 0 || ftruncate(section, static_cast<off_t>(size)) != 0) {
        report("creating the memory pool section", 0, size);
        return -1;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, section, 0);
    if (view == MAP_FAILED) {
        report("mapping the memory pool", 0, size);
        return -1;
    }
    backing_start = static_cast<uint8_t*>(view);
    backing_size = size;
    *backing = view;
    return 0;
}

int win_mem_commit(uint64_t at, uint64_t size) {
    uint64_t base = reinterpret_cast<uint64_t>(backing_start);
    if (size == 0 || at < base || at - base > backing_size || size > backing_size - (at - base)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int win_mem_map(uint64_t start, uint64_t end, uint64_t phys, int prot) {
    if (!replaceable(start, end)) {
        return -1;
    }
    if (section < 0 || phys > backing_size || end - start > backing_size - phys) {
        errno = EINVAL;
        report("mapping", start, end);
        return -1;
    }
    // One record for the new view, one for a view split in two.
    if (!reserve_records(views, 2)) {
        report("mapping", start, end);
        return -1;
    }
    // MAP_FIXED replaces the range in one step, so no other thread ever sees
    // it without access in between.
    void* at = mmap(reinterpret_cast<void*>(start), end - start, linux_prot(prot),
                    MAP_SHARED | MAP_FIXED, section, static_cast<off_t>(phys));
    if (at == MAP_FAILED) {
        report("mapping", start, end);
        return -1;
    }
    cut(views, start, end);
    insert(views, {start, end, phys});
    return 0;
}

int win_mem_release(uint64_t start, uint64_t end) {
    if (!replaceable(start, end)) {
        return -1;
    }
    if (!reserve_records(views, 1)) {
        report("releasing", start, end);
        return -1;
    }
    void* at = mmap(reinterpret_cast<void*>(start), end - start, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (at == MAP_FAILED) {
        report("reserving", start, end);
        return -1;
    }
    cut(views, start, end);
    return 0;
}

int win_mem_protect(uint64_t start, uint64_t end, int prot) {
    // Touching views are changed with one call: fewer system calls, and the
    // kernel can keep them in fewer mappings.
    size_t i = first_above(views, start);
    while (i < views.count && views.items[i].start < end) {
        uint64_t run_start = std::max(views.items[i].start, start);
        uint64_t run_end = views.items[i].end;
        while (i + 1 < views.count && views.items[i + 1].start == run_end &&
               run_end < end) {
            run_end = views.items[++i].end;
        }
        run_end = std::min(run_end, end);
        if (mprotect(reinterpret_cast<void*>(run_start), run_end - run_start,
                     linux_prot(prot)) != 0) {
            report("protecting", run_start, run_end);
            return -1;
        }
        i++;
    }
    return 0;
}

void* win_mem_private(uint64_t start, uint64_t end) {
    if (space_end == 0 || start >= end || start < space_start || end > space_end ||
        overlaps(views, start, end) || overlaps(privates, start, end)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!reserve_records(privates, 1)) {
        return nullptr;
    }
    void* at = mmap(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    insert(privates, {start, end, 0});
    return at;
}

int win_mem_zero(uint64_t phys, uint64_t size) {
    if (section < 0 || phys > backing_size || size > backing_size - phys) {
        errno = EINVAL;
        return -1;
    }
    // Punching a hole frees the pages and reads back as zeros; should the
    // file system refuse, zero the bytes by hand.
    if (fallocate(section, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(phys),
                  static_cast<off_t>(size)) != 0) {
        std::memset(backing_start + phys, 0, size);
    }
    return 0;
}
