/*
 * Checks how an import alias file is read and searched. The first test writes each case's text to
 * one temporary file, reads it with a limit on the number of aliases, and compares the error and
 * the line number reported. The second reads a valid file, looks names up in the result, then
 * deletes the file and reads again. A null error means the file was accepted.
 */
#include "runtime_bind.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct AliasCase {
    const char* what;
    std::string text;
    uint64_t imports;
    std::string error;  // empty: accepted
    unsigned line;
};

TEST(ImportAliases, ReadsOrRefusesEachFile) {
    // One character over the longest name the cases allow for either column. For the canonical
    // name, "A#b#" and the 124 characters left by substr(4) again make 128.
    const std::string long_name(128, 'n');
    // "a A#b#c" is 7 characters, so 503 spaces make 510 before the line feed; one more space gives
    // the first length refused.
    const std::string fill_510 = "a A#b#c" + std::string(503, ' ') + "\n";  // 511 with the line feed
    const std::string fill_511 = "a A#b#c" + std::string(504, ' ') + "\n";
    const AliasCase cases[] = {
        {"comments, blanks, tabs and CRLF", "# aliases\n\n  \t\nx#1#2 \t A#b#c \r\n\tother B#c#d\n",
         3, "", 0},
        {"trailing comment", "x A#b#c # why\n", 3, "expected exactly two names", 1},
        {"one name", "x\n", 3, "expected '<import> <canonical>'", 1},
        {"canonical starting with #", "x #b#c\n", 3, "canonical name must be NID#library#module",
         1},
        {"canonical with one #", "x Ab#c\n", 3, "canonical name must be NID#library#module", 1},
        {"canonical with three #", "x A#b#c#d\n", 3, "canonical name must be NID#library#module",
         1},
        {"import name of 128 characters", long_name + " A#b#c\n", 3, "name too long", 1},
        {"canonical of 128 characters", "x A#b#" + long_name.substr(4) + "\n", 3,
         "name too long", 1},
        {"duplicate import", "x A#b#c\n# again\nx B#c#d\n", 3, "duplicate import alias", 3},
        {"as many lines as imports", "x A#b#c\ny A#b#c\n", 2, "", 0},
        {"one line more than imports", "x A#b#c\ny A#b#c\nz A#b#c\n", 2,
         "more alias lines than imports", 3},
        {"511 characters with the line feed", fill_510, 1, "", 0},
        {"511 characters without the line feed", "# first\n" + fill_511, 1, "line too long", 2},
    };
    char path[] = "/tmp/aliases_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed here, since each case reopens the path and truncates it.
    close(fd);
    for (const AliasCase& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* file = std::fopen(path, "w");
        std::fputs(c.text.c_str(), file);
        std::fclose(file);
        bind_aliases aliases;
        // Starts at a value no case expects, so the reader must set the line even when it accepts
        // the file and reports 0.
        unsigned line = 99;
        const char* error = bind_read_aliases(path, c.imports, &aliases, &line);
        EXPECT_EQ(error ? error : "", c.error);
        EXPECT_EQ(line, c.line);
    }
    unlink(path);
}

TEST(ImportAliases, LooksUpTheCanonicalNameAndReportsAMissingFile) {
    char path[] = "/tmp/aliases_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "imp#a#b can#q#q\nother#a#b more#p#J\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    bind_aliases aliases;
    unsigned line;
    ASSERT_EQ(bind_read_aliases(path, 4, &aliases, &line), nullptr);
    EXPECT_STREQ(bind_alias(&aliases, "imp#a#b"), "can#q#q");
    EXPECT_STREQ(bind_alias(&aliases, "other#a#b"), "more#p#J");
    // Lookup goes one way: a canonical name is not itself a key.
    EXPECT_EQ(bind_alias(&aliases, "can#q#q"), nullptr);
    unlink(path);
    EXPECT_STREQ(bind_read_aliases(path, 4, &aliases, &line), "cannot open import aliases");
    EXPECT_EQ(line, 0u);
}

}  // namespace
