/*
 * Checks sfo_value on small PSF files that are built in memory, written to a temporary folder and
 * read back by path. One test makes ordinary look-ups of text and numbers; the other damages
 * single fields, cuts the file or moves a value, and expects either no find or the entry that is
 * still sound. Look-ups whose output is compared go through read, which presets the outputs, so
 * one left alone can be told from one that was written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "psf_writer.h"
#include "runtime_startup.h"
#include "test_files.h"

namespace {

// The three entries end at 20 + 3 * 16 = 68 and the keys take 25 bytes padded to 28, so the data
// table starts at 96. The values reserve 4 + 128 + 12 bytes, which makes a file of 240. TITLE is
// entry 1, and the tests below count on that.
const std::string game = psf_file({
    psf_number("ATTRIBUTE", 0x12345678),
    psf_text("TITLE", "Demo Game", 128),
    psf_text("TITLE_ID", "CUSA58213", 12),
});

// Two entries with one key: the first that is sound wins.
const std::string twice =
    psf_file({psf_text("TITLE_ID", "AAAA", 8), psf_text("TITLE_ID", "BBBB", 8)});

// Takes the file by value, so each row damages its own copy and the shared files stay whole.
std::string changed(std::string file, const std::function<void(std::string&)>& change) {
    change(file);
    return file;
}

struct Read {
    int found;
    std::string text;
    uint32_t number;
};

// size is what sfo_value is told about the buffer, not the buffer's real size, so it must not
// exceed the 64 bytes of text.
Read read(const std::string& path, const char* key, size_t size, bool want_number) {
    Read r{0, "", 0xDEADBEEF};
    char text[64] = "untouched";
    r.found = sfo_value(path.c_str(), key, text, size, want_number ? &r.number : nullptr);
    r.text = text;
    return r;
}

TEST(StartupSfoTest, ReadsTextAndNumbers) {
    TempDir dir;
    const std::string path = dir.write("param.sfo", game);
    const struct {
        const char* key;
        size_t size;
        bool want_number;
        Read expected;
    } rows[] = {
        {"TITLE_ID", 64, false, {1, "CUSA58213", 0xDEADBEEF}},
        {"TITLE", 64, false, {1, "Demo Game", 0xDEADBEEF}},
        {"ATTRIBUTE", 64, true, {1, "untouched", 0x12345678}},
        // A text value asked for as a number is copied as text.
        {"TITLE_ID", 64, true, {1, "CUSA58213", 0xDEADBEEF}},
        // Text is cut to size - 1 and terminated; size 0 copies nothing.
        {"TITLE_ID", 4, false, {1, "CUS", 0xDEADBEEF}},
        {"TITLE_ID", 1, false, {1, "", 0xDEADBEEF}},
        {"TITLE_ID", 0, false, {1, "untouched", 0xDEADBEEF}},
        // Keys compare whole.
        {"TITLE_I", 64, false, {0, "untouched", 0xDEADBEEF}},
        {"TITLE_IDX", 64, false, {0, "untouched", 0xDEADBEEF}},
        {"INSTALL_DIR_SAVEDATA", 64, false, {0, "untouched", 0xDEADBEEF}},
    };
    for (const auto& row : rows) {
        const Read r = read(path, row.key, row.size, row.want_number);
        EXPECT_EQ(r.found, row.expected.found) << row.key << " size " << row.size;
        EXPECT_EQ(r.text, row.expected.text) << row.key << " size " << row.size;
        EXPECT_EQ(r.number, row.expected.number) << row.key << " size " << row.size;
    }
    // A find is reported even when there is no text buffer to fill, whatever the size says.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE", nullptr, 16, nullptr), 1);
    EXPECT_EQ(read(dir.path() + "/missing.sfo", "TITLE", 64, false).found, 0);
}

TEST(StartupSfoTest, StaysWithinTheBytesItRead) {
    // The 10-byte TITLE value moved to `at`, in a file of 70000 bytes of which 65536 are read.
    const auto title_moved_to = [](uint32_t at) {
        return changed(game, [at](std::string& f) {
            // Entry offsets count from the data table at 96, so a value at 65526 is stored as
            // 65430.
            psf_patch(f, psf_entry_data(1), at - psf_field(f, psf_data_table));
            f.resize(70000, '\0');
            // Only 9 bytes are replaced: the length field stays 10, and the zero filling supplies
            // the last byte. At 65526 the value ends exactly at 65536 and is found; one byte
            // further on it ends at 65537 and is not.
            f.replace(at, 9, std::string("Far Game\0", 9));
        });
    };
    // The number in expected is not compared here, since no row asks for one. In the row that cuts
    // 10 bytes off the end, 230 bytes remain while the TITLE_ID value runs from 228 to 238.
    const struct {
        const char* name;
        std::string file;
        const char* key;
        Read expected;
    } rows[] = {
        {"first sound entry wins", twice, "TITLE_ID", {1, "AAAA", 0}},
        {"19 bytes", game.substr(0, 19), "TITLE_ID", {0, "untouched", 0}},
        {"header only", game.substr(0, 20), "TITLE_ID", {0, "untouched", 0}},
        {"other magic", changed(game, [](std::string& f) { f[1] = 'X'; }), "TITLE_ID",
         {0, "untouched", 0}},
        {"no entries", changed(game, [](std::string& f) { psf_patch(f, psf_count, 0); }),
         "TITLE_ID", {0, "untouched", 0}},
        {"count beyond the file",
         changed(game, [](std::string& f) { psf_patch(f, psf_count, 0xFFFFFFFF); }), "TITLE_ID",
         {1, "CUSA58213", 0}},
        {"count beyond the file, key absent",
         changed(game, [](std::string& f) { psf_patch(f, psf_count, 0xFFFFFFFF); }), "NONE",
         {0, "untouched", 0}},
        {"key table beyond the file",
         changed(game, [](std::string& f) { psf_patch(f, psf_key_table, 0xFFFFFFF0); }),
         "TITLE_ID", {0, "untouched", 0}},
        {"data table beyond the file",
         changed(game, [](std::string& f) { psf_patch(f, psf_data_table, 0xFFFFFFFF); }),
         "TITLE_ID", {0, "untouched", 0}},
        {"first key outside",
         changed(twice, [](std::string& f) { psf_patch(f, psf_entry_key(0), 0xFFFF, 2); }),
         "TITLE_ID", {1, "BBBB", 0}},
        {"first data offset outside",
         changed(twice, [](std::string& f) { psf_patch(f, psf_entry_data(0), 0xFFFFFFFF); }),
         "TITLE_ID", {1, "BBBB", 0}},
        {"first length outside",
         changed(twice, [](std::string& f) { psf_patch(f, psf_entry_length(0), 0xFFFFFFFF); }),
         "TITLE_ID", {1, "BBBB", 0}},
        {"value cut by the end of the file", game.substr(0, game.size() - 10), "TITLE_ID",
         {0, "untouched", 0}},
        {"value inside the bytes read", title_moved_to(65536 - 10), "TITLE", {1, "Far Game", 0}},
        {"value past the bytes read", title_moved_to(65536 - 9), "TITLE", {0, "untouched", 0}},
    };
    TempDir dir;
    for (const auto& row : rows) {
        // Rows share one file name; opening the stream truncates it, so nothing of a longer
        // earlier file remains.
        const std::string path = dir.write("param.sfo", row.file);
        const Read r = read(path, row.key, 64, false);
        EXPECT_EQ(r.found, row.expected.found) << row.name;
        EXPECT_EQ(r.text, row.expected.text) << row.name;
    }
}

}  // namespace
