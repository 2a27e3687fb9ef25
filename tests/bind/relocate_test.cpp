/*
 * Builds a small guest image by hand and checks the addresses, trap code and page protections that
 * binding gives it. BindImage supplies the boot_file and bind_result that the tests pass on.
 * bind_make_traps runs first and fills the result; a test then chooses through result.native
 * whether the image's own exports count, and bind_relocate writes 8-byte slots into the data page.
 * Expected values are computed from the image base, the trap and data page bases or
 * runtime_resolve, so no absolute address is fixed.
 */
#include "proc_maps.h"
#include "runtime.h"
#include "runtime_bind.h"
#include "runtime_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

const char* const import_names[] = {
    "Q3VBxCXhUHs#q#q",  // memcpy: host
    "Up36PTk687E#C#D",  // video out: not the runtime's
    "Ovb2dSJOAuE#q#q",  // strcmp: the image's own export at 0x100
    "djxxOmW6-aw#p#J",  // __progname: host data
    "unbound#a#b",      // data nobody serves
    "natdata#a#b",      // data the image exports at 0x1800
};
constexpr uint64_t import_count = std::size(import_names);

// A code page, a data page and a read-only page in the low guest area, one
// relocation per way of binding, slots at 0x1000 + 8 * r.
struct BindImage {
    BindImage() {
        boot.image = static_cast<uint8_t*>(runtime_low_map(3 * page, 3));
        EXPECT_NE(boot.image, nullptr);
        boot.image_size = boot.mapped_size = 3 * page;
        boot.entry = 0x10;
        boot.segment_count = 3;
        boot.segments.reset(new boot_segment[3]{
            {0, page, BOOT_SEGMENT_EXECUTE | BOOT_SEGMENT_READ},
            {page, page, BOOT_SEGMENT_WRITE | BOOT_SEGMENT_READ},
            {2 * page, page, BOOT_SEGMENT_READ}});
        boot.import_count = import_count;
        boot.names.reset(new boot_import_name[import_count]);
        for (uint64_t i = 0; i < import_count; i++) {
            std::snprintf(boot.names[i].text, 128, "%s", import_names[i]);
        }
        // Offset 0 with kind 0 stands for no native export. Imports 2 and 5 have one: a function
        // at 0x100 in the code page and data at 0x800 in the data page.
        boot.binding_offset.reset(new uint64_t[import_count]{0, 0, 0x100, 0, 0, page + 0x800});
        boot.binding_kind.reset(new uint8_t[import_count]{0, 0, BOOT_BINDING_FUNCTION, 0, 0,
                                                          BOOT_BINDING_DATA});
        boot.relocation_count = 7;
        // The fields are the slot's image offset, the kind, an image offset for
        // BOOT_RELOCATION_IMAGE or an import number for the other kinds, and the addend.
        boot.relocations.reset(new boot_relocation[7]{
            {page + 0x00, BOOT_RELOCATION_IMAGE, 0x20, 0},
            {page + 0x08, BOOT_RELOCATION_FUNCTION, 0, 0},
            {page + 0x10, BOOT_RELOCATION_FUNCTION, 1, 0},
            {page + 0x18, BOOT_RELOCATION_FUNCTION, 2, 0},
            {page + 0x20, BOOT_RELOCATION_DATA, 3, 8},
            {page + 0x28, BOOT_RELOCATION_DATA, 4, 16},
            {page + 0x30, BOOT_RELOCATION_DATA, 5, 4}});
    }
    uint64_t slot(int r) const {
        uint64_t value;
        std::memcpy(&value, boot.image + page + 8 * r, 8);
        return value;
    }
    uint64_t at(uint64_t offset) const { return reinterpret_cast<uint64_t>(boot.image) + offset; }
    boot_file boot{};
    bind_result result{};
};

class Binding : public testing::Test {
protected:
    void SetUp() override { runtime_start(RUNTIME_HOST_SERVICES); }
};

TEST_F(Binding, EachRelocationGetsItsHostNativeOrTrapValue) {
    for (bool native : {true, false}) {
        SCOPED_TRACE(native ? "native bindings" : "no native bindings");
        BindImage image;
        ASSERT_EQ(bind_make_traps(&image.boot, page, &image.result), nullptr);
        image.result.native = native;
        ASSERT_EQ(bind_relocate(&image.boot, nullptr, &image.result, page), nullptr);
        const uint64_t traps = reinterpret_cast<uint64_t>(image.result.traps);
        const uint64_t data = reinterpret_cast<uint64_t>(image.result.data_pages);
        EXPECT_EQ(image.slot(0), image.at(0x20));
        EXPECT_EQ(image.slot(1), reinterpret_cast<uint64_t>(runtime_resolve(import_names[0], false)));
        // Trap slots are 32 bytes and follow import order, so import 1, which nobody supplies,
        // gets the second slot.
        EXPECT_EQ(image.slot(2), traps + 1 * 32);
        EXPECT_EQ(image.slot(3), native ? image.at(0x100) : traps + 2 * 32);
        // The addend goes on top of the resolved address. The lookup passes true for data, where
        // the function lookup above passes false.
        EXPECT_EQ(image.slot(4),
                  reinterpret_cast<uint64_t>(runtime_resolve(import_names[3], true)) + 8);
        // Import 4 has the data page at index 4, and its addend of 16 stays visible in the bound
        // address.
        EXPECT_EQ(image.slot(5), data + 4 * page + 16);
        // With native bindings the export at page + 0x800 plus the addend 4 gives page + 0x804;
        // without them the same import lands 4 bytes into data page 5.
        EXPECT_EQ(image.slot(6), native ? image.at(page + 0x804) : data + 5 * page + 4);
    }
}

TEST_F(Binding, AnAliasBindsUnderItsCanonicalName) {
    char path[] = "/tmp/relocate_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A line pairs an import name with its canonical name. The write below leaves out the
    // terminating null, so the file holds nothing but text.
    const char text[] = "Up36PTk687E#C#D j4ViWNHEgww#q#q\nQ3VBxCXhUHs#q#q unknown#z#z\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    bind_aliases aliases;
    unsigned line;
    ASSERT_EQ(bind_read_aliases(path, import_count, &aliases, &line), nullptr);
    unlink(path);
    BindImage image;
    ASSERT_EQ(bind_make_traps(&image.boot, page, &image.result), nullptr);
    ASSERT_EQ(bind_relocate(&image.boot, &aliases, &image.result, page), nullptr);
    EXPECT_EQ(image.slot(2), reinterpret_cast<uint64_t>(runtime_resolve("j4ViWNHEgww#q#q", false)));
    // A canonical name nobody serves falls back to the import's own name.
    EXPECT_EQ(image.slot(1), reinterpret_cast<uint64_t>(runtime_resolve(import_names[0], false)));
}

TEST_F(Binding, NativeExportsMustMatchKindAndStayInOneSegment) {
    // The last case depends on the addend: import 5 is relocated with 4, and 2 * page - 4 + 4 = 2
    // * page is the first byte of the read-only segment.
    const struct {
        const char* what;
        uint64_t import;
        uint64_t offset;
        uint8_t kind;
    } cases[] = {
        {"function import bound to data", 2, 0x100, BOOT_BINDING_DATA},
        {"data import bound to a function", 5, page + 0x800, BOOT_BINDING_FUNCTION},
        {"addend reaching the next segment", 5, 2 * page - 4, BOOT_BINDING_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BindImage image;
        image.boot.binding_offset[c.import] = c.offset;
        image.boot.binding_kind[c.import] = c.kind;
        ASSERT_EQ(bind_make_traps(&image.boot, page, &image.result), nullptr);
        image.result.native = true;
        EXPECT_STREQ(bind_relocate(&image.boot, nullptr, &image.result, page),
                     "native export kind/range mismatch");
    }
    BindImage edge;  // the last byte of the segment is still inside
    // 2 * page - 5 plus the addend 4 gives 2 * page - 1, one byte below the refused case above.
    edge.boot.binding_offset[5] = 2 * page - 5;
    ASSERT_EQ(bind_make_traps(&edge.boot, page, &edge.result), nullptr);
    edge.result.native = true;
    EXPECT_EQ(bind_relocate(&edge.boot, nullptr, &edge.result, page), nullptr);
}

TEST_F(Binding, TrapSlotsCallTheTrapWithTheirIndex) {
    BindImage image;
    ASSERT_EQ(bind_make_traps(&image.boot, page, &image.result), nullptr);
    for (uint32_t i = 0; i < import_count; i++) {
        // A slot is 4 fixed bytes, the 32-bit import number, 2 fixed bytes, 8 bytes that this test
        // leaves unchecked, and 14 fixed bytes: 4 + 4 + 2 + 8 + 14 = 32.
        const uint8_t* slot = image.result.traps + 32 * i;
        EXPECT_EQ(std::memcmp(slot, "\x48\x89\xFE\xBF", 4), 0);
        EXPECT_EQ(std::memcmp(slot + 4, &i, 4), 0);
        EXPECT_EQ(std::memcmp(slot + 8, "\x48\xB8", 2), 0);
        EXPECT_EQ(std::memcmp(slot + 18, "\xFF\xE0\0\0\0\0\0\0\0\0\0\0\0\0", 14), 0);
    }
    ASSERT_EQ(bind_protect(&image.boot, &image.result, page), nullptr);
    auto trap = reinterpret_cast<void (*)(uint64_t)>(image.result.traps + 32);
    // The trap ends its process with code 20, so the call runs in a death-test child and the test
    // itself goes on.
    EXPECT_EXIT(trap(0x1234), testing::ExitedWithCode(20), "");
}

TEST_F(Binding, ProtectionsFollowTheSegmentFlags) {
    BindImage image;
    ASSERT_EQ(bind_make_traps(&image.boot, page, &image.result), nullptr);
    ASSERT_EQ(bind_protect(&image.boot, &image.result, page), nullptr);
    const auto perms = [](const void* start, uint64_t size) {
        const uint64_t at = reinterpret_cast<uint64_t>(start);
        std::string text;
        // Joins the permissions of the mappings found in the range, so an expected text with one
        // entry also fails when the range is split into several mappings.
        for (const MapsEntry& entry : proc_maps(at, at + size)) text += entry.perms + " ";
        return text;
    };
    EXPECT_EQ(perms(image.boot.image, page), "r-xp ");
    EXPECT_EQ(perms(image.boot.image + page, page), "rw-p ");
    EXPECT_EQ(perms(image.boot.image + 2 * page, page), "r--p ");
    EXPECT_EQ(perms(image.result.traps, image.result.traps_size), "r-xp ");
    // Every unbound data import faults in its own inaccessible page.
    EXPECT_EQ(perms(image.result.data_pages, (import_count + 1) * page), "---p ");

    BindImage data_entry;
    // This entry lies in the data segment, which lacks BOOT_SEGMENT_EXECUTE, so bind_protect must
    // refuse the image.
    data_entry.boot.entry = page + 0x10;
    ASSERT_EQ(bind_make_traps(&data_entry.boot, page, &data_entry.result), nullptr);
    EXPECT_STREQ(bind_protect(&data_entry.boot, &data_entry.result, page),
                 "entry is not executable");
}

}  // namespace
