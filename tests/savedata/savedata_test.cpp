/*
 * Runs a save-data library against a temporary directory tree and checks both the returned codes
 * and the files left on disk. The fixture configures the folders, initializes the library and
 * empties its mount table after each test, because that table outlives a single test. A save is
 * mounted into a numbered slot, reached by the guest through that mount point, and has its
 * temporary files committed when it is unmounted. Its parameters and icon go through the mount
 * point too, while search, deletion and save-data memory work without one. Names, titles, sizes
 * and pointers that do not qualify must be refused without touching anything outside the save
 * root.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "guest_pages.h"
#include "runtime_file.h"
#include "runtime_savedata.h"
#include "win32_compat.h"

namespace {

// These codes lie above the largest int32_t, so the casts give the negative values that the calls
// return.
constexpr int32_t kErrParameter = int32_t(0x809F0000);
constexpr int32_t kErrNotInitialized = int32_t(0x809F0001);
constexpr int32_t kErrNotMounted = int32_t(0x809F0004);
constexpr int32_t kErrNotFound = int32_t(0x809F0008);
constexpr int32_t kErrHost = int32_t(0x809F000B);
constexpr int32_t kErrMountFull = int32_t(0x809F000C);
constexpr int32_t kErrNoMemory = int32_t(0x809F0012);

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so even a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Text as long as the field or longer fills it completely and leaves no terminator, which lets a
// test pass an unterminated name. Shorter text is followed by zeros.
SaveDataDirName dir_name(const std::string& text) {
    SaveDataDirName name{};
    std::memcpy(name.data, text.data(), std::min(text.size(), sizeof name.data));
    return name;
}

SaveDataMountPoint point(const char* text) {
    SaveDataMountPoint p{};
    // Unlike dir_name, this always terminates the text, cutting it if it is too long.
    std::snprintf(p.data, sizeof p.data, "%s", text);
    return p;
}

class SaveDataTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zov_save_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        user = base + "/user";
        mkdir((base + "/game").c_str(), 0755);
        runtime_file_configure((base + "/game").c_str(), user.c_str());
        // Where the library is expected to put saves when no title is given. The mount helper
        // passes user 0 by default, and those saves land in folder 1.
        root = user + "/savedata/1/CUSA58213";
        ASSERT_EQ(savedata_initialize(nullptr), 0);
    }
    void TearDown() override {
        // A test may have ended with the library terminated, in which case the unmounts below
        // would be refused.
        savedata_initialize(nullptr);
        // Covers all sixteen slots, so the next test starts again at /savedata0. Most of them are
        // usually empty, so the results are ignored. This comes before the tree is removed because
        // unmounting renames files inside it.
        for (int i = 0; i < 16; ++i) {
            const SaveDataMountPoint p = point(("/savedata" + std::to_string(i)).c_str());
            savedata_umount(&p);
        }
        runtime_win_remove_tree(base.c_str());
    }

    // Fills a request and mounts it. The request points at the local name, which lives only as
    // long as this call.
    int32_t mount(const std::string& dir, uint32_t mode, SaveDataMountResult* result,
                  const SaveDataTitleId* title = nullptr, int user_id = 0) {
        const SaveDataDirName name = dir_name(dir);
        SaveDataMount1 request{};
        request.user = user_id;
        request.title = title;
        request.dir = &name;
        request.mode = mode;
        return savedata_mount(&request, result);
    }

    std::string base, user, root;
};

// Mode 0x4 creates a missing save and opens an existing one; the status tells which, 1 for created
// and 0 for found. Mounting a save that is already mounted gives back its slot, so SAVE0002
// receives slot 1 and not slot 2.
TEST_F(SaveDataTest, MountCreatesTheTreeOnceAndReusesItsSlot) {
    SaveDataMountResult result;
    ASSERT_EQ(mount("SAVE0001", 0x4, &result), 0);
    EXPECT_STREQ(result.point.data, "/savedata0");
    EXPECT_EQ(result.status, 1u);
    // The parameters live in a sibling folder named after the save, not inside the save that the
    // guest sees.
    const std::string param = read_text(root + "/SAVE0001.sce_sys/param.bin");
    ASSERT_EQ(param.size(), sizeof(SaveDataParam));
    SaveDataParam stored;
    std::memcpy(&stored, param.data(), sizeof stored);
    EXPECT_GT(stored.mtime, 0);
    // The time is the one field of a new record that is not zero, so it is cleared before the
    // remaining bytes are compared.
    stored.mtime = 0;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&stored), sizeof stored), std::string(sizeof stored, '\0'));

    ASSERT_EQ(mount("SAVE0001", 0x4, &result), 0);
    EXPECT_STREQ(result.point.data, "/savedata0");
    EXPECT_EQ(result.status, 0u);
    ASSERT_EQ(mount("SAVE0002", 0x20, &result), 0);
    EXPECT_STREQ(result.point.data, "/savedata1") << "the first mount took no second slot";

    // The guest reaches the save through its mount point.
    char host[1024];
    ASSERT_EQ(runtime_file_translate("/savedata1/x", host, sizeof host), 0);
    EXPECT_EQ(std::string(host), root + "/SAVE0002/x");
    SaveDataMountPoint p = point("/savedata1");
    EXPECT_EQ(savedata_umount(&p), 0);
    // The translation reports a plain errno value, not one of the save-data codes.
    EXPECT_EQ(runtime_file_translate("/savedata1/x", host, sizeof host), ENOENT);
    // The slot is already empty, so a second unmount finds nothing. A null mount point gets the
    // same code, not the parameter error used for other bad pointers.
    EXPECT_EQ(savedata_umount(&p), kErrNotFound);
    EXPECT_EQ(savedata_umount(nullptr), kErrNotFound);
}

// A name may contain a dot but not start with one, contain two in a row, or hold either kind of
// slash, and 31 characters is the longest accepted. Titles are held to folder names in the same
// way.
TEST_F(SaveDataTest, NamesAndTitlesNeverLeaveTheSaveRoot) {
    const struct {
        std::string dir;
        const char* title;
        int32_t result;
    } rows[] = {
        {"", nullptr, kErrParameter},
        {".hidden", nullptr, kErrParameter},
        {"a/b", nullptr, kErrParameter},
        {"a\\b", nullptr, kErrParameter},
        {"a..b", nullptr, kErrParameter},
        {std::string(32, 'x'), nullptr, kErrParameter},
        {"a.b", nullptr, 0},
        {std::string(31, 'y'), nullptr, 0},
        {"OK", "..", kErrParameter},
        {"OK", "../../x", kErrParameter},
        {"OK", "/tmp", kErrParameter},
        {"OK", "CUSA00001", 0},
    };
    for (const auto& row : rows) {
        SaveDataTitleId title{};
        if (row.title) {
            std::memcpy(title.data, row.title, std::min(std::strlen(row.title), sizeof title.data));
        }
        SaveDataMountResult result;
        EXPECT_EQ(mount(row.dir, 0x4, &result, row.title ? &title : nullptr), row.result)
            << row.dir << " title " << (row.title ? row.title : "");
    }
    EXPECT_TRUE(exists(user + "/savedata/1/CUSA00001/OK"));
    // This is where title ".." would have led: savedata/1/../OK is savedata/OK.
    EXPECT_FALSE(exists(user + "/savedata/OK"));

    SaveDataMountResult result;
    // Mode 0x2 does not create, so a missing save is an error.
    EXPECT_EQ(mount("MISSING", 0x2, &result), kErrNotFound);
    EXPECT_EQ(savedata_mount(nullptr, &result), kErrParameter);
    EXPECT_EQ(mount("X", 0x4, nullptr), kErrParameter);

    // A title that is not a folder name is refused at configuration as well.
    runtime_savedata_configure("../escape");
    // The refused title leaves the earlier one in force, so the new save still appears under root.
    ASSERT_EQ(mount("AFTER", 0x4, &result), 0);
    EXPECT_TRUE(exists(root + "/AFTER"));
}

// The table holds sixteen distinct saves. A full table refuses only a save that needs a new slot,
// and a freed slot is handed out again: with slot 3 released, S16 takes /savedata3.
TEST_F(SaveDataTest, SeventeenthDistinctMountFindsTheTableFull) {
    SaveDataMountResult result;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(mount("S" + std::to_string(i), 0x4, &result), 0) << i;
    }
    EXPECT_EQ(mount("S16", 0x4, &result), kErrMountFull);
    EXPECT_EQ(mount("S3", 0x4, &result), 0) << "a mounted save needs no free slot";
    SaveDataMountPoint p = point("/savedata3");
    ASSERT_EQ(savedata_umount(&p), 0);
    ASSERT_EQ(mount("S16", 0x4, &result), 0);
    EXPECT_STREQ(result.point.data, "/savedata3");
}

TEST_F(SaveDataTest, UnmountCommitsTemporariesOverTheirTargets) {
    SaveDataMountResult result;
    ASSERT_EQ(mount("SAVE0001", 0x4, &result), 0);
    const std::string save = root + "/SAVE0001/";
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the unmount.
    std::ofstream(save + "data.tmp") << "data v1";
    std::ofstream(save + "slot.tmp") << "slot v1";
    std::ofstream(save + ".tmp") << "too short to commit";
    std::ofstream(save + "x.tmp.tmp") << "twice";
    ASSERT_EQ(savedata_umount(&result.point), 0);
    EXPECT_EQ(read_text(save + "data.bin"), "data v1");
    EXPECT_EQ(read_text(save + "slot"), "slot v1");
    EXPECT_FALSE(exists(save + "data.tmp"));
    EXPECT_FALSE(exists(save + "slot.tmp"));
    EXPECT_TRUE(exists(save + ".tmp"));
    // x.tmp.tmp loses one suffix and becomes x.tmp, which must not be taken for another temporary
    // in the same pass.
    EXPECT_EQ(read_text(save + "x.tmp"), "twice") << "a committed file is not committed again";
    EXPECT_FALSE(exists(save + "x"));

    // A second commit replaces what the first one left.
    ASSERT_EQ(mount("SAVE0001", 0x0, &result), 0);
    // The targets now exist, so this commit must overwrite them and not fail or skip them.
    std::ofstream(save + "data.tmp") << "data v2";
    std::ofstream(save + "slot.tmp") << "slot v2";
    ASSERT_EQ(savedata_umount(&result.point), 0);
    EXPECT_EQ(read_text(save + "data.bin"), "data v2");
    EXPECT_EQ(read_text(save + "slot"), "slot v2");
    EXPECT_FALSE(exists(save + "slot.tmp"));
}

TEST_F(SaveDataTest, ParametersIconsAndMountInformation) {
    SaveDataMountResult result;
    ASSERT_EQ(mount("SAVE0001", 0x4, &result), 0);
    const SaveDataMountPoint* p = &result.point;
    const std::string long_title(300, 't');
    ASSERT_EQ(savedata_set_param(p, 1, long_title.data(), long_title.size()), 0);
    char text[200] = {};
    ASSERT_EQ(savedata_get_param(p, 1, text, sizeof text), 0);
    // The 300 characters are cut to 127, leaving room for a terminator.
    EXPECT_EQ(std::strlen(text), 127u);
    ASSERT_EQ(savedata_get_param(p, 1, text, 10), 0);
    // A small buffer shortens the text and does not fail: ten bytes hold nine characters and the
    // terminator.
    EXPECT_EQ(std::strlen(text), 9u);
    const uint32_t value = 0xA5A5;
    ASSERT_EQ(savedata_set_param(p, 4, &value, 4), 0);
    // A numeric parameter needs its full four bytes, 9 is not a known selector, and selector 0
    // covers the whole record, for which four bytes are too few.
    EXPECT_EQ(savedata_set_param(p, 4, &value, 3), kErrParameter);
    EXPECT_EQ(savedata_set_param(p, 9, &value, 4), kErrParameter);
    EXPECT_EQ(savedata_set_param(p, 0, &value, 4), kErrParameter);
    SaveDataParam whole;
    ASSERT_EQ(savedata_get_param(p, 0, &whole, sizeof whole), 0);
    EXPECT_EQ(whole.user_param, value);

    // The modification time comes from the file, not the stored field.
    const std::string param = root + "/SAVE0001.sce_sys/param.bin";
    // The first value is the access time and the second the modification time, so only 123456
    // should come back.
    utimbuf times{1000, 123456};
    ASSERT_EQ(utime(param.c_str(), &times), 0);
    int64_t mtime = 0;
    ASSERT_EQ(savedata_get_param(p, 5, &mtime, 8), 0);
    EXPECT_EQ(mtime, 123456);
    EXPECT_EQ(savedata_get_param(p, 5, &mtime, 7), kErrParameter);
    // A well-formed mount point whose slot holds no save, as opposed to a malformed one.
    SaveDataMountPoint other = point("/savedata5");
    EXPECT_EQ(savedata_get_param(&other, 1, text, 10), kErrNotMounted);

    char png[] = "icon bytes";
    // sizeof counts the terminator, so 11 bytes are stored and the loaded copy can be compared as
    // a string.
    SaveDataIcon icon{png, sizeof png, sizeof png, {}};
    ASSERT_EQ(savedata_save_icon(p, &icon), 0);
    char loaded[64] = {};
    // Only four bytes are offered for an 11-byte file. The load must be refused, not cut short as
    // text parameters are.
    SaveDataIcon load{loaded, 4, 0, {}};
    EXPECT_EQ(savedata_load_icon(p, &load), kErrParameter) << "buffer smaller than the file";
    load.buffer_size = sizeof loaded;
    ASSERT_EQ(savedata_load_icon(p, &load), 0);
    EXPECT_EQ(load.data_size, sizeof png);
    EXPECT_STREQ(loaded, png);
    // The buffer is probed as a write before the host read: in the runtime
    // a page the graphics stack watches is served by its handler; one that
    // stays read-only is a parameter error, not a host crash.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    SaveDataIcon into_page{page, 4096, 0, {}};
    EXPECT_EQ(savedata_load_icon(p, &into_page), kErrParameter);
    munmap(page, 4096);

    std::ofstream(root + "/SAVE0001/big.bin") << std::string(40000, 'b');
    // The same size as big.bin, but it must not count: big.bin alone uses two of the 96 blocks,
    // leaving 94, and counting this file would leave fewer.
    std::ofstream(root + "/SAVE0001/.hidden") << std::string(40000, 'b');
    SaveDataMountInfo info;
    ASSERT_EQ(savedata_get_mount_info(p, &info), 0);
    EXPECT_EQ(info.blocks, 96u);
    EXPECT_EQ(info.free_blocks, 94u);
    EXPECT_EQ(savedata_get_mount_info(&other, &info), kErrNotMounted);
}

TEST_F(SaveDataTest, SearchSortsAndCountsMatches) {
    SaveDataMountResult result;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(mount("SAVE000" + std::to_string(i), 0x4, &result), 0);
        savedata_umount(&result.point);
        const std::string param = root + "/SAVE000" + std::to_string(i) + ".sce_sys/param.bin";
        // The times are deliberately out of name order. i * 7 % 5 gives 0, 2, 4, 1, 3 for the five
        // saves, so their times are 1000, 1200, 1400, 1100 and 1300, and SAVE0002 is the newest.
        // They are set after the unmount so that nothing it does can replace them.
        utimbuf times{1000, 1000 + (i * 7 % 5) * 100};
        ASSERT_EQ(utime(param.c_str(), &times), 0);
    }
    // Does not match SAVE%, so the first search must leave it out.
    ASSERT_EQ(mount("OTHER", 0x4, &result), 0);

    const SaveDataDirName pattern = dir_name("SAVE%");
    SaveDataSearchCond cond{};
    cond.dir = &pattern;
    // Key 3 sorts by modification time and order 1 puts the largest first.
    cond.key = 3;
    cond.order = 1;
    SaveDataDirName names[5];
    SaveDataParam params[5];
    SaveDataSearchResult found{};
    found.names = names;
    found.names_capacity = 5;
    found.params = params;
    ASSERT_EQ(savedata_dir_name_search(&cond, &found), 0);
    ASSERT_EQ(found.hits, 5u);
    ASSERT_EQ(found.set_count, 5u);
    for (int i = 1; i < 5; ++i) {
        EXPECT_GT(params[i - 1].mtime, params[i].mtime) << "newest first";
    }
    EXPECT_STREQ(names[0].data, "SAVE0002");
    // The capacity limits how many entries are filled in, not how many are counted, so hits stays
    // at 5 while set_count drops to 2.
    found.names_capacity = 2;
    ASSERT_EQ(savedata_dir_name_search(&cond, &found), 0);
    EXPECT_EQ(found.hits, 5u);
    EXPECT_EQ(found.set_count, 2u);

    // Both ? and _ stand for one character, and * works like % for a run of them. Matching
    // respects case and covers the whole name, so SAVE alone does not find SAVE0001.
    const struct {
        const char* pattern;
        uint32_t hits;
    } patterns[] = {{"", 6}, {"SAVE000?", 5}, {"SAVE000_", 5}, {"*THER", 1}, {"save%", 0}, {"SAVE", 0}};
    for (const auto& row : patterns) {
        const SaveDataDirName p = dir_name(row.pattern);
        // The condition points at a local of this iteration, so it is set again before each
        // search.
        cond.dir = &p;
        ASSERT_EQ(savedata_dir_name_search(&cond, &found), 0);
        EXPECT_EQ(found.hits, row.hits) << row.pattern;
    }
}

TEST_F(SaveDataTest, DeleteRemovesOnlyASaveOfTheRoot) {
    SaveDataMountResult result;
    ASSERT_EQ(mount("SAVE0001", 0x4, &result), 0);
    savedata_umount(&result.point);
    const SaveDataDirName name = dir_name("SAVE0001");
    SaveDataDelete request{};
    request.dir = &name;
    ASSERT_EQ(savedata_delete(&request), 0);
    EXPECT_FALSE(exists(root + "/SAVE0001"));
    // The sibling parameter folder has to go together with the save.
    EXPECT_FALSE(exists(root + "/SAVE0001.sce_sys"));
    EXPECT_EQ(savedata_delete(&request), kErrNotFound);

    // Neither a name nor a title can point the removal elsewhere.
    mkdir((user + "/keep").c_str(), 0755);
    const SaveDataDirName up = dir_name("..");
    request.dir = &up;
    EXPECT_EQ(savedata_delete(&request), kErrParameter);
    SaveDataTitleId title{};
    // With this title the path savedata/1/../../keep would resolve to the keep folder made above,
    // which is why that folder must still exist afterwards.
    std::strcpy(title.data, "../..");
    const SaveDataDirName keep = dir_name("keep");
    request.dir = &keep;
    request.title = &title;
    EXPECT_EQ(savedata_delete(&request), kErrParameter);
    EXPECT_TRUE(exists(user + "/keep"));

    // A save that cannot be removed whole is reported, not called deleted:
    // entries nested past the longest path the host accepts stay behind.
    ASSERT_EQ(mount("SAVE0002", 0x4, &result), 0);
    savedata_umount(&result.point);
    int folder = open((root + "/SAVE0002").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // 24 levels of 200 characters make a path of over 4,800, beyond the 4,096 that Linux accepts
    // in one call.
    const std::string level(200, 'd');
    for (int depth = 0; depth < 24; ++depth) {
        // Each level is created relative to an open descriptor, so no single call sees the long
        // path.
        ASSERT_EQ(mkdirat(folder, level.c_str(), 0755), 0);
        const int inner = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
        // Closed before the check below, so a failed open does not leak the outer folder.
        close(folder);
        ASSERT_GE(inner, 0);
        folder = inner;
    }
    close(folder);
    const SaveDataDirName deep = dir_name("SAVE0002");
    request.dir = &deep;
    // The request still points at the bad title from above, which would be refused before the
    // removal began.
    request.title = nullptr;
    EXPECT_EQ(savedata_delete(&request), kErrHost);
    EXPECT_TRUE(exists(root + "/SAVE0002"));
    // rm walks down through open folders and can therefore remove the deep tree. It is done here
    // so that TearDown is not left with it.
    ASSERT_EQ(std::system(("rm -rf " + root + "/SAVE0002").c_str()), 0);
}

TEST_F(SaveDataTest, SaveDataMemoryNeedsSetUpAndStaysInRange) {
    char bytes[10] = "memory";
    // The library is initialized but no memory was set up, which has its own code, distinct from
    // the one seen after termination at the end.
    EXPECT_EQ(savedata_get_memory(0, bytes, sizeof bytes, 0), kErrNoMemory);
    EXPECT_EQ(savedata_setup_memory(0, 0, nullptr), kErrParameter);
    SaveDataParam param{};
    std::strcpy(param.title, "memory title");
    ASSERT_EQ(savedata_setup_memory(0, 65536, &param), 0);
    struct stat st;
    // The memory is an ordinary file in a folder beside the title's own, named with the suffix
    // .memory.
    ASSERT_EQ(stat((root + ".memory/memory.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(read_text(root + ".memory/param.bin").substr(0, 12), "memory title");

    // The write has to fit entirely: 65530 + 10 is 65540, past the 65536 bytes set up. Offset
    // 65526 below ends exactly on the limit and passes.
    EXPECT_EQ(savedata_set_memory(0, bytes, sizeof bytes, 65530), kErrParameter);
    EXPECT_EQ(savedata_set_memory(0, bytes, sizeof bytes, -1), kErrParameter);
    EXPECT_EQ(savedata_set_memory(0, nullptr, 1, 0), kErrParameter);
    ASSERT_EQ(savedata_set_memory(0, bytes, sizeof bytes, 65526), 0);
    char back[10] = {};
    ASSERT_EQ(savedata_get_memory(0, back, sizeof back, 65526), 0);
    EXPECT_STREQ(back, "memory");

    // Every write replaces the file whole (a crash leaves old or new bytes)
    // and leaves no temporary behind.
    ASSERT_EQ(stat((root + ".memory/memory.dat").c_str(), &st), 0);
    // Writing in place would keep the inode number, so a different one shows that a new file took
    // the old one's place.
    const ino_t before = st.st_ino;
    ASSERT_EQ(savedata_set_memory(0, "abc", 3, 0), 0);
    ASSERT_EQ(stat((root + ".memory/memory.dat").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    // Only three bytes were handed over, yet the new file must keep its full length, and the text
    // at its end is read back below.
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_FALSE(exists(root + ".memory/memory.dat.tmp"));
    ASSERT_EQ(savedata_get_memory(0, back, sizeof back, 0), 0);
    EXPECT_EQ(std::string(back, 3), "abc");
    ASSERT_EQ(savedata_get_memory(0, back, sizeof back, 65526), 0);
    EXPECT_STREQ(back, "memory");

    // A read probes the guest buffer as a write before the host transfer: in
    // the runtime a page the graphics stack watches is served by its
    // handler; one that stays read-only is a parameter error.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(savedata_get_memory(0, page, 16, 0), kErrParameter);
    munmap(page, 4096);

    // From here on calls must fail as uninitialized, a second terminate included. TearDown
    // initializes again before it unmounts.
    ASSERT_EQ(savedata_terminate(), 0);
    EXPECT_EQ(savedata_get_memory(0, back, sizeof back, 0), kErrNotInitialized);
    EXPECT_EQ(savedata_terminate(), kErrNotInitialized);
}

// Every record, buffer and out pointer the game hands over is checked before
// use: one the host may not touch is a parameter error that changes nothing.
TEST_F(SaveDataTest, BadGuestPointersAreParameterErrors) {
    SaveDataMountResult mounted;
    ASSERT_EQ(mount("SAVE0001", 0x4, &mounted), 0);
    const SaveDataMountPoint* p = &mounted.point;
    // Set up with valid arguments first, so that the memory calls below can fail only because of
    // their pointers.
    ASSERT_EQ(savedata_setup_memory(0, 65536, nullptr), 0);
    const TestSupport::GuestPages pages;
    // A record straddling into the page without access, and one on the
    // read-only page for the entries that write.
    auto unreadable = [&](std::size_t size) { return pages.NoAccess() - size / 2; };
    // Half of the object lies before the page and half on it: 64 bytes start 32 before the
    // boundary. A check of the first byte alone would let it through.
    auto unwritable = [&](std::size_t size) { return pages.ReadOnly() - size / 2; };

    // A save that does not exist yet, so a request carried out by mistake would leave a visible
    // folder.
    const SaveDataDirName name = dir_name("SAVE0002");
    SaveDataMount1 request{};
    request.dir = &name;
    request.mode = 0x4;
    SaveDataMountResult result;
    const auto* bad_dir = reinterpret_cast<const SaveDataDirName*>(unreadable(sizeof name));
    const auto* bad_title = reinterpret_cast<const SaveDataTitleId*>(unreadable(16));
    const auto bad_point = reinterpret_cast<const SaveDataMountPoint*>(unreadable(16));
    char param_text[16] = "title";
    SaveDataIcon icon{param_text, sizeof param_text, sizeof param_text, {}};
    SaveDataIcon unreadable_icon{unreadable(64), 64, 64, {}};
    SaveDataDelete erase{};
    SaveDataSearchCond cond{};
    SaveDataDirName names[4];
    SaveDataSearchResult found{};
    found.names = names;
    found.names_capacity = 4;
    SaveDataSearchResult found_short = found;
    // The first entry ends right at the read-only page and the second lies on it, so the array has
    // to be checked beyond its first element.
    found_short.names = reinterpret_cast<SaveDataDirName*>(unwritable(2 * sizeof names[0]));

    // The calls run in order and share erase and cond by reference, so the names case must clear
    // the bad pointer that the case before it left in cond.dir. The mount cases change a copy of
    // the request and leave the original valid.
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"mount request", [&] { return savedata_mount(reinterpret_cast<const SaveDataMount1*>(unreadable(80)), &result); }},
        {"mount2 request", [&] { return savedata_mount2(reinterpret_cast<const SaveDataMount2*>(unreadable(64)), &result); }},
        {"mount dir", [&] { SaveDataMount1 r = request; r.dir = bad_dir; return savedata_mount(&r, &result); }},
        {"mount title", [&] { SaveDataMount1 r = request; r.title = bad_title; return savedata_mount(&r, &result); }},
        {"mount result", [&] { return savedata_mount(&request, reinterpret_cast<SaveDataMountResult*>(unwritable(64))); }},
        {"umount point", [&] { return savedata_umount(bad_point); }},
        {"set param point", [&] { return savedata_set_param(bad_point, 1, param_text, 6); }},
        {"set param buffer", [&] { return savedata_set_param(p, 3, unreadable(1024), 1024); }},
        {"get param buffer", [&] { return savedata_get_param(p, 0, unwritable(1328), 1328); }},
        {"save icon record", [&] { return savedata_save_icon(p, reinterpret_cast<const SaveDataIcon*>(unreadable(56))); }},
        {"save icon buffer", [&] { return savedata_save_icon(p, &unreadable_icon); }},
        {"load icon record", [&] { return savedata_load_icon(p, reinterpret_cast<SaveDataIcon*>(unwritable(56))); }},
        {"mount info", [&] { return savedata_get_mount_info(p, reinterpret_cast<SaveDataMountInfo*>(unwritable(64))); }},
        {"delete request", [&] { return savedata_delete(reinterpret_cast<const SaveDataDelete*>(unreadable(64))); }},
        {"delete dir", [&] { erase.dir = bad_dir; return savedata_delete(&erase); }},
        {"search cond", [&] { return savedata_dir_name_search(reinterpret_cast<const SaveDataSearchCond*>(unreadable(64)), &found); }},
        {"search dir", [&] { cond.dir = bad_dir; return savedata_dir_name_search(&cond, &found); }},
        {"search names", [&] { cond.dir = nullptr; return savedata_dir_name_search(&cond, &found_short); }},
        {"setup memory param", [&] { return savedata_setup_memory(0, 65536, reinterpret_cast<const SaveDataParam*>(unreadable(1328))); }},
        {"get memory", [&] { return savedata_get_memory(0, unwritable(64), 64, 0); }},
        {"set memory", [&] { return savedata_set_memory(0, unreadable(64), 64, 0); }},
    };
    testing::internal::CaptureStderr();
    for (const auto& [what, call] : calls) {
        EXPECT_EQ(call(), kErrParameter) << what;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sceSaveDataMount: bad guest pointer"), std::string::npos) << err;
    // Nothing was mounted or written meanwhile.
    EXPECT_FALSE(exists(root + "/SAVE0002"));
    // The original mount must have survived the failed calls and still accept an icon and report
    // its blocks.
    ASSERT_EQ(savedata_save_icon(p, &icon), 0);
    SaveDataMountInfo info;
    EXPECT_EQ(savedata_get_mount_info(p, &info), 0);
}

}  // namespace
