/*
 * Reads a boot file front to back in one pass, checks its metadata and then reads the image bytes
 * into newly mapped memory. boot_file_load resets the caller's structure, runs read_metadata and
 * finishes with map_image. Counts are bounded before they size a table, and modules and segments
 * are known before bindings and relocations are tested against them. check_mapped runs after the
 * tables because the segments it needs follow the module records in the file. Errors travel up as
 * constant strings, with null for success, and a failed load leaves in the structure what was read
 * so far.
 */
#include "boot_file.h"

#include "runtime_memory.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/mman.h>

static_assert(std::endian::native == std::endian::little, "the file's words are read in place");

namespace {

struct file_closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

constexpr const char* truncated = "truncated boot file";

// fread counts whole words, so a word cut off by the end of the file makes the read fail too.
bool read_words(FILE* file, uint64_t* words, size_t count) {
    return std::fread(words, sizeof(uint64_t), count, file) == count;
}

template <typename T>
std::unique_ptr<T[]> allocate(uint64_t count) {
    // nothrow turns a failed allocation into null, which the callers report as a message. The
    // trailing parentheses zero the elements, and a count of 0 still gives a non-null pointer, so
    // an empty table doesn't look like a failure.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// [offset, offset + length) inside [start, start + size), tested so that no
// addition can overflow.
bool range_inside(uint64_t offset, uint64_t length, uint64_t start, uint64_t size) {
    // With start 0x1000 and size 0x2000, eight bytes at 0x2ff8 pass, since 0x1ff8 <= 0x1ff8; at
    // 0x2ff9 the distance is 0x1ff9 and they fail. The first two tests keep both subtractions from
    // wrapping.
    return offset >= start && size >= length && offset - start <= size - length;
}

// The first segment that holds [offset, offset + length) and has all of
// required_flags, or null. A point (length 1) needs a segment of non-zero size.
const boot_segment* segment_holding(const boot_file* boot, uint64_t offset, uint64_t length,
                                    uint64_t required_flags) {
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& segment = boot->segments[i];
        if ((segment.flags & required_flags) == required_flags &&
            range_inside(offset, length, segment.offset, segment.size))
            return &segment;
    }
    return nullptr;
}

// All eight bytes are compared, so the last one tells ZOVIMG1, which ends in NUL, from ZOVIMG1L. A
// file shorter than eight bytes gets the same message as an unknown signature.
const char* read_signature(FILE* file, boot_variant* variant) {
    static constexpr struct {
        char magic[8];
        boot_variant variant;
    } signatures[] = {
        {{'Z', 'O', 'V', 'I', 'M', 'G', '0', '\0'}, BOOT_ZOVIMG0},
        {{'Z', 'O', 'V', 'I', 'M', 'G', '1', '\0'}, BOOT_ZOVIMG1},
        {{'Z', 'O', 'V', 'I', 'M', 'G', '3', '\0'}, BOOT_ZOVIMG3},
        {{'Z', 'O', 'V', 'I', 'M', 'G', '4', '\0'}, BOOT_ZOVIMG4},
        {{'Z', 'O', 'V', 'I', 'M', 'G', '1', 'L'}, BOOT_ZOVIMG1L},
    };
    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), file) == sizeof(magic)) {
        for (const auto& signature : signatures) {
            if (std::memcmp(magic, signature.magic, sizeof(magic)) == 0) {
                *variant = signature.variant;
                return nullptr;
            }
        }
    }
    return "bad boot file signature";
}

// Has to pass before any table is allocated, as these counts become the table sizes. An image
// needs at least one byte and one segment, while zero relocations or imports are fine. The entry
// must be below image_size, so an entry equal to it fails.
const char* check_limits(const boot_file* boot) {
    if (boot->image_size == 0 || boot->image_size > boot_max_image_size ||
        boot->entry >= boot->image_size || boot->relocation_count > boot_max_relocations ||
        boot->segment_count == 0 || boot->segment_count > boot_max_segments ||
        boot->import_count > boot_max_imports)
        return "boot file limits exceeded";
    return nullptr;
}

// The variant's header fields after the capabilities word.
const char* read_module_header(FILE* file, boot_file* boot) {
    if (boot->variant == BOOT_ZOVIMG1L) {
        uint64_t words[6];
        if (!read_words(file, words, 6)) return truncated;
        boot->procparam_offset = words[0];
        boot->tls_offset = words[1];
        boot->tls_filesz = words[2];
        boot->tls_memsz = words[3];
        boot->tls_align = words[4];
        boot->module_count = words[5];
        // Tested before the read below, because the records go straight into the fixed array of
        // boot_max_modules entries.
        if (boot->module_count < 1 || boot->module_count > boot_max_modules)
            return "invalid module count";
        static_assert(sizeof(boot_module) == 7 * sizeof(uint64_t));
        if (std::fread(boot->modules, sizeof(boot_module), boot->module_count, file) !=
                boot->module_count ||
            !read_words(file, &boot->binding_count, 1))
            return truncated;
        return nullptr;
    }
    // ZOVIMG3 and ZOVIMG4: one module record without its TLS module id.
    uint64_t record[6];
    // The six words follow the order of boot_module's fields, base to tls_filesz; the binding
    // count and the procparam offset come after them.
    if (!read_words(file, record, 6) || !read_words(file, &boot->binding_count, 1) ||
        !read_words(file, &boot->procparam_offset, 1))
        return truncated;
    // Because the id is set to 2, check_modules tests this module's TLS range even when its sizes
    // are zero.
    boot->modules[0] = {record[0], record[1], record[2], record[3], record[4], record[5], 2};
    boot->module_count = 1;
    // ZOVIMG3 has no such words; its main-program TLS fields keep the zeros from the reset in
    // boot_file_load.
    if (boot->variant == BOOT_ZOVIMG4) {
        uint64_t words[4];
        if (!read_words(file, words, 4)) return truncated;
        boot->tls_offset = words[0];
        boot->tls_filesz = words[1];
        boot->tls_memsz = words[2];
        boot->tls_align = words[3];
    }
    return nullptr;
}

// Tests the module records against the image size alone; whether segments cover them is left to
// check_mapped. Each offset is compared with image_size before it is subtracted from it, so the
// unsigned differences can't wrap.
const char* check_modules(const boot_file* boot) {
    const uint64_t image_size = boot->image_size;
    // Only the tls_filesz bytes have to lie inside the image; tls_memsz may reach past it up to
    // its own limit. An alignment of 0 is accepted, otherwise it must be a power of two up to
    // 4096.
    if (boot->tls_filesz > boot->tls_memsz || boot->tls_memsz > boot_max_tls_size ||
        boot->tls_offset > image_size || boot->tls_filesz > image_size - boot->tls_offset ||
        boot->tls_align > boot_max_tls_align ||
        (boot->tls_align != 0 && !std::has_single_bit(boot->tls_align)))
        return "invalid eboot TLS metadata";
    for (uint64_t i = 0; i < boot->module_count; i++) {
        const boot_module& module = boot->modules[i];
        // In an image of 0x5000 bytes a module at base 0x4000 may have up to 0x1000 bytes, and its
        // init must fall within them.
        bool valid = module.base < image_size && module.size >= 1 &&
                     module.size <= image_size - module.base &&
                     range_inside(module.init, 1, module.base, module.size);
        // With id 0 the other TLS words are not looked at, here or in check_mapped. For the rest
        // the whole tls_memsz must fit in the image, unlike the main program's TLS.
        if (valid && module.tls_module_id != 0) {
            valid = module.tls_offset < image_size &&
                    module.tls_memsz <= image_size - module.tls_offset &&
                    module.tls_memsz <= boot_max_tls_size && module.tls_module_id <= 7 &&
                    module.tls_module_id != 1 && module.tls_filesz <= module.tls_memsz;
        }
        if (!valid) return "invalid linked module metadata";
    }
    // An import takes at most one binding, so more bindings than imports would have to contain a
    // duplicate.
    if (boot->binding_count > boot->import_count) return "invalid binding count";
    return nullptr;
}

// Fills the two binding arrays by import index, in whatever order the records come. Imports that
// no record names keep BOOT_BINDING_NONE.
const char* read_bindings(FILE* file, boot_file* boot) {
    for (uint64_t i = 0; i < boot->binding_count; i++) {
        uint64_t record[3];  // import index, image offset, kind
        if (!read_words(file, record, 3)) return truncated;
        const uint64_t index = record[0], offset = record[1], kind = record[2];
        bool in_module = false;
        for (uint64_t m = 0; m < boot->module_count && !in_module; m++)
            in_module = range_inside(offset, 1, boot->modules[m].base, boot->modules[m].size);
        // The index is tested before binding_kind[index] is read. A slot that is already filled
        // means a second binding for the same import, which is refused.
        if (!in_module || index >= boot->import_count ||
            (kind != BOOT_BINDING_FUNCTION && kind != BOOT_BINDING_DATA) ||
            boot->binding_kind[index] != BOOT_BINDING_NONE)
            return "invalid native binding";
        boot->binding_offset[index] = offset;
        boot->binding_kind[index] = static_cast<uint8_t>(kind);
    }
    return nullptr;
}

// Tables are read in one call each; the records that did arrive are checked
// before a short read counts, so a fault keeps its place in the file's order.
const char* read_segments(FILE* file, boot_file* boot, uint64_t page_size) {
    boot->segments = allocate<boot_segment>(boot->segment_count);
    if (!boot->segments) return "allocation failed";
    const size_t read =
        std::fread(boot->segments.get(), sizeof(boot_segment), boot->segment_count, file);
    for (size_t i = 0; i < read; i++) {
        const boot_segment& segment = boot->segments[i];
        // With 0x1000-byte pages an offset of 0x3000 passes and 0x3800 fails. The size needn't be
        // a multiple of the page, and flags below 8 are the combinations of the three
        // BOOT_SEGMENT_* bits, none included.
        if (segment.offset > boot->image_size || segment.size > boot->image_size - segment.offset ||
            segment.offset % page_size != 0 || segment.flags >= 8)
            return "bad segment";
    }
    return read == boot->segment_count ? nullptr : truncated;
}

const char* read_names(FILE* file, boot_file* boot) {
    boot->names = allocate<boot_import_name>(boot->import_count);
    if (!boot->names) return "allocation failed";
    if (std::fread(boot->names.get(), sizeof(boot_import_name), boot->import_count, file) !=
        boot->import_count)
        return "truncated import names";
    // After this each name can be used as a C string of at most 127 characters.
    for (uint64_t i = 0; i < boot->import_count; i++) {
        if (!std::memchr(boot->names[i].text, '\0', sizeof(boot->names[i].text)))
            return "unterminated import name";
    }
    return nullptr;
}

// Accepts a relocation when its eight target bytes lie in one segment and its kind, import index
// and addend agree. Needs the segments and import_count to be checked already.
const char* read_relocations(FILE* file, boot_file* boot, uint64_t page_size) {
    boot->relocations = allocate<boot_relocation>(boot->relocation_count);
    if (!boot->relocations) return "allocation failed";
    const size_t read = std::fread(boot->relocations.get(), sizeof(boot_relocation),
                                   boot->relocation_count, file);
    // Relocations cluster in a few segments: try the last one that held a target first.
    const boot_segment* last = nullptr;
    for (size_t i = 0; i < read; i++) {
        const boot_relocation& relocation = boot->relocations[i];
        if (!last || !range_inside(relocation.target, 8, last->offset, last->size)) {
            // No flags are required, so a segment without any access will do; eight bytes that
            // straddle two segments are refused, even if the two touch.
            last = segment_holding(boot, relocation.target, 8, 0);
            if (!last) return "bad relocation";
        }
        const bool imported = relocation.kind == BOOT_RELOCATION_FUNCTION ||
                              relocation.kind == BOOT_RELOCATION_DATA;
        // Function and data relocations name an import, so with 5 imports the value 5 is already
        // out of range. Only data relocations may carry an addend, and it must stay below the page
        // size.
        if (relocation.kind > BOOT_RELOCATION_DATA ||
            (imported && relocation.value >= boot->import_count) ||
            (relocation.kind != BOOT_RELOCATION_DATA && relocation.addend != 0) ||
            relocation.addend >= page_size)
            return "bad relocation";
    }
    return read == boot->relocation_count ? nullptr : truncated;
}

// Whether the host may read [offset, offset + length) once the image is
// protected: a segment with some access holds it, and no segment without
// any access covers a page of it.
bool host_readable(const boot_file* boot, uint64_t offset, uint64_t length, uint64_t page_size) {
    bool held = false;
    for (uint64_t i = 0; i < boot->segment_count; i++) {
        const boot_segment& segment = boot->segments[i];
        if (segment.flags != 0) {
            held = held || range_inside(offset, length, segment.offset, segment.size);
            continue;
        }
        // Protection works on whole pages, so a segment without access also closes the rest of its
        // last page. With 0x1000-byte pages, one at 0x3000 of size 0x1800 counts as 0x2000 long,
        // and a range at 0x4900 is refused although the segment itself ends at 0x4800.
        const uint64_t pages = (segment.size + page_size - 1) / page_size * page_size;
        const bool overlaps = offset < segment.offset + pages &&
                              (segment.offset < offset || segment.offset - offset < length);
        if (segment.size != 0 && overlaps) return false;
    }
    return held;
}

// Metadata that the loader will use as addresses must lie in mapped segments;
// TLS templates, which the host copies itself, in readable ones.
const char* check_mapped(const boot_file* boot, uint64_t page_size) {
    // With no file bytes there is no template to copy, so the offset needs no readable segment.
    if (boot->tls_filesz != 0 && !host_readable(boot, boot->tls_offset, boot->tls_filesz, page_size))
        return "invalid eboot TLS metadata";
    for (uint64_t i = 0; i < boot->module_count; i++) {
        const boot_module& module = boot->modules[i];
        if (!segment_holding(boot, module.init, 1, 0) ||
            (module.tls_module_id != 0 &&
             !host_readable(boot, module.tls_offset, module.tls_memsz, page_size)))
            return "unmapped module metadata";
    }
    // A module count of 0 marks the variants whose header has no procparam offset; theirs is just
    // the zero from the reset.
    if (boot->module_count != 0 &&
        !segment_holding(boot, boot->procparam_offset, boot_procparam_size, 0))
        return "unmapped procparam";
    for (uint64_t i = 0; i < boot->import_count; i++) {
        if (boot->binding_kind[i] == BOOT_BINDING_NONE) continue;
        if (!segment_holding(boot, boot->binding_offset[i], 1, 0)) return "unmapped native export";
        // Asks again with the execute flag instead of testing the first hit, since segments may
        // overlap and a later one may be executable. The two lookups also keep the two messages
        // apart.
        if (boot->binding_kind[i] == BOOT_BINDING_FUNCTION &&
            !segment_holding(boot, boot->binding_offset[i], 1, BOOT_SEGMENT_EXECUTE))
            return "native function is not executable";
    }
    return nullptr;
}

const char* read_metadata(FILE* file, uint64_t page_size, const boot_file_hooks* hooks,
                          boot_file* boot) {
    if (const char* error = read_signature(file, &boot->variant)) return error;
    uint64_t words[5];
    if (!read_words(file, words, 5)) return truncated;
    boot->image_size = words[0];
    boot->entry = words[1];
    boot->segment_count = words[2];
    boot->relocation_count = words[3];
    boot->import_count = words[4];
    // ZOVIMG0 lacks this word, so its capabilities stay 0 from the reset.
    if (boot->variant != BOOT_ZOVIMG0 && !read_words(file, &boot->capabilities, 1))
        return truncated;
    if (boot->capabilities > 1) return "unknown runtime capabilities";
    // Runs before check_limits, so the hook can rely on the variant and the capabilities, but not
    // yet on the sizes and counts.
    if (hooks && hooks->header_read) hooks->header_read(boot, hooks->context);

    if (const char* error = check_limits(boot)) return error;
    const uint64_t binding_slots = boot->import_count ? boot->import_count : 1;
    // Allocated for every variant, because check_mapped looks up binding_kind for each import even
    // in a file without bindings, where the zeroed slots read BOOT_BINDING_NONE.
    boot->binding_offset = allocate<uint64_t>(binding_slots);
    boot->binding_kind = allocate<uint8_t>(binding_slots);
    if (!boot->binding_offset || !boot->binding_kind) return "allocation failed";
    if (boot->variant == BOOT_ZOVIMG3 || boot->variant == BOOT_ZOVIMG4 ||
        boot->variant == BOOT_ZOVIMG1L) {
        if (const char* error = read_module_header(file, boot)) return error;
        if (const char* error = check_modules(boot)) return error;
        if (const char* error = read_bindings(file, boot)) return error;
    }
    // Segments come before relocations in the file, and read_relocations depends on that order.
    if (const char* error = read_segments(file, boot, page_size)) return error;
    if (const char* error = read_names(file, boot)) return error;
    if (hooks && hooks->names_read) hooks->names_read(boot, hooks->context);
    if (const char* error = read_relocations(file, boot, page_size)) return error;
    return check_mapped(boot, page_size);
}

const char* map_image(FILE* file, uint64_t page_size, boot_file* boot) {
    // Rounds up to whole pages: 0x12345 bytes with 0x1000-byte pages become 0x13000.
    const uint64_t size = (boot->image_size + page_size - 1) / page_size * page_size;
    void* memory = runtime_low_map(size, PROT_READ | PROT_WRITE);
    if (!memory) {
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return "VirtualAlloc failed";
    }
    // Set before the bytes are read, so a failed read still leaves the mapping and its size in the
    // structure.
    boot->image = static_cast<uint8_t*>(memory);
    boot->mapped_size = size;
    // One read straight into the image, then the file must end.
    if (std::fread(boot->image, 1, boot->image_size, file) != boot->image_size ||
        std::fgetc(file) != EOF)
        return "incorrect memory image size";
    return nullptr;
}

}  // namespace

const char* boot_file_load(const char* path, uint64_t page_size, const boot_file_hooks* hooks,
                           boot_file* boot) {
    *boot = boot_file{};
    // Closes on every return below. The image stays usable afterwards, since its bytes are copied
    // into memory and not mapped from the file.
    file_ptr file(std::fopen(path, "rb"));
    if (!file) return "cannot open boot file; run prepare.py first";
    if (const char* error = read_metadata(file.get(), page_size, hooks, boot)) return error;
    return map_image(file.get(), page_size, boot);
}

bool boot_file_dump_image(const boot_file* boot, const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(boot->image, 1, boot->image_size, file) == boot->image_size;
    // fclose comes first so that the file is closed even after a failed write. Its result counts
    // too, because buffered bytes may reach the disk, and fail, only there.
    return std::fclose(file) == 0 && written;
}
