/*
 * Checks how a binary patch file is applied to a loaded image. Small helpers build the file's
 * bytes, a made-up image supplies segments and relocations, and each test writes the file to a
 * temporary path and applies it. The first test runs through accepted and refused files and
 * compares the error and the counts; the second looks at the image's memory after a refusal in the
 * middle of a file.
 */
#include "runtime_bind.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pointers in a patch file are given relative to this address and are moved to wherever the image
// really lies.
constexpr uint64_t link_base = 0x400000;

// An image of an executable page, a data page and an empty segment, with
// an image-relative pointer at 0x1010 and a function import slot at 0x1020.
struct PatchImage {
    // The 0xAA fill makes bytes that no patch wrote easy to recognise. boot.image points into the
    // vector, so bytes must not be resized after this.
    PatchImage() : bytes(0x3000, 0xAA) {
        boot.image = bytes.data();
        boot.image_size = boot.mapped_size = bytes.size();
        boot.segment_count = 3;
        boot.segments.reset(new boot_segment[3]{{0, 0x1000, BOOT_SEGMENT_EXECUTE | BOOT_SEGMENT_READ},
                                                {0x1000, 0x1000, BOOT_SEGMENT_WRITE | BOOT_SEGMENT_READ},
                                                {0x2000, 0, 0}});
        boot.relocation_count = 2;
        boot.relocations.reset(new boot_relocation[2]{{0x1010, BOOT_RELOCATION_IMAGE, 0x1800, 0},
                                                      {0x1020, BOOT_RELOCATION_FUNCTION, 0, 0}});
        boot.import_count = 1;
    }
    uint64_t word(uint64_t offset) const {
        uint64_t value;
        std::memcpy(&value, bytes.data() + offset, 8);
        return value;
    }
    std::vector<uint8_t> bytes;
    boot_file boot{};
};

// The eight bytes in the machine's own order, which is little-endian on x86-64.
std::string u64(uint64_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 8);
}

// Magic, link base, number of entries, then the entries. The count is passed separately so that a
// case can promise an entry whose data is cut short.
std::string patch_file(uint64_t count, const std::string& entries) {
    return "ZOVPTCH2" + u64(link_base) + u64(count) + entries;
}

// Offset, length, data. Cases that need a wrong length or missing data join the fields by hand
// instead.
std::string entry(uint64_t offset, const std::string& data) {
    return u64(offset) + u64(data.size()) + data;
}

struct PatchCase {
    const char* what;
    std::string file;
    std::string error;  // empty: applied
    bind_patch_counts counts;
};

TEST(PatchFile, AppliesOrRefusesEachFile) {
    const std::string pointer = u64(link_base + 0x1900);
    // In the second case the entries hold 2 and 24 bytes, so 2 writes, 26 bytes and 1 rebased
    // pointer. Its data from 0x1008 ends at 0x1020, just short of the import slot, and its middle
    // word falls exactly on the pointer at 0x1010. The range across two segments starts at 0xFFC
    // and its 8 bytes reach 0x1004.
    const PatchCase cases[] = {
        {"no entries", patch_file(0, ""), "", {0, 0, 0}},
        {"code bytes and a rebased pointer",
         patch_file(2, entry(0x10, "\x90\x90") + entry(0x1008, u64(7) + pointer + u64(9))), "",
         {2, 26, 1}},
        {"4096 bytes", patch_file(1, entry(0, std::string(4096, '\xCC'))), "", {1, 4096, 0}},
        {"missing magic", "ZOVPTCH1" + u64(link_base) + u64(0), "invalid patch file", {}},
        {"empty file", "", "invalid patch file", {}},
        {"header cut", "ZOVPTCH2" + u64(link_base), "truncated boot file", {}},
        {"entry header cut", patch_file(1, u64(0x10)), "truncated boot file", {}},
        {"length 0", patch_file(1, u64(0x10) + u64(0)), "bad patch entry", {}},
        {"length 4097", patch_file(1, entry(0, std::string(4097, 'x'))), "bad patch entry", {}},
        {"range across two segments", patch_file(1, entry(0xFFC, "12345678")), "bad patch entry",
         {}},
        {"data cut", patch_file(1, u64(0x10) + u64(8) + "1234"), "bad patch entry", {}},
        {"half of a relocated pointer", patch_file(1, entry(0x1010, "1234")),
         "patch overlaps a relocation", {}},
        {"an import slot", patch_file(1, entry(0x1020, u64(0))), "patch overlaps a relocation",
         {}},
        {"pointer below the link base", patch_file(1, entry(0x1010, u64(link_base - 1))),
         "patch writes a pointer outside the image", {}},
        {"pointer into an empty segment", patch_file(1, entry(0x1010, u64(link_base + 0x2000))),
         "patch writes a pointer outside the image", {}},
        {"pointer past the image", patch_file(1, entry(0x1010, u64(link_base + 0x3000))),
         "patch writes a pointer outside the image", {}},
        {"trailing byte", patch_file(0, "") + "x", "trailing data in patch file", {}},
    };
    char path[] = "/tmp/patches_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* file = std::fopen(path, "wb");
        std::fwrite(c.file.data(), 1, c.file.size(), file);
        std::fclose(file);
        // A new image for each case, because a refused file can leave its earlier entries applied.
        PatchImage image;
        bind_patch_counts counts;
        const char* error = bind_apply_patches(&image.boot, path, &counts);
        EXPECT_EQ(error ? error : "", c.error);
        // The counts start uninitialised and are compared only after success.
        if (!error) {
            EXPECT_EQ(counts.writes, c.counts.writes);
            EXPECT_EQ(counts.bytes, c.counts.bytes);
            EXPECT_EQ(counts.rebased, c.counts.rebased);
        }
    }
    unlink(path);
    PatchImage image;
    bind_patch_counts counts;
    // A file that can't be opened gives the same error as one with the wrong magic.
    EXPECT_STREQ(bind_apply_patches(&image.boot, "/nonexistent/patch", &counts),
                 "invalid patch file");
}

TEST(PatchFile, RebasesPointersAndLeavesARefusedEntryUnwritten) {
    char path[] = "/tmp/patches_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string file =
        patch_file(2, entry(0x1008, u64(7) + u64(link_base + 0x1900)) + entry(0x1010, "1234"));
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    PatchImage image;
    bind_patch_counts counts;
    EXPECT_STREQ(bind_apply_patches(&image.boot, path, &counts), "patch overlaps a relocation");
    // The first entry is in place, its pointer moved to the image.
    EXPECT_EQ(image.word(0x1008), 7u);
    // 0x401900 less the link base is 0x1900, added to the image's real address. The whole word
    // also shows that "1234" was not written over it.
    EXPECT_EQ(image.word(0x1010), reinterpret_cast<uint64_t>(image.bytes.data()) + 0x1900);
    // The word right after the first entry still holds the fill, so the write stopped at its
    // stated length.
    EXPECT_EQ(image.word(0x1018), 0xAAAAAAAAAAAAAAAAull);
    unlink(path);
}

}  // namespace
