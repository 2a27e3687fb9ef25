/*
 * Connects a loaded guest image to the host: it resolves imports, fills relocation targets,
 * applies byte patches, redirects thread-pointer reads and sets the final page protections. An
 * import goes to a host address first, then to a native export inside the image, and otherwise to
 * a trap slot (function) or an inaccessible page (data). bind_make_traps has to run before
 * bind_relocate, which hands out addresses in its two areas, and bind_apply_patches after
 * bind_relocate, which would otherwise overwrite patched pointers. Whatever writes to the image
 * must be done before bind_protect takes write access away. The bind steps return null on success
 * and a message on failure.
 */
#include "runtime_bind.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime.h"
#include "runtime_host.h"
#include "runtime_import_names.h"
#include "runtime_memory.h"

// Chooses the closing message of unresolved: game entry already running, or libc initialization
// still under way.
bool entered_game;
// bind_write_report returns this same array for a failed open and a failed write, so a caller can
// tell both from its "line too long" error by comparing pointers.
const char bind_report_unwritable[] = "cannot write import report";

namespace {

// write_trap fills 20 bytes of a slot with code and zeroes the other 12. bind_relocate finds a
// slot as index * 32, so both must use this constant.
constexpr uint64_t trap_slot_size = 32;
// The last four bytes are the displacement, which the rewrite replaces at hit + 5 when the slot is
// below 64.
constexpr unsigned char thread_pointer_read[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
// 9 bytes of read, 7 of load and 5 of jump; the backward jump is measured from this end.
constexpr uint64_t tls_stub_size = 21;

// Set by bind_make_traps and read by unresolved, since a trap slot carries only an import index.
// The boot_file must stay alive as long as guest code can reach a trap.
const boot_file* trap_boot;

// [offset, offset + size) lies within one segment.
bool in_one_segment(const boot_file* boot, uint64_t offset, uint64_t size) {
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& s = boot->segments[i];
        // Compares by subtraction because offset + size could wrap around. With a segment at
        // 0x1000 of size 0x100, offset 0x10F8 and size 8 pass (0xF8 used, 8 left), while size 9
        // fails.
        if (offset >= s.offset && offset - s.offset <= s.size && size <= s.size - (offset - s.offset)) {
            return true;
        }
    }
    return false;
}

// Tests a single byte offset, so a segment's end is outside it. All the required flags must be
// present in the same segment; passing 0 accepts a segment with whatever flags.
bool in_segment(const boot_file* boot, uint64_t offset, uint64_t required_flags) {
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& s = boot->segments[i];
        if (s.size != 0 && offset >= s.offset && offset - s.offset < s.size &&
            (s.flags & required_flags) == required_flags) {
            return true;
        }
    }
    return false;
}

// Memory near the image (so that 32-bit jumps reach), else anywhere.
void* allocate(uint64_t size) {
    // Either way the memory starts out writable; callers fill it first and call protect
    // afterwards. The fallback may lie beyond 32-bit reach, which trap slots tolerate because they
    // are reached through 8-byte addresses, but TLS stubs do not, hence their range check.
    if (void* memory = runtime_low_map(size, 3)) {
        return memory;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// Works for any nonzero alignment, not just powers of two: 6432 with 4096 gives 8192, and an exact
// multiple stays as it is.
uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// mprotect demands a page-aligned start. The cache flush covers code that was written through this
// mapping just before it becomes executable.
bool protect(void* start, uint64_t size, int prot) {
    if (mprotect(start, size, prot) != 0) {
        return false;
    }
    __builtin___clear_cache(static_cast<char*>(start), static_cast<char*>(start) + size);
    return true;
}

// The host address for an import, asking under its canonical name first;
// *looked_up_as gets the name that was (or would be) used.
void* resolve(const bind_aliases* aliases, const char* name, bool is_data,
              const char** looked_up_as) {
    // A miss under the canonical name does not end the search: the import's own name is tried
    // next. If both miss, the canonical name is reported, so bind_write_report probes with that
    // one. With null aliases only the own name is used.
    const char* canonical = aliases ? bind_alias(aliases, name) : nullptr;
    if (canonical) {
        if (void* address = runtime_resolve(canonical, is_data)) {
            *looked_up_as = canonical;
            return address;
        }
    }
    void* address = runtime_resolve(name, is_data);
    *looked_up_as = canonical && !address ? canonical : name;
    return address;
}

// Entered by a jump from a trap slot, not a call, so the return address is the one the guest's own
// call pushed. The arguments are those write_trap loads: the import index, then the guest's first
// argument. The process ends here, so only the first missing import is reported.
[[noreturn]] void unresolved(uint32_t index, uint64_t argument) {
    const uint64_t caller = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    const boot_file* boot = trap_boot;
    if (index >= boot->import_count) {
        host_stop("ERROR: bad import trap index\n", 1);
    }
    const char* name = boot->names[index].text;
    // Relative to the image start. A caller below the image wraps to a huge offset and so matches
    // no module in the loop.
    const uint64_t offset = caller - reinterpret_cast<uint64_t>(boot->image);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, index);
    std::printf("API: %s\n", runtime_import_name(name));
    std::printf("Caller return offset: 0x%" PRIx64 "; first argument: 0x%" PRIx64 "\n", offset,
                argument);
    for (uint64_t i = 0; i < boot->module_count; i++) {
        const boot_module& m = boot->modules[i];
        if (offset >= m.base && offset - m.base < m.size) {
            std::printf("Caller in linked module %" PRIu64 " (%s): +0x%" PRIx64 "\n", i,
                        i == 0 ? "libc.prx" : "system module", offset - m.base);
        }
    }
    runtime_report();
    std::printf("%s\n", entered_game
                            ? "Original guest entry instructions executed; game initialization is "
                              "incomplete."
                            : "Native libc initialization is incomplete; game entry has not run.");
    host_end_process(20);
}

void write_trap(uint8_t* slot, uint32_t index) {
    const uint64_t target = reinterpret_cast<uint64_t>(&unresolved);
    // The guest's first argument must be moved to rsi before edi is overwritten with the index, or
    // it would be lost.
    const uint8_t head[] = {0x48, 0x89, 0xFE, 0xBF};  // mov rsi, rdi; mov edi, imm32
    std::memcpy(slot, head, 4);
    std::memcpy(slot + 4, &index, 4);
    slot[8] = 0x48;  // movabs rax, imm64
    slot[9] = 0xB8;
    std::memcpy(slot + 10, &target, 8);
    // A jump leaves the stack as the guest's call made it; a call here would make unresolved
    // report the trap slot as the caller.
    slot[18] = 0xFF;  // jmp rax
    slot[19] = 0xE0;
    std::memset(slot + 20, 0, trap_slot_size - 20);
}

// Expects leading and trailing blanks to be gone already. A '#' counts only as the first
// character, because canonical names contain it too.
bool blank_or_comment(const char* line) {
    return line[0] == 0 || line[0] == '#';
}

// Accepts exactly two '#' with at least one character before the first: "a#b#c" passes, while
// "#b#c", "a#b" and "a#b#c#d" fail.
bool canonical_form(const char* name) {
    const char* first = std::strchr(name, '#');
    return first && first != name && std::strchr(first + 1, '#') &&
           !std::strchr(std::strchr(first + 1, '#') + 1, '#');
}

}  // namespace

// Stops at the first bad line and gives its number, counted from 1 with blank and comment lines
// included. *line stays 0 when the file cannot be opened or allocation fails.
const char* bind_read_aliases(const char* path, uint64_t import_count, bind_aliases* aliases,
                              unsigned* line) {
    *line = 0;
    FILE* file = std::fopen(path, "r");
    if (!file) {
        return "cannot open import aliases";
    }
    // There can be no more useful aliases than imports, so both tables are sized once by
    // import_count and the loop refuses an entry beyond that.
    aliases->import_names.reset(new (std::nothrow) char[import_count][128]);
    aliases->canonical.reset(new (std::nothrow) char[import_count][128]);
    aliases->count = 0;
    if (!aliases->import_names || !aliases->canonical) {
        std::fclose(file);
        return "allocation failed";
    }
    char text[512];
    unsigned number = 0;
    const char* error = nullptr;
    while (!error && std::fgets(text, sizeof text, file)) {
        number++;
        size_t length = std::strlen(text);
        // fgets stores at most 511 characters, so a full buffer without a newline means the line
        // was cut. Going on would parse its remainder as a new line.
        if (length == sizeof text - 1 && text[length - 1] != '\n') {
            error = "line too long";
            break;
        }
        // Also strips '\r', so files with CRLF line ends read the same, and reduces a line of
        // blanks to an empty string.
        while (length > 0 && std::strchr(" \t\r\n", text[length - 1])) {
            text[--length] = 0;
        }
        const char* start = text + std::strspn(text, " \t");
        if (blank_or_comment(start)) {
            continue;
        }
        const char* words[3];
        size_t sizes[3];
        int count = 0;
        // Collects up to three words, the third only to detect a surplus. The words are not
        // zero-terminated, hence the separate sizes. Blank lines were skipped above, so count is
        // at least 1.
        for (const char* at = start; *at && count < 3;) {
            const size_t size = std::strcspn(at, " \t");
            words[count] = at;
            sizes[count++] = size;
            at += size;
            at += std::strspn(at, " \t");
        }
        if (count == 1) {
            error = "expected '<import> <canonical>'";
        } else if (count > 2) {
            // 127 characters plus the terminating zero fill a 128-byte table row.
            error = "expected exactly two names";
        } else if (sizes[0] > 127 || sizes[1] > 127) {
            error = "name too long";
        } else {
            char import_name[128], canonical[128];
            std::memcpy(import_name, words[0], sizes[0]);
            import_name[sizes[0]] = 0;
            std::memcpy(canonical, words[1], sizes[1]);
            canonical[sizes[1]] = 0;
            if (!canonical_form(canonical)) {
                // Searches the entries stored so far. It comes before the capacity test, so a
                // repeated name is called a duplicate even when the table is full.
                error = "canonical name must be NID#library#module";
            } else if (bind_alias(aliases, import_name)) {
                error = "duplicate import alias";
            } else if (aliases->count == import_count) {
                error = "more alias lines than imports";
            } else {
                std::memcpy(aliases->import_names[aliases->count], import_name, 128);
                std::memcpy(aliases->canonical[aliases->count], canonical, 128);
                aliases->count++;
            }
        }
    }
    std::fclose(file);
    if (error) {
        *line = number;
    }
    return error;
}

// Linear search for an exact match, null if there is none. The result points into the aliases' own
// table and lives only as long as that does.
const char* bind_alias(const bind_aliases* aliases, const char* import_name) {
    for (uint64_t i = 0; i < aliases->count; i++) {
        if (std::strcmp(aliases->import_names[i], import_name) == 0) {
            return aliases->canonical[i];
        }
    }
    return nullptr;
}

// The extra slot and page keep both sizes nonzero for an image without imports. With 4096-byte
// pages, 200 imports need 201 * 32 = 6432 bytes of slots, rounded up to 8192. The slots remain
// writable until bind_protect.
const char* bind_make_traps(const boot_file* boot, uint64_t page_size, bind_result* result) {
    trap_boot = boot;
    result->traps_size = round_up((boot->import_count + 1) * trap_slot_size, page_size);
    result->traps = static_cast<uint8_t*>(allocate(result->traps_size));
    const uint64_t data_size = (boot->import_count + 1) * page_size;
    result->data_pages = static_cast<uint8_t*>(allocate(data_size));
    if (!result->traps || !result->data_pages) {
        return "VirtualAlloc failed";
    }
    // Each data import gets a page of its own with no access, so touching a missing variable
    // faults at once, and the fault address divided by the page size, counted from data_pages,
    // gives the import index.
    if (!protect(result->data_pages, data_size, PROT_NONE)) {
        return "VirtualProtect failed";
    }
    for (uint64_t i = 0; i < boot->import_count; i++) {
        write_trap(result->traps + i * trap_slot_size, static_cast<uint32_t>(i));
    }
    return nullptr;
}

// Writes a final 8-byte address to each relocation target, so the image must still be writable. An
// error returns at once, leaving the earlier targets filled.
const char* bind_relocate(const boot_file* boot, const bind_aliases* aliases,
                          const bind_result* result, uint64_t page_size) {
    const uint64_t base = reinterpret_cast<uint64_t>(boot->image);
    for (uint64_t r = 0; r < boot->relocation_count; r++) {
        const boot_relocation& relocation = boot->relocations[r];
        uint64_t value;
        if (relocation.kind == BOOT_RELOCATION_IMAGE) {
            // For this kind relocation.value is an offset in the image; for the others it is an
            // import index.
            value = base + relocation.value;
        } else {
            const uint64_t index = relocation.value;
            const bool is_data = relocation.kind == BOOT_RELOCATION_DATA;
            const char* looked_up_as;
            if (void* host = resolve(aliases, boot->names[index].text, is_data, &looked_up_as)) {
                // The host wins even where a native export exists; bind_write_report repeats this
                // order and has to be kept in step with it.
                value = reinterpret_cast<uint64_t>(host) + relocation.addend;
            } else if (result->native && boot->binding_kind[index] != BOOT_BINDING_NONE) {
                const uint64_t offset = boot->binding_offset[index];
                // Compares a binding kind with a relocation kind directly, so the matching
                // constants must have equal values. The addend + 1 bytes checked make sure that
                // the addressed byte itself is inside the export's segment.
                if (boot->binding_kind[index] != relocation.kind ||
                    !in_one_segment(boot, offset, relocation.addend + 1)) {
                    return "native export kind/range mismatch";
                }
                value = base + offset + relocation.addend;
            } else if (is_data) {
                value = reinterpret_cast<uint64_t>(result->data_pages) + index * page_size +
                        relocation.addend;
            } else {
                // The addend is left out: a trap works only when entered at the start of its slot.
                value = reinterpret_cast<uint64_t>(result->traps) + index * trap_slot_size;
            }
        }
        std::memcpy(boot->image + relocation.target, &value, 8);
    }
    return nullptr;
}

// The file holds an 8-byte magic, the link base and the entry count, then for each entry an image
// offset, a length and the bytes. Entries are applied one by one, so after an error the earlier
// ones remain written and counted.
const char* bind_apply_patches(const boot_file* boot, const char* path, bind_patch_counts* counts) {
    *counts = {};
    FILE* file = std::fopen(path, "rb");
    char magic[8];
    if (!file || std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "ZOVPTCH2", 8) != 0) {
        if (file) {
            std::fclose(file);
        }
        return "invalid patch file";
    }
    const char* error = nullptr;
    uint64_t header[2];  // link base, entry count
    if (std::fread(header, 8, 2, file) != 2) {
        error = "truncated boot file";
    }
    const uint64_t link_base = header[0];
    // Unsigned wraparound makes this right even if the image sits below its link base. With link
    // base 0x400000 and the image at 0x10000000, pointer 0x401230 becomes 0x10001230.
    const uint64_t rebase = reinterpret_cast<uint64_t>(boot->image) - link_base;
    std::vector<uint8_t> data;
    for (uint64_t e = 0; !error && e < header[1]; e++) {
        uint64_t entry[2];  // image offset, length
        if (std::fread(entry, 8, 2, file) != 2) {
            error = "truncated boot file";
            break;
        }
        const uint64_t offset = entry[0], length = entry[1];
        // Bounds the length before the buffer is resized, and keeps an entry from running across
        // segments.
        if (length < 1 || length > 4096 || !in_one_segment(boot, offset, length)) {
            error = "bad patch entry";
            break;
        }
        data.resize(length);
        if (std::fread(data.data(), 1, length, file) != length) {
            error = "bad patch entry";
            break;
        }
        std::vector<uint64_t> pointers;  // targets of relocations inside the range
        for (uint64_t r = 0; r < boot->relocation_count && !error; r++) {
            const boot_relocation& relocation = boot->relocations[r];
            // A relocation covers 8 bytes. For a patch at 0x100 of length 16, target 0xF8 ends
            // just before it and is skipped, 0xFC overlaps partly and is refused, and 0x108 fits
            // exactly.
            if (relocation.target + 8 <= offset || relocation.target >= offset + length) {
                continue;
            }
            // Import targets hold addresses known only at run time, which the file's bytes would
            // destroy. Image pointers can be replaced because they can be rebased.
            if (relocation.target < offset || relocation.target + 8 > offset + length ||
                relocation.kind != BOOT_RELOCATION_IMAGE) {
                error = "patch overlaps a relocation";
                break;
            }
            uint64_t pointer;
            std::memcpy(&pointer, data.data() + (relocation.target - offset), 8);
            // Patch bytes carry pointers as linked, not as loaded. The first test keeps the
            // subtraction from wrapping; the flags value 0 accepts any segment.
            if (pointer < link_base || !in_segment(boot, pointer - link_base, 0)) {
                error = "patch writes a pointer outside the image";
                break;
            }
            pointers.push_back(relocation.target);
        }
        if (error) {
            break;
        }
        // Reached only after all overlapping relocations have passed, so a refused entry changes
        // nothing. The pointers are then rebased in place.
        std::memcpy(boot->image + offset, data.data(), length);
        for (uint64_t target : pointers) {
            uint64_t pointer;
            std::memcpy(&pointer, boot->image + target, 8);
            pointer += rebase;
            std::memcpy(boot->image + target, &pointer, 8);
        }
        counts->writes++;
        counts->bytes += length;
        counts->rebased += pointers.size();
    }
    if (!error && std::fgetc(file) != EOF) {
        error = "trailing data in patch file";
    }
    std::fclose(file);
    return error;
}

// Searches raw bytes rather than decoded instructions, and patches the hits in place, so the image
// must be writable. *count is the number of hits, even if a later step fails.
const char* bind_rewrite_thread_pointer_reads(const boot_file* boot, uint32_t slot,
                                              uint64_t page_size, uint64_t* count) {
    std::vector<uint8_t*> hits;
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& s = boot->segments[i];
        if (!(s.flags & BOOT_SEGMENT_EXECUTE) || s.size < sizeof thread_pointer_read) {
            continue;
        }
        uint8_t* at = boot->image + s.offset;
        // The last start at which the whole pattern fits; the size test above keeps this from
        // going before the segment.
        uint8_t* const last = at + s.size - sizeof thread_pointer_read;
        while (at <= last) {
            if (std::memcmp(at, thread_pointer_read, sizeof thread_pointer_read) == 0) {
                hits.push_back(at);
                at += sizeof thread_pointer_read;
            } else {
                at++;
            }
        }
    }
    *count = hits.size();
    // Low slots need only a new displacement in the same instruction, with no stub: slot 3 gives
    // 0x1480 + 24 = 0x1498.
    if (slot < 64) {
        const uint32_t displacement = 0x1480 + 8 * slot;
        for (uint8_t* hit : hits) {
            std::memcpy(hit + 5, &displacement, 4);
        }
        return nullptr;
    }
    if (hits.empty()) {
        return nullptr;
    }
    const uint64_t size = round_up(hits.size() * tls_stub_size, page_size);
    auto* stubs = static_cast<uint8_t*>(allocate(size));
    if (!stubs) {
        return "VirtualAlloc failed";
    }
    // Each read jumps to its stub, which reads the slot through the
    // expansion pointer and jumps back behind the read.
    const int32_t slot_displacement = static_cast<int32_t>(8 * slot) - 0x200;
    for (size_t j = 0; j < hits.size(); j++) {
        uint8_t* stub = stubs + j * tls_stub_size;
        uint8_t* hit = hits[j];
        // Jump distances count from the end of the 5-byte jump. For a hit at 0x10000 and its stub
        // at 0x20000, there is 0x20000 - 0x10005 = 0xFFFB and back is 0x10009 - 0x20015 =
        // -0x1000C.
        const int64_t back = (hit + 9) - (stub + tls_stub_size);
        const int64_t there = stub - (hit + 5);
        // A distance that changes when narrowed to 32 bits cannot be encoded; this can happen when
        // allocate had to fall back to memory anywhere.
        if (back != static_cast<int32_t>(back) || there != static_cast<int32_t>(there)) {
            return "TLS stub out of jump range";
        }
        const uint8_t expansion_read[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x80, 0x17, 0, 0};
        std::memcpy(stub, expansion_read, 9);
        // The stub changes only rax, the register the replaced read loads anyway, and its moves
        // and jump leave the flags alone.
        stub[9] = 0x48;  // mov rax, [rax + disp32]
        stub[10] = 0x8B;
        stub[11] = 0x80;
        // Slots from 64 on are counted from 0 here: slot 64 gives displacement 0, slot 70 gives
        // 560 - 512 = 48.
        std::memcpy(stub + 12, &slot_displacement, 4);
        stub[16] = 0xE9;
        const int32_t back32 = static_cast<int32_t>(back);
        std::memcpy(stub + 17, &back32, 4);
        hit[0] = 0xE9;
        const int32_t there32 = static_cast<int32_t>(there);
        std::memcpy(hit + 1, &there32, 4);
        // Fills the rest of the 9-byte read with no-ops; the stub returns behind them.
        std::memset(hit + 5, 0x90, 4);
    }
    if (!protect(stubs, size, PROT_READ | PROT_EXEC)) {
        return "VirtualProtect failed";
    }
    return nullptr;
}

// Closes the whole image first and then opens segment by segment, so gaps between segments stay
// inaccessible.
const char* bind_protect(const boot_file* boot, const bind_result* result, uint64_t page_size) {
    if (!protect(result->traps, result->traps_size, PROT_READ | PROT_EXEC) ||
        !protect(boot->image, boot->mapped_size, PROT_NONE)) {
        return "VirtualProtect failed";
    }
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& s = boot->segments[i];
        if (s.size == 0) {
            continue;
        }
        int prot = PROT_NONE;
        if (s.flags & BOOT_SEGMENT_EXECUTE) {
            // Executable segments are made readable whatever their read flag says, and so are
            // writable ones below.
            prot = PROT_READ | PROT_EXEC | (s.flags & BOOT_SEGMENT_WRITE ? PROT_WRITE : 0);
        } else if (s.flags & BOOT_SEGMENT_WRITE) {
            prot = PROT_READ | PROT_WRITE;
        } else if (s.flags & BOOT_SEGMENT_READ) {
            prot = PROT_READ;
        }
        // Covers whole pages: size 0x1234 becomes 0x2000 with 4096-byte pages.
        if (!protect(boot->image + s.offset, round_up(s.size, page_size), prot)) {
            return "VirtualProtect failed";
        }
    }
    if (!in_segment(boot, boot->entry, BOOT_SEGMENT_EXECUTE)) {
        return "entry is not executable";
    }
    return nullptr;
}

const char* bind_write_report(const boot_file* boot, const bind_aliases* aliases,
                              const bind_result* result, const char* path,
                              bind_report_counts* counts) {
    *counts = {};
    // An import's kind is taken from the first relocation that uses it; one that no relocation
    // uses is listed as a function.
    std::vector<uint8_t> first_kind(boot->import_count, BOOT_RELOCATION_FUNCTION);
    std::vector<bool> seen(boot->import_count);
    for (uint64_t r = 0; r < boot->relocation_count; r++) {
        const boot_relocation& relocation = boot->relocations[r];
        if (relocation.kind != BOOT_RELOCATION_IMAGE && !seen[relocation.value]) {
            seen[relocation.value] = true;
            first_kind[relocation.value] = static_cast<uint8_t>(relocation.kind);
        }
    }
    FILE* file = std::fopen(path, "w");
    if (!file) {
        return bind_report_unwritable;
    }
    bool written =
        std::fputs("index\tname\tkind\tlooked_up_as\tresult\tsymbol\tprefix_candidate\n", file) >= 0;
    for (uint64_t i = 0; i < boot->import_count && written; i++) {
        const char* name = boot->names[i].text;
        const bool is_data = first_kind[i] == BOOT_RELOCATION_DATA;
        const char* looked_up_as;
        const char* outcome = "trap";
        const char* candidate = nullptr;
        if (resolve(aliases, name, is_data, &looked_up_as)) {
            outcome = "host";
            counts->host++;
        } else if (result->native &&
                   boot->binding_kind[i] == (is_data ? BOOT_BINDING_DATA : BOOT_BINDING_FUNCTION)) {
            outcome = "native";
            counts->native++;
        } else {
            counts->trap++;
            // Only unresolved imports are probed, so prefix_only counts a subset of trap.
            candidate = runtime_prefix_probe(looked_up_as, is_data);
            counts->prefix_only += candidate != nullptr;
        }
        const char* symbol = runtime_import_symbol(looked_up_as);
        char line[1024];
        const int length = std::snprintf(line, sizeof line, "%llu\t%s\t%s\t%s\t%s\t%s\t%s\n",
                                         static_cast<unsigned long long>(i), name,
                                         is_data ? "data" : "func", looked_up_as, outcome,
                                         symbol ? symbol : "-", candidate ? candidate : "-");
        // snprintf returns the length it needed, so a value of sizeof line or more means the text
        // was cut.
        if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
            std::fclose(file);
            return "import report line too long";
        }
        written = std::fputs(line, file) >= 0;
    }
    // fclose comes first in the condition so that the file is closed even after a failed write; it
    // also reveals errors in data still buffered.
    if (std::fclose(file) != 0 || !written) {
        return bind_report_unwritable;
    }
    return nullptr;
}
