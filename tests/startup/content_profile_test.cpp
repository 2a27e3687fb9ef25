/*
 * Checks the content profile reader against files written to a temporary directory: one
 * well-formed profile, four malformed ones and a missing file. The reader returns null on success
 * and an error text otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime_startup.h"
#include "test_files.h"

namespace {

// The explicit length 20 is needed because the literal contains zero bytes, which would otherwise
// end the string early. With the 8-byte magic this makes 28 bytes.
const std::string profile = std::string("ZOVCONT1") +
                            std::string("\x01\x00\x00\x00\x02\x00\x00\x00\xff\xff\xff\xff"
                                        "\x78\x56\x34\x12\x00\x00\x00\x80",
                                        20);

TEST(StartupContentProfileTest, ReadsExactlyTwentyEightBytes) {
    TempDir dir;
    uint32_t parameters[5] = {};
    EXPECT_EQ(runtime_startup_read_content_profile(dir.write("good.bin", profile).c_str(),
                                                   parameters),
              nullptr);
    // The five words are stored little-endian, so bytes 78 56 34 12 read back as 0x12345678.
    const uint32_t expected[5] = {1, 2, 0xFFFFFFFF, 0x12345678, 0x80000000};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(parameters[i], expected[i]) << i;
    }

    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"29 bytes", profile + '\0'},
        {"27 bytes", profile.substr(0, 27)},
        {"empty", ""},
        {"other magic", "ZOVCONT2" + profile.substr(8)},
    };
    for (const auto& row : refused) {
        EXPECT_STREQ(runtime_startup_read_content_profile(
                         dir.write("bad.bin", row.bytes).c_str(), parameters),
                     "invalid content profile")
            << row.name;
    }
    // This name is never written, so opening fails and gives a different message from bad
    // contents.
    EXPECT_STREQ(runtime_startup_read_content_profile((dir.path() + "/none.bin").c_str(),
                                                      parameters),
                 "cannot open content profile");
}

}  // namespace
