/*
 * Exercises file opening, reading, writing and whole-file reads against real files. Most tests
 * work in a temporary folder made anew for each test, and compare results with the file as seen
 * through a separate standard stream or a file-size query. Device and /proc paths supply cases an
 * ordinary file cannot, such as failing writes and sizes the kernel does not tell. Fatal stream
 * errors are checked in a child process.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/io_file.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;

class IOFileTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/zov_io_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    // Reads through its own stream while the IOFile may still be open, so it sees only bytes that
    // have already left that object's buffer.
    std::string Contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(IOFileTest, AccessModesOpenCreateOrFail) {
    // Every existing file starts as "abc". Writing "xy" in place gives "xyc", appending gives
    // "abcxy" and truncating gives "xy". The value 6 is no known mode and is refused with EINVAL
    // although the file exists.
    const struct {
        FileAccessMode mode;
        bool existing;
        int expected_error;
        const char* after_writing_xy; // file contents after WriteSpan("xy"); null: not written
    } rows[] = {
        {FileAccessMode::Read, true, 0, nullptr},
        {FileAccessMode::Read, false, ENOENT, nullptr},
        // Write updates an existing file in place and never creates one.
        {FileAccessMode::Write, false, ENOENT, nullptr},
        {FileAccessMode::Write, true, 0, "xyc"},
        {FileAccessMode::ReadWrite, true, 0, "xyc"},
        {FileAccessMode::Append, true, 0, "abcxy"},
        {FileAccessMode::Append, false, 0, "xy"},
        {FileAccessMode::ReadAppend, true, 0, "abcxy"},
        {FileAccessMode::Create, true, 0, "xy"},
        {FileAccessMode::Create, false, 0, "xy"},
        {static_cast<FileAccessMode>(6), true, EINVAL, nullptr},
    };
    for (const auto& row : rows) {
        const fs::path path = dir_ / "file.bin";
        // Removes what the previous row left, so that existing alone decides whether the file is
        // there.
        fs::remove(path);
        if (row.existing) {
            std::ofstream(path, std::ios::binary) << "abc";
        }
        IOFile file;
        // Captures the log line of a failed open, which is checked below. The capture must end
        // before the row's other checks.
        testing::internal::CaptureStderr();
        const int error = file.Open(path, row.mode);
        const std::string log = testing::internal::GetCapturedStderr();
        // The pointer difference prints the row's index when a check fails.
        EXPECT_EQ(error, row.expected_error) << &row - rows;
        EXPECT_EQ(file.IsOpen(), error == 0);
        if (error != 0) {
            EXPECT_NE(log.find("<Error> io_file.cpp:"), std::string::npos) << log;
            EXPECT_NE(log.find("Failed to open the file at path=" + path.string() +
                               ", error_message="),
                      std::string::npos)
                << log;
        }
        if (row.after_writing_xy != nullptr) {
            const std::vector<u8> bytes{'x', 'y'};
            EXPECT_EQ(file.WriteSpan(bytes), 2u);
            EXPECT_EQ(Contents(path), row.after_writing_xy) << &row - rows;
        }
    }
}

TEST_F(IOFileTest, ReadRawCountsWholeElementsAndSizeIsByName) {
    const fs::path path = dir_ / "words.bin";
    // Ten bytes hold two whole u32 values and 2 bytes over. The first read therefore returns 2 of
    // the 4 asked for, and the next returns 0 because the rest does not fill an element.
    std::ofstream(path, std::ios::binary) << std::string(10, '\x01');
    IOFile file(path, FileAccessMode::Read);
    EXPECT_EQ(file.GetSize(), 10u);
    u32 words[4] = {};
    EXPECT_EQ(file.ReadRaw(words, 4), 2u);
    EXPECT_EQ(words[0], 0x01010101u);
    EXPECT_EQ(file.ReadRaw(words, 4), 0u);

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // After Close the size is 0 and reads, flushes and commits report failure through their
    // results instead of stopping the process.
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.ReadRaw(words, 1), 0u);
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Commit());
}

TEST_F(IOFileTest, WriteFlushesAtOnceAndCommits) {
    const fs::path path = dir_ / "cache.bin";
    IOFile file(path, FileAccessMode::Create, FileType::BinaryFile);
    const std::vector<u8> bytes(1000, 0xAB);
    EXPECT_EQ(file.WriteSpan(bytes), 1000u);
    // Checked while the file is open and before Commit, so the bytes must have reached the file
    // system during WriteSpan itself.
    EXPECT_EQ(fs::file_size(path), 1000u);
    EXPECT_TRUE(file.Commit());
    EXPECT_EQ(file.GetSize(), 1000u);
}

TEST_F(IOFileTest, StreamErrorsAreFatal) {
    // The block runs in a child because the assertion ends the process with code 23. On Linux
    // /dev/full opens normally but refuses written data for lack of space, so it is the write that
    // fails.
    EXPECT_EXIT(
        {
            IOFile file("/dev/full", FileAccessMode::Create);
            std::vector<u8> bytes(1 << 16, 1);
            file.WriteSpan(bytes);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nFailed to write to file, error = ");
    // A folder can be opened for reading on Linux, and only the read itself fails, which takes the
    // test past Open to the read error.
    EXPECT_EXIT(
        {
            IOFile file(dir_, FileAccessMode::Read);
            u8 byte = 0;
            file.ReadRaw(&byte, 1);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nFailed to read file, error = ");
}

// A whole-file read answers each refusal without touching the caller's
// words; a read that fails part way (a folder) leaves them empty. Small and
// large files take different paths. The read relative to an open folder
// answers alike.
TEST_F(IOFileTest, ReadWholeFileRefusesWithoutTouchingAndReusesCapacity) {
    // Elements are 4 bytes: 8 bytes give 2 words and 1 << 20 bytes give 1 << 18. Six bytes are
    // refused because they do not divide into words, and 12 because they exceed the limit of 8,
    // while a file exactly at its limit is read.
    const struct {
        const char* name;
        int bytes; // -1: missing, -2: a folder
        u64 max_bytes;
        bool read;
        size_t words_after; // 99: untouched
    } rows[] = {
        {"eight", 8, 64, true, 2},  {"empty", 0, 64, true, 0},
        {"at_max", 8, 8, true, 2},  {"over_max", 12, 8, false, 99},
        {"ragged", 6, 64, false, 99}, {"missing", -1, 64, false, 99},
        {"folder", -2, 1 << 20, false, 0}, {"large", 1 << 20, 1 << 20, true, 1 << 18},
        {"staging_full", 256 << 10, 1 << 20, true, 1 << 16},
    };
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (const auto& row : rows) {
        const fs::path path = dir_ / row.name;
        if (row.bytes >= 0) {
            std::ofstream(path, std::ios::binary) << std::string(row.bytes, '\x02');
        } else if (row.bytes == -2) {
            fs::create_directory(path);
        }
        for (const bool relative : {false, true}) {
            // Starts with 99 words of 7, a size no row's file produces, so an unchanged size and
            // last word show that the caller's data was left alone.
            std::vector<u32> words(99, 7);
            testing::internal::CaptureStderr();
            // Both ways of naming the file must agree on the result, the words left behind and the
            // log.
            const bool read =
                relative ? Common::FS::ReadWholeFileAt(folder, dir_, row.name, words, row.max_bytes)
                         : Common::FS::ReadWholeFile(path, words, row.max_bytes);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(read, row.read) << row.name;
            EXPECT_EQ(words.size(), row.words_after) << row.name;
            // Only rows with file contents are compared; the empty and folder rows have no
            // words[1] to look at.
            if (row.words_after == 2 || row.words_after >= 1 << 16) {
                EXPECT_EQ(words[1], 0x02020202u) << row.name;
                EXPECT_EQ(words.back(), 0x02020202u) << row.name;
            }
            if (row.words_after == 99) {
                EXPECT_EQ(words[98], 7u) << row.name;
            }
            const bool logged =
                log.find("Failed to open the file at path=" + path.string()) != std::string::npos;
            // Only the missing file logs a failed open. The folder opens and fails later, and the
            // size refusals do not count as open errors.
            EXPECT_EQ(logged, row.bytes == -1) << row.name << log;
        }
    }
    ::close(folder);
    std::vector<u8> bytes;
    // Reserves more than the 8 bytes to be read; the unchanged data pointer then proves that the
    // buffer was reused and not reallocated.
    bytes.reserve(64);
    const u8* const storage = bytes.data();
    ASSERT_TRUE(Common::FS::ReadWholeFile(dir_ / "eight", bytes, 64));
    EXPECT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes.data(), storage);
}

// A file whose size the kernel does not tell (0, as for /proc files) still
// reads whole: small files are read without asking their size.
TEST_F(IOFileTest, ReadWholeFileTakesFilesOfUntoldSize) {
    const int folder = ::open("/proc/self", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (const bool relative : {false, true}) {
        std::vector<u8> bytes;
        ASSERT_TRUE(relative
                        ? Common::FS::ReadWholeFileAt(folder, "/proc/self", "status", bytes, 1 << 20)
                        : Common::FS::ReadWholeFile("/proc/self/status", bytes, 1 << 20));
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_TRUE(text.starts_with("Name:")) << relative << text;
        // The leading newline keeps this from matching inside longer names such as PPid. The line
        // lies further down, so finding it shows that more than the first line was read.
        EXPECT_NE(text.find("\nPid:"), std::string::npos) << relative << text;
    }
    ::close(folder);
}

} // namespace
