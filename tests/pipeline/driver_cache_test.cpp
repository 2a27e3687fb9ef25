// The driver cache file on lavapipe: which files seed the pipeline cache,
// what a save writes, and the driver's refusals injected through the
// dispatcher's entries.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/pipeline_cache_blob.h"

namespace Vulkan::DriverCache {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, just as an empty file does; use fs::exists
// to tell them apart.
std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
// the statement and a read right after sees all the bytes.
void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Seeds seen by vkCreatePipelineCache, and a refusal of seeded creation.
PFN_vkCreatePipelineCache real_create = nullptr;
// Seed size of the latest creation. Tests preset it to ~0 so that a creation with no seed, which
// stores 0, differs from no creation at all.
size_t last_seed = 0;
bool refuse_seeded = false;
// Stands in the dispatcher while a fixture is alive. The size is noted before the refusal, and an
// unseeded call passes through, so a retry without data succeeds and leaves last_seed at 0.
VKAPI_ATTR VkResult VKAPI_CALL RecordingCreate(VkDevice device,
                                               const VkPipelineCacheCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkPipelineCache* cache) {
    last_seed = info->initialDataSize;
    if (refuse_seeded && info->initialDataSize != 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return real_create(device, info, allocator, cache);
}

// A data read that fails, or answers VK_INCOMPLETE with what fits.
PFN_vkGetPipelineCacheData real_get_data = nullptr;
VkResult data_failure = VK_SUCCESS;
// The size query, which passes null data, goes to the driver even when a failure is set, so the
// failure hits the read that follows it. For VK_INCOMPLETE the driver still fills the buffer and
// only the result is changed; other failures leave the buffer untouched.
VKAPI_ATTR VkResult VKAPI_CALL InjectedGetData(VkDevice device, VkPipelineCache cache,
                                               size_t* size, void* data) {
    if (data == nullptr || data_failure == VK_SUCCESS) {
        return real_get_data(device, cache, size, data);
    }
    if (data_failure == VK_INCOMPLETE) {
        real_get_data(device, cache, size, data);
    }
    return data_failure;
}

// Gives each test an absent cache file and hooked dispatcher entries. The hooks and their switches
// are file-level globals, so TearDown must put both back or they would affect the next test.
class DriverCacheTest : public testing::Test {
protected:
    void SetUp() override {
        device = VulkanTest::LavapipeDevice::Get().Instance().GetDevice();
        identity = Identity::Of(VulkanTest::LavapipeDevice::Get().Instance());
        Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
        // The file name is built from this serial, so it must be set before DriverCachePath is
        // called.
        elf->initialized = true;
        elf->game_serial = "CUSA58213";
        path = DriverCachePath();
        fs::create_directories(path.parent_path());
        fs::remove(path);
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The real entries are saved before the hooks go in, because the hooks forward to them.
        real_create = dispatcher.vkCreatePipelineCache;
        real_get_data = dispatcher.vkGetPipelineCacheData;
        dispatcher.vkCreatePipelineCache = RecordingCreate;
        dispatcher.vkGetPipelineCacheData = InjectedGetData;
    }
    void TearDown() override {
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        dispatcher.vkCreatePipelineCache = real_create;
        dispatcher.vkGetPipelineCacheData = real_get_data;
        refuse_seeded = false;
        data_failure = VK_SUCCESS;
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Creates a cache with the file as it is; the log of that step.
    std::string Create() {
        // Capturing around the creation alone keeps other output out of the returned log.
        testing::internal::CaptureStderr();
        vk::UniquePipelineCache cache = CreateNativeCache(device, identity);
        EXPECT_TRUE(cache);
        return testing::internal::GetCapturedStderr();
    }

    // A file as a save writes it.
    std::vector<u8> SavedFile() {
        vk::UniquePipelineCache cache = CreateNativeCache(device, identity);
        SaveNativeCache(device, *cache, identity);
        return ReadBytes(path);
    }

    vk::Device device;
    Identity identity{};
    fs::path path;
};

TEST_F(DriverCacheTest, WhichFilesSeedTheCache) {
    EXPECT_EQ(path.filename(), "CUSA58213.vkcache");
    const std::vector<u8> good = SavedFile();
    // A Vulkan pipeline cache payload begins with a 32-byte header of its own, so a real save has
    // at least that much after the file's header.
    ASSERT_GE(good.size(), HeaderBytes + 32u);
    // Copies the good file and flips bits in one byte. XOR with a nonzero value changes the byte
    // whatever it held, so no case can accidentally equal the good file.
    const auto changed = [&](size_t at, u8 flip) {
        std::vector<u8> bytes = good;
        bytes[at] ^= flip;
        return bytes;
    };
    // The payload size is a 32-bit field at byte 40. A delta of 1 or -1 makes it disagree with the
    // bytes that follow, while the rest of the file stays as saved.
    const auto size_field = [&](s64 delta) {
        std::vector<u8> bytes = good;
        const u32 size = static_cast<u32>(good.size() - HeaderBytes + delta);
        std::memcpy(bytes.data() + 40, &size, 4);
        return bytes;
    };
    std::vector<u8> header_only = BuildFile({}, identity);
    // ignored_line expects the warning, seeded expects the payload to reach the driver. A missing
    // and an empty file are both silent and unseeded, while a header with nothing behind it
    // already warns.
    const struct {
        const char* name;
        std::optional<std::vector<u8>> file; // none: no file at all
        bool ignored_line;
        bool seeded;
    } cases[] = {
        {"no file", std::nullopt, false, false},
        {"empty file", std::vector<u8>{}, false, false},
        {"header without payload", header_only, true, false},
        {"a file this device wrote", good, false, true},
        {"another vendor", changed(8, 1), true, false},
        {"another device", changed(12, 1), true, false},
        {"another driver version", changed(16, 1), true, false},
        {"another driver", changed(20, 1), true, false},
        {"another UUID", changed(24, 1), true, false},
        {"size field one larger", size_field(1), true, false},
        {"size field one smaller", size_field(-1), true, false},
        {"other constant", changed(44, 1), true, false},
        {"a stored hash byte flipped", changed(50, 0x10), true, false},
        {"a payload byte flipped", changed(good.size() - 1, 0x01), true, false},
        {"payload of another device", changed(HeaderBytes + 12, 1), true, false},
        {"truncated", std::vector<u8>(good.begin(), good.end() - 1), true, false},
    };
    for (const auto& c : cases) {
        // Without this the no-file case, or any later one, could see the file of an earlier pass.
        fs::remove(path);
        if (c.file) {
            WriteBytes(path, *c.file);
        }
        last_seed = ~size_t{0};
        const std::string log = Create();
        EXPECT_EQ(log.find("Ignoring incompatible or incomplete Vulkan driver cache") !=
                      std::string::npos,
                  c.ignored_line)
            << c.name << "\n"
            << log;
        // The driver gets the payload without the file's header. Unusable files must still lead to
        // a creation, with size 0, which the preset ~0 would reveal if it did not happen.
        EXPECT_EQ(last_seed, c.seeded ? good.size() - HeaderBytes : 0) << c.name;
    }

    // The driver refusing a well-formed seed costs one warning.
    WriteBytes(path, good);
    // Create also checks that a cache came back, so the refused seed must be followed by a second,
    // unseeded creation; that one leaves last_seed at 0.
    refuse_seeded = true;
    const std::string log = Create();
    EXPECT_NE(log.find("Driver rejected its pipeline cache: ErrorInitializationFailed"),
              std::string::npos)
        << log;
    EXPECT_EQ(last_seed, 0u);
}

TEST_F(DriverCacheTest, SavesReplaceTheFileOrKeepIt) {
    // A file of another driver version is replaced by the current identity.
    std::vector<u8> stale = BuildFile({}, identity);
    // Byte 16 belongs to the driver version, so this file is ignored when a cache is created.
    stale[16] ^= 1;
    WriteBytes(path, stale);
    const std::vector<u8> saved = SavedFile();
    ASSERT_GT(saved.size(), HeaderBytes);
    // Rebuilding the file from its own payload must give identical bytes, which checks the header
    // fields against the current identity.
    EXPECT_EQ(saved, BuildFile(std::span(saved).subspan(HeaderBytes), identity));
    // The script must accept the saved file with exit code 0; the quotes keep a path with spaces
    // in one argument.
    const std::string command =
        std::string("python3 ") + RECORDS_PY + " - '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;

    // A failed read keeps the old file; VK_INCOMPLETE saves what came.
    WriteBytes(path, stale);
    vk::UniquePipelineCache cache = CreateNativeCache(device, identity);
    // Set after the cache exists, so it affects the save's data read.
    data_failure = VK_ERROR_OUT_OF_HOST_MEMORY;
    testing::internal::CaptureStderr();
    SaveNativeCache(device, *cache, identity);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Cannot read Vulkan driver cache: ErrorOutOfHostMemory"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadBytes(path), stale);
    data_failure = VK_INCOMPLETE;
    SaveNativeCache(device, *cache, identity);
    // The hook let the driver deliver the full payload and changed just the result, so the file
    // equals the first save.
    EXPECT_EQ(ReadBytes(path), saved);

    // A payload for another device is never written.
    Identity other = identity;
    // The payload's own header carries the real vendor, so it no longer matches this identity.
    // data_failure is still VK_INCOMPLETE, which lets the read through, so the file is kept
    // because of the mismatch.
    other.vendor ^= 1;
    WriteBytes(path, stale);
    SaveNativeCache(device, *cache, other);
    EXPECT_EQ(ReadBytes(path), stale);
}

// Run alone with ZOV_PIPELINE_CACHE=0 by the next test: the setting is read
// once per process.
TEST_F(DriverCacheTest, DisabledCacheTouchesNoFile) {
    const char* setting = std::getenv("ZOV_PIPELINE_CACHE");
    if (setting == nullptr || std::string(setting) != "0") {
        GTEST_SKIP() << "runs in a child with ZOV_PIPELINE_CACHE=0";
    }
    // With the cache enabled, a header without payload logs an "Ignoring" line. Its absence below
    // therefore shows that the file was not considered.
    WriteBytes(path, BuildFile({}, identity));
    const std::vector<u8> before = ReadBytes(path);
    last_seed = ~size_t{0};
    EXPECT_EQ(Create().find("Ignoring"), std::string::npos);
    EXPECT_EQ(last_seed, 0u);
    vk::UniquePipelineCache cache = CreateNativeCache(device, identity);
    SaveNativeCache(device, *cache, identity);
    EXPECT_EQ(ReadBytes(path), before);
    // Covers the other half: saving must not create a file where there is none.
    fs::remove(path);
    SaveNativeCache(device, *cache, identity);
    EXPECT_FALSE(fs::exists(path));
}

TEST(DriverCacheSettingTest, OffMeansNoFileIsReadOrWritten) {
    // Runs this same executable again. The path uses this process's id, because /proc/self inside
    // the shell would name the process that resolves it there.
    const std::string command = "ZOV_PIPELINE_CACHE=0 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=DriverCacheTest.DisabledCacheTouchesNoFile" +
                                " --gtest_also_run_disabled_tests > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(DriverCacheFormatTest, FnvAndPayloadChecks) {
    // With no input the hash is the FNV-1a 64-bit offset basis.
    EXPECT_EQ(Fnv1a64({}), 0xcbf29ce484222325u);
    const u8 a = 'a';
    EXPECT_EQ(Fnv1a64({&a, 1}), 0xaf63dc4c8601ec8cu);
    Identity identity{};
    identity.vendor = 0x10005;
    identity.device = 7;
    identity.uuid.fill(0xAB);
    std::vector<u8> payload(32);
    // The first half of Vulkan's cache header: its length of 32, version 1, vendor and device. The
    // 16 UUID bytes filled in below complete it.
    const u32 head[4] = {32, 1, 0x10005, 7};
    std::memcpy(payload.data(), head, sizeof(head));
    std::fill(payload.begin() + 16, payload.end(), 0xAB);
    EXPECT_TRUE(ValidPayload(payload, identity));
    // One byte short of the header, so it must be refused before the fields matter.
    EXPECT_FALSE(ValidPayload(std::span(payload).first(31), identity));
    payload[4] = 2; // header version
    EXPECT_FALSE(ValidPayload(payload, identity));
}

} // namespace
} // namespace Vulkan::DriverCache
