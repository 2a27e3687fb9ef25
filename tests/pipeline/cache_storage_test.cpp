// The disk cache's file store: queued writes, the IO thread, bounded reads,
// listings, clearing, and writes that fail on the file system.

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_file.h"
#include "video_core/cache_storage.h"

namespace Storage {
namespace {

namespace fs = std::filesystem;

void SetSerial(const std::string& serial) {
    Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->initialized = true;
    elf->game_serial = serial;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void WriteFile(const fs::path& path, const std::string& contents) {
    std::ofstream{path, std::ios::binary} << contents;
}

std::vector<u8> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Names in a folder, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CacheStorageTest : public testing::Test {
protected:
    void SetUp() override {
        SetSerial("CUSA58213");
        folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "CUSA58213";
        fs::remove_all(folder);
    }
    void TearDown() override {
        db.Close();
    }

    DataBase db;
    fs::path folder;
};

TEST_F(CacheStorageTest, QueuedWritesLandInOrderBeforeClose) {
    EXPECT_FALSE(db.Save(BlobType::ShaderMeta, "early", Bytes("x"))); // not open yet
    db.Open();
    ASSERT_TRUE(db.IsOpened());
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The IO thread starts with the first write (a clear has nothing to
    // wait for before it) and carries its name, as far as the system keeps it.
    const auto io_thread_named = [] {
        for (const auto& task : fs::directory_iterator{"/proc/self/task"}) {
            if (ReadFile(task.path() / "comm") == "Kestrum:Pipelin\n") {
                return true;
            }
        }
        return false;
    };
    db.Clear();
    EXPECT_FALSE(io_thread_named());

    EXPECT_TRUE(db.Save(BlobType::PipelineKey, "g_1", Bytes("first")));
    bool named = false;
    for (int attempt = 0; attempt < 100 && !named; ++attempt) {
        named = io_thread_named();
        usleep(10000); // the thread names itself once it runs
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(db.Save(BlobType::PipelineKey, "g_1", Bytes("second")));
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(db.Save(BlobType::ShaderBinary, "p" + std::to_string(i),
                            std::vector<u32>{0x07230203, u32(i)}));
    }
    db.Close();
    EXPECT_FALSE(db.IsOpened());
    EXPECT_EQ(ReadFile(folder / "g_1.key"), "second");
    EXPECT_EQ(db.ListBlobs(BlobType::ShaderBinary).size(), 50u);
    EXPECT_EQ(ReadFile(folder / "p49.spv"), std::string("\x03\x02\x23\x07\x31\0\0\0", 8));
    EXPECT_FALSE(db.Save(BlobType::PipelineKey, "late", Bytes("x")));
    db.Close(); // a second Close does nothing

    // Loads go nowhere while closed.
    std::vector<u8> data;
    db.Load(BlobType::PipelineKey, "g_1", data);
    EXPECT_TRUE(data.empty());
    db.Open();
    db.Load(BlobType::PipelineKey, "g_1", data);
    EXPECT_EQ(data, Bytes("second"));
}

TEST_F(CacheStorageTest, LoadsAreBounded) {
    db.Open();
    WriteFile(folder / "max.meta", std::string(MaxRecordBytes, 'm'));
    WriteFile(folder / "over.meta", std::string(MaxRecordBytes + 1, 'o'));
    WriteFile(folder / "odd.spv", "12345");
    WriteFile(folder / "even.spv", "12345678");
    std::vector<u8> bytes;
    db.Load(BlobType::ShaderMeta, "max", bytes);
    EXPECT_EQ(bytes.size(), MaxRecordBytes);
    std::vector<u8> over;
    db.Load(BlobType::ShaderMeta, "over", over);
    EXPECT_TRUE(over.empty());
    std::vector<u32> words;
    db.Load(BlobType::ShaderBinary, "odd", words);
    EXPECT_TRUE(words.empty());
    db.Load(BlobType::ShaderBinary, "even", words);
    EXPECT_EQ(words, (std::vector<u32>{0x34333231, 0x38373635}));
    std::vector<u8> missing;
    db.Load(BlobType::ShaderMeta, "missing", missing);
    EXPECT_TRUE(missing.empty());
}

// Records are read relative to the folder the store opened, without a walk
// of its path: a folder moved away after the opening still answers.
TEST_F(CacheStorageTest, LoadsReadTheFolderOpened) {
    db.Open();
    WriteFile(folder / "g_1.key", "kept");
    const fs::path moved = folder.string() + ".moved";
    fs::remove_all(moved);
    fs::rename(folder, moved);
    fs::create_directory(folder);
    std::vector<u8> data;
    db.Load(BlobType::PipelineKey, "g_1", data);
    EXPECT_EQ(data, Bytes("kept"));
    db.Close();
    fs::remove_all(moved);
}

TEST_F(CacheStorageTest, ListingAndClearing) {
    // Never opened: nothing deleted, nothing said.
    fs::create_directories(folder);
    WriteFile(folder / "a.meta", "a");
    testing::internal::CaptureStderr();
    db.Clear();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::exists(folder / "a.meta"));

    db.Open();
    for (const char* name : {"c_1.key", "b.key", "c_1.key.tmp.99.0", "notes.txt", "x.bin",
                             "y.spv", "z.key.tmp.1.x"}) {
        WriteFile(folder / name, "data");
    }
    fs::create_directory(folder / "d.key");
    EXPECT_EQ(db.ListBlobs(BlobType::PipelineKey), (std::vector<std::string>{"b", "c_1"}));
    EXPECT_EQ(db.ListBlobs(BlobType::ShaderMeta), std::vector<std::string>{"a"});
    const Storage::BlobNames all = db.ListAllBlobs();
    for (const BlobType type : {BlobType::ShaderMeta, BlobType::ShaderBinary,
                                BlobType::PipelineKey, BlobType::ShaderProfile}) {
        EXPECT_EQ(all[static_cast<size_t>(type)], db.ListBlobs(type)) << static_cast<u32>(type);
    }
    EXPECT_EQ(all[static_cast<size_t>(BlobType::ShaderBinary)], std::vector<std::string>{"y"});
    EXPECT_EQ(all[static_cast<size_t>(BlobType::ShaderProfile)], std::vector<std::string>{"x"});

    // A write queued before the clear lands before it, never after.
    for (int i = 0; i < 20; ++i) {
        db.Save(BlobType::ShaderMeta, "queued" + std::to_string(i), Bytes("q"));
    }
    testing::internal::CaptureStderr();
    db.Clear();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Pipeline cache cleared (26 files): it is rebuilt for this build"),
              std::string::npos)
        << said;
    db.Close();
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{"d.key", "notes.txt", "z.key.tmp.1.x"}));
}

// Entries are taken as a path's extension and status see them: a name that
// only starts with a dot has no extension; a link counts by what it names.
TEST_F(CacheStorageTest, ListingFollowsLinksAndSkipsDotNames) {
    db.Open();
    WriteFile(folder / "a.key", "data");
    WriteFile(folder / ".key", "data");
    WriteFile(folder / ".b.key", "data");
    fs::create_directory(folder / "sub");
    fs::create_symlink("a.key", folder / "l.key");
    fs::create_symlink("sub", folder / "dl.key");
    fs::create_symlink("gone", folder / "m.key");
    EXPECT_EQ(db.ListBlobs(BlobType::PipelineKey), (std::vector<std::string>{".b", "a", "l"}));
    db.Close();
}

TEST_F(CacheStorageTest, UnsafeSerialsKeepTheStoreClosed) {
    const char* unsafe[] = {"", "../x", "a/b", "CUSA 1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"};
    testing::internal::CaptureStderr();
    for (const char* serial : unsafe) {
        SetSerial(serial);
        db.Open();
        EXPECT_FALSE(db.IsOpened()) << serial;
        EXPECT_FALSE(CacheGameName()) << serial;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
    for (const char* serial : {"CUSA58213", "a_B-9", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}) {
        SetSerial(serial);
        EXPECT_EQ(CacheGameName(), serial);
    }
    // A folder that cannot be made keeps it closed too.
    SetSerial("BLOCKED");
    fs::create_directories(folder.parent_path());
    WriteFile(folder.parent_path() / "BLOCKED", "a file");
    db.Open();
    EXPECT_FALSE(db.IsOpened());
}

TEST(ReplaceCacheFileTest, FailedWritesKeepTheOldFile) {
    const fs::path dir = fs::temp_directory_path() / ("zov_replace_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "record.key";
    const std::vector<u8> old_bytes = Bytes("old");
    ASSERT_TRUE(ReplaceCacheFile(target, old_bytes));
    ASSERT_TRUE(ReplaceCacheFile(target, Bytes("new")));
    EXPECT_EQ(ReadFile(target), "new");

    // Under a regular file (ENOTDIR), and past the file-size limit (EFBIG,
    // with SIGXFSZ ignored so the write reports it), in a child so the limit
    // stays there.
    EXPECT_FALSE(ReplaceCacheFile(target / "inner.key", Bytes("x")));
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(ReplaceCacheFile(target, std::vector<u8>(8192, 1)) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"record.key"});
    fs::remove_all(dir);
}

} // namespace
} // namespace Storage
