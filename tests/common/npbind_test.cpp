// The NP binding file's record walk: edge rows, then random files that must
// never be read past their end (ASan in the sanitizer build).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/npbind.h"

namespace {

std::vector<u8> File(const std::vector<u8>& records) {
    std::vector<u8> file(128, 0xFF);
    for (const u8 byte : records) {
        file.push_back(byte);
    }
    return file;
}

TEST(NpBindTest, RecordWalk) {
    const struct {
        const char* name;
        std::vector<u8> file;
        std::vector<std::string> ids;
    } rows[] = {
        {"shorter than the header", std::vector<u8>(127, 0), {}},
        {"header only", File({}), {}},
        {"record ends at the end", File({0x00, 0x10, 0x00, 0x02, 'N', 'P'}), {"NP"}},
        {"data cut at NUL", File({0x00, 0x10, 0x00, 0x03, 'N', 0, 'P'}), {"N"}},
        {"record one byte short", File({0x00, 0x10, 0x00, 0x03, 'N', 'P'}), {}},
        {"three bytes of a record header", File({0x00, 0x10, 0x00}), {}},
        {"other tags and empty data skipped",
         File({0x00, 0x11, 0x00, 0x01, 'X', 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 'Y'}),
         {"Y"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Common::ParseNpBind(row.file), row.ids) << row.name;
    }
}

TEST(NpBindTest, RandomFilesStayInBounds) {
    std::mt19937 random{1234};
    for (int round = 0; round < 20000; round++) {
        std::vector<u8> file(128 + random() % 256);
        for (u8& byte : file) {
            // Mostly small values, so that lengths often fit and tags match.
            byte = static_cast<u8>(random() % 4 == 0 ? random() : random() % 20);
        }
        std::size_t data_bytes = 0;
        for (const std::string& id : Common::ParseNpBind(file)) {
            EXPECT_EQ(id.find('\0'), std::string::npos);
            data_bytes += id.size();
        }
        EXPECT_LE(data_bytes, file.size() - 128);
    }
}

} // namespace
