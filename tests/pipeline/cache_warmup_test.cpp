// The disk cache's preload on lavapipe, in this process's own user folder:
// pipelines recorded by one cache come back in the next without a compile;
// damage, foreign profiles and unreadable profiles; permutation indices,
// refused records and shared modules; the folder read by the Python reader.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/hash.h"
#include "common/path_util.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "builtin_draw.h"
#include "compute_index_dispatch.h"
#include "gpu_submit.h"
#include "guest_shaders.h"
#include "lavapipe_device.h"
#include "programs.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using VulkanTest::GuestShaders;

// An unknown label throws from at() instead of handing a test an empty program.
const std::vector<u32>& Code(const std::string& label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

// The compute program's hash. File names and permutation hashes in the tests below are derived
// from it, so it must be the hash the fixture registers the program under.
constexpr u64 ComputeHash = 0x9003;

// One instance serves the whole process, so opening or closing it here changes its state for its
// other users too.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// The width of 18 counts the 0x prefix, leaving 16 zero-padded digits: 0x9003 gives
// 0x0000000000009003.
std::string MetaName(u64 hash) {
    return fmt::format("{:#018x}", hash);
}

// The store opened between two caches for the test's own records; closing
// writes them.
class OpenStore {
public:
    OpenStore() {
        Store().Open();
    }
    // Closing in the destructor also covers the early return of a failed ASSERT, and the queued
    // saves are on disk once the scope ends.
    ~OpenStore() {
        Store().Close();
    }
    // A copy would close the store in its own destructor while the other guard still counted on it
    // being open.
    OpenStore(const OpenStore&) = delete;
    OpenStore& operator=(const OpenStore&) = delete;
};

// The one pipeline record whose name starts with prefix ("c_", "g_").
std::string KeyRecordName(const std::string& prefix) {
    // Both checks are non-fatal: with two matches the last one listed is returned, with none an
    // empty string, and the caller goes on with that. Names come back without the .key extension.
    std::string found;
    for (const std::string& name : Store().ListBlobs(Storage::BlobType::PipelineKey)) {
        if (name.starts_with(prefix)) {
            EXPECT_TRUE(found.empty()) << "two records " << found << ", " << name;
            found = name;
        }
    }
    EXPECT_FALSE(found.empty()) << "no record " << prefix;
    return found;
}

// Looks at the folder itself, not below it. The extension includes its dot, and a missing folder
// throws.
size_t CountFiles(const fs::path& folder, const std::string& extension) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator{folder}) {
        count += entry.path().extension() == extension ? 1 : 0;
    }
    return count;
}

// Holds a register state from which one graphics and one compute pipeline can be built, and the
// folder the cache records them in. A typical test records with one cache, destroys it, changes
// files or registers, and makes a second cache whose preload it examines. Files are inspected
// after the cache is gone, because the store queues its writes and closing it drains them.
class CacheWarmupTest : public testing::Test {
protected:
    CacheWarmupTest() {
        AmdGpu::Regs& regs = liverpool->regs;
        // The three programs get distinct hashes, 0x9001, 0x9002 and ComputeHash, so their records
        // cannot collide in the folder.
        GuestShaders::Point(regs.vs_program, shaders.Add(Code("vertex_position"), 0x9001));
        GuestShaders::Point(regs.ps_program, shaders.Add(Code("pixel_mrt02"), 0x9002));
        // The baseline graphics state. A test that needs a second graphics key changes one of
        // these values, as the shared vertex module test does with primitive_type.
        regs.color_control.mode = 1;
        regs.primitive_type = 4;
        regs.color_buffers[0].base_address = 0x1000;
        regs.color_buffers[0].info.format = 10;
        regs.color_target_mask = 0xF;
        // Tests reach this same queue state later and change num_thread_x to get a second
        // permutation of the compute program.
        AmdGpu::ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
        GuestShaders::Point(cs, shaders.Add(Code("compute_index"), ComputeHash));
        VulkanTest::SetUpComputeIndex(cs);
    }
    // The folder is emptied here and not in the constructor, so that a derived fixture can
    // override this and keep what an earlier process wrote.
    void SetUp() override {
        fs::remove_all(folder);
    }
    // Runs after the test body but before the members are destroyed, so the scheduler still exists
    // when the validation messages are checked.
    ~CacheWarmupTest() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // The preload has finished when this returns: tests read its progress and its log lines
    // straight after the call. The cache refers to the fixture's scheduler and registers, so it
    // must not outlive them.
    std::unique_ptr<PipelineCache> Make() {
        return std::make_unique<PipelineCache>(instance, scheduler, liverpool.get(), 16);
    }
    // One graphics and one compute pipeline, written when the cache goes.
    void Record() {
        // The cache is local, so its destruction at the closing brace puts the records on disk
        // before the caller continues. A failed ASSERT leaves this helper only, not the calling
        // test.
        auto cache = Make();
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
    }

    // Rewrites the recorded compute pipeline as permutation `index` of its
    // program: metadata (hash and index), binary and key record under the
    // names the index gives; the old key record goes.
    void MoveComputePermutation(u64 index) {
        // The saves below are only queued; this guard's destructor closes the store and so
        // completes them before the caller makes its next cache.
        OpenStore open;
        const std::string old_name = KeyRecordName("c_");
        std::vector<u8> key;
        Store().Load(Storage::BlobType::PipelineKey, old_name, key);
        // A compute key record is a version word, a kind word and the 8-byte permutation hash: 4 +
        // 4 + 8 = 16 bytes, with the hash at offset 8.
        ASSERT_EQ(key.size(), 16u);
        u64 old_hash = 0;
        std::memcpy(&old_hash, key.data() + 8, 8);
        std::vector<u8> meta;
        Store().Load(Storage::BlobType::ShaderMeta, MetaName(old_hash), meta);
        // The hash sits at bytes 8 to 15 and the permutation index at 16 to 23, so anything
        // shorter than 24 bytes could not be patched.
        ASSERT_GE(meta.size(), 24u);
        u64 old_index = 0;
        std::memcpy(&old_index, meta.data() + 16, 8);
        std::vector<u32> binary;
        // Binaries are named by the program's hash and the index, not by the permutation hash:
        // index 0 gives 0x0000000000009003_0.
        Store().Load(Storage::BlobType::ShaderBinary,
                     fmt::format("{}_{}", MetaName(ComputeHash), old_index), binary);
        ASSERT_FALSE(binary.empty());
        // The permutation hash has to agree in four places: inside the metadata, inside the key,
        // and in the names of both records. The index has to agree between the metadata and the
        // binary's name. A mismatch would make the preload fail for another reason than the index
        // under test.
        const u64 hash = Common::HashCombine(ComputeHash, index);
        std::memcpy(meta.data() + 8, &hash, 8);
        std::memcpy(meta.data() + 16, &index, 8);
        std::memcpy(key.data() + 8, &hash, 8);
        // With the old key left in place the folder would hold two compute pipelines and the
        // callers' loaded counts would be off. The old metadata and binary stay behind, but no key
        // record names them any more.
        fs::remove(folder / (old_name + ".key"));
        Store().Save(Storage::BlobType::ShaderMeta, MetaName(hash), std::move(meta));
        Store().Save(Storage::BlobType::ShaderBinary,
                     fmt::format("{}_{}", MetaName(ComputeHash), index), std::move(binary));
        Store().Save(Storage::BlobType::PipelineKey, "c_" + MetaName(hash), std::move(key));
    }

    // Declared first so that UseGameSerial runs before the other members are initialised and
    // before any cache is made. The folder below spells out the serial's directory.
    const bool serial = VulkanTest::UseGameSerial();
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "CUSA58213";
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Scheduler scheduler{instance};
    std::unique_ptr<AmdGpu::Liverpool> liverpool = std::make_unique<AmdGpu::Liverpool>();
    GuestShaders shaders;
};

// An empty folder still has to end in a finished preload: complete is true with all counts at
// zero, so a waiting reader would not hang on a first run.
TEST_F(CacheWarmupTest, FirstRunSavesTheProfile) {
    auto cache = Make();
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.total, 0u);
    EXPECT_EQ(progress.loaded, 0u);
    EXPECT_EQ(progress.rejected, 0u);
    EXPECT_TRUE(progress.complete);
    // With the cache switched off, not even the folder may appear, so there is no profile to look
    // at.
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        EXPECT_FALSE(fs::exists(folder));
        return;
    }
    cache.reset();
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
}

// The counter is sampled after Record, whose own compiles would otherwise count. Equality at the
// end covers both the preload and the two lookups.
TEST_F(CacheWarmupTest, RecordedPipelinesComeBackWithoutCompiling) {
    Record();
    const u32 start = g_zov_compiles.load();
    const auto cache = Make();
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.total, 2u);
    EXPECT_EQ(progress.loaded, 2u);
    EXPECT_EQ(progress.rejected, 0u);
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(g_zov_compiles.load(), start);
}

// The folder of a draw with generated stages and a dispatch, read by the
// independent Python reader of the records.
TEST_F(CacheWarmupTest, TheFolderDecodesWithTheIndependentReader) {
    // Replaces the graphics state set by the fixture's constructor; the compute program stays as
    // it was.
    VulkanTest::SetUpBuiltinDraw(liverpool->regs, shaders, Code("builtin_vs"),
                                 Code("pixel_scaled"));
    Record();
    // Standard error is merged into the pipe, so a warning or traceback from Python breaks the
    // exact comparison below and shows up in the failure text.
    const std::string command =
        std::string("python3 ") + RECORDS_PY + " --cache '" + folder.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    // fgets keeps the newline and returns at most 255 characters, so appending the chunks rebuilds
    // longer lines unchanged.
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        output += chunk;
    }
    EXPECT_EQ(pclose(pipe), 0) << output;
    // Three permutations are the vertex, pixel and compute programs; the generated stages add none
    // to the count.
    EXPECT_EQ(output, "1 compute and 1 graphics pipelines, 3 shader permutations\n");
}

// Run by ctest twice on one folder, "record" then "load" in
// ZOV_TEST_CACHE_RUN: the second process preloads what the first recorded
// (the built-in vertex shader's rect list with its generated stages, and a
// dispatch), compiles nothing from construction through both lookups, and
// its draw and dispatch write what the first one's did.
class CacheSecondProcess : public CacheWarmupTest {
protected:
    // The base SetUp deletes the folder, so only the recording run calls it; the loading run needs
    // the files as they were left. An unset and an empty variable both skip the test.
    void SetUp() override {
        VulkanTest::SetUpBuiltinDraw(liverpool->regs, shaders, Code("builtin_vs"),
                                     Code("pixel_scaled"));
        const char* value = std::getenv("ZOV_TEST_CACHE_RUN");
        run = value != nullptr ? value : "";
        if (run.empty()) {
            GTEST_SKIP() << "run as a pair of processes by ctest";
        }
        if (run == "record") {
            CacheWarmupTest::SetUp();
        }
    }
    std::string run;
};

TEST_F(CacheSecondProcess, LoadsWhatTheFirstRecordedWithoutCompiling) {
    std::vector<u32> expected;
    for (u32 lane = 0; lane < VulkanTest::kIndexLanes; ++lane) {
        // Lane 0 expects the constant alone, lane 2 expects 6 more than it.
        expected.push_back(3 * lane + VulkanTest::kIndexConstant);
    }
    // Counter and capture both start before Make, so compiles and messages from the preload itself
    // are included.
    const u32 start = g_zov_compiles.load();
    testing::internal::CaptureStderr();
    auto cache = Make();
    const GraphicsPipeline* graphics = cache->GetGraphicsPipeline({}, nullptr);
    const ComputePipeline* compute = cache->GetComputePipeline();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(graphics, nullptr);
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(VulkanTest::DispatchComputeIndex(scheduler, *compute), expected);
    VulkanTest::Target target;
    VulkanTest::DrawBuiltin(scheduler, *graphics, target);
    EXPECT_EQ(VulkanTest::TexelsOtherThan(target, VulkanTest::BuiltinDrawPixel()), "");
    // The recording run must have compiled something, or it would prove nothing about the folder.
    // Its records are written when the cache is destroyed on return.
    if (run == "record") {
        EXPECT_GT(g_zov_compiles.load(), start);
        return;
    }
    // Any other value of the variable fails here instead of passing for a loading run.
    ASSERT_EQ(run, "load");
    EXPECT_NE(log.find("Preloaded 2 of 2 pipelines (0 rejected)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_EQ(g_zov_compiles.load(), start);
}

// A profile of the wrong size and one of the right size with other contents must both clear the
// folder and write a fresh profile.
TEST_F(CacheWarmupTest, AForeignProfileRebuildsTheCache) {
    struct Case {
        const char* name;
        std::string profile;
        std::vector<std::string> warnings;
    };
    Record();
    std::string bytes;
    {
        std::ifstream file{folder / "profile.bin", std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{file}, {});
    }
    ASSERT_EQ(bytes.size(), sizeof(Shader::Profile));
    std::string flipped = bytes;
    // One flipped bit keeps the size at 64 bytes, so only comparing the contents can reveal it.
    flipped[24] ^= 1; // support_int8
    const Case cases[] = {
        {"63 bytes", bytes.substr(0, 63),
         {"Pipeline cache profile has unexpected size (63 != 64)",
          "Pipeline cache isn't compatible with current system: rebuilding it"}},
        {"one flag", flipped, {"Pipeline cache isn't compatible with current system: rebuilding it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round ends with the key records cleared, so they are recorded again before the
        // profile is replaced.
        Record();
        // The temporary stream closes at the end of the statement, so the new profile is on disk
        // before Make reads it.
        std::ofstream{folder / "profile.bin", std::ios::binary} << c.profile;
        testing::internal::CaptureStderr();
        auto cache = Make();
        const std::string log = testing::internal::GetCapturedStderr();
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(log.find(warning), std::string::npos) << log;
        }
        EXPECT_EQ(PipelineCache::GetPrecacheProgress().loaded, 0u);
        cache.reset();
        EXPECT_EQ(CountFiles(folder, ".key"), 0u);
        EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
    }
}

TEST_F(CacheWarmupTest, ATruncatedRecordDropsTheWholeWarmUp) {
    Record();
    std::string graphics;
    for (const auto& entry : fs::directory_iterator{folder}) {
        if (entry.path().filename().string().starts_with("g_")) {
            graphics = entry.path().stem().string();
            // Twenty bytes keep the 8 header bytes and 12 bytes of the key, so the record starts
            // well and then ends inside the key.
            fs::resize_file(entry.path(), 20);
        }
    }
    ASSERT_FALSE(graphics.empty());
    // A file with a foreign extension shows that starting again removes cache records, not
    // everything in the folder.
    std::ofstream{folder / "notes.txt"} << "not ours";
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping pipeline " + graphics + ": Truncated pipeline cache record"),
              std::string::npos)
        << log;
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.loaded, 0u);
    EXPECT_EQ(progress.total, 2u);
    // The intact compute record is dropped as well, so loaded is 0; whether it also counts as
    // rejected is left open.
    EXPECT_GE(progress.rejected, 1u);
    cache.reset();
    EXPECT_EQ(CountFiles(folder, ".key"), 0u);
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
}

// One changed key byte that names a state without a Vulkan value is damage
// like a truncated record: skipped, and the folder starts again.
TEST_F(CacheWarmupTest, AKeyFieldOutOfRangeIsDamage) {
    constexpr size_t Key = 8; // after the version and kind words
    struct Case {
        const char* field;
        size_t offset;
        u8 mask;
        u8 value;
    };
    // Each value is already shifted into place under its mask: polygon mode 3 is 3 << 5 = 0x60,
    // which fills the mask 0x60 exactly.
    const Case cases[] = {
        {"primitive type 31", Key + offsetof(GraphicsPipelineKey, rasterizer), 0x1F, 31},
        {"polygon mode 3", Key + offsetof(GraphicsPipelineKey, rasterizer), 0x60, 3 << 5},
        {"z format 2", Key + offsetof(GraphicsPipelineKey, depth), 0x03, 2},
        {"logic op 0x12", Key + offsetof(GraphicsPipelineKey, logic_op), 0xFF, 0x12},
        {"3 samples", Key + offsetof(GraphicsPipelineKey, num_samples), 0xFF, 3},
        {"blend factor 11", Key + offsetof(GraphicsPipelineKey, blend_controls), 0x1F, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        fs::remove_all(folder);
        Record();
        std::string graphics;
        for (const auto& entry : fs::directory_iterator{folder}) {
            if (entry.path().filename().string().starts_with("g_")) {
                graphics = entry.path().stem().string();
                std::fstream file{entry.path(), std::ios::in | std::ios::out | std::ios::binary};
                file.seekg(static_cast<std::streamoff>(c.offset));
                const u8 old = static_cast<u8>(file.get());
                // Reading moved the position on by one, and a file stream needs a seek between a
                // read and a write.
                file.seekp(static_cast<std::streamoff>(c.offset));
                // Neighbouring bits in the byte are kept, so just one field is damaged: 0x24 with
                // mask and value 0x60 becomes 0x64.
                file.put(static_cast<char>((old & ~c.mask) | c.value));
            }
        }
        ASSERT_FALSE(graphics.empty());
        testing::internal::CaptureStderr();
        auto cache = Make();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Skipping pipeline " + graphics + ": Pipeline cache key out of range"),
                  std::string::npos)
            << log;
        EXPECT_EQ(PipelineCache::GetPrecacheProgress().loaded, 0u);
        cache.reset();
        EXPECT_EQ(CountFiles(folder, ".key"), 0u);
        EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
    }
}

// A metadata record beside the code of another state of its program, as
// two processes sharing the folder can leave them, is damage: the warm-up
// keeps nothing and the folder starts again.
TEST_F(CacheWarmupTest, MetadataBesideAnotherStatesCodeIsDamage) {
    {
        auto cache = Make();
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        // The thread count is part of the compute state, so the same program gets a second
        // permutation, saved under index 1.
        liverpool->mapped_queues[0].cs_state.num_thread_x.full = 32;
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
    }
    const fs::path first = folder / (MetaName(ComputeHash) + "_0.spv");
    const fs::path second = folder / (MetaName(ComputeHash) + "_1.spv");
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    // Each file is well formed by itself; only checking the metadata of index 0 against the code
    // beside it can find the mix-up. Without overwrite_existing the copy would throw, as the
    // target exists.
    fs::copy_file(second, first, fs::copy_options::overwrite_existing);
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(": Shader metadata names other code"), std::string::npos) << log;
    EXPECT_EQ(PipelineCache::GetPrecacheProgress().loaded, 0u);
    cache.reset();
    EXPECT_EQ(CountFiles(folder, ".key"), 0u);
}

// A profile that cannot be read says nothing about compatibility, so unlike a foreign one it must
// not clear the records. The preload is abandoned but still reported complete, and pipelines can
// be obtained as usual.
TEST_F(CacheWarmupTest, AnUnreadableProfileLeavesTheCacheAlone) {
    Record();
    fs::remove(folder / "profile.bin");
    fs::create_directory(folder / "profile.bin"); // exists, but reads fail
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pipeline cache profile cannot be read"), std::string::npos) << log;
    EXPECT_TRUE(PipelineCache::GetPrecacheProgress().complete);
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    cache.reset();
    // Both original records are still there, the graphics and the compute one.
    EXPECT_EQ(CountFiles(folder, ".key"), 2u);
}

// The metadata's permutation index is at most 4095, even with both hashes
// matching; a refusal is quiet.
TEST_F(CacheWarmupTest, PermutationIndicesStopAt4095) {
    struct Case {
        u64 index;
        u32 loaded;
        u32 rejected;
    };
    // At 4095 both pipelines load; at 4096 the compute record is rejected and the graphics one
    // still loads, so a refusal does not drop the whole warm-up as damage does.
    for (const Case& c : {Case{4095, 2, 0}, Case{4096, 1, 1}}) {
        SCOPED_TRACE(c.index);
        fs::remove_all(folder);
        Record();
        MoveComputePermutation(c.index);
        testing::internal::CaptureStderr();
        auto cache = Make();
        const std::string log = testing::internal::GetCapturedStderr();
        const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
        EXPECT_EQ(progress.loaded, c.loaded);
        EXPECT_EQ(progress.rejected, c.rejected);
        EXPECT_EQ(log.find("Skipping"), std::string::npos) << log;
    }
}

// A program the preload filled only at index 2 holds two empty slots: its
// recorded state finds slot 2, another state compiles permutation 3.
TEST_F(CacheWarmupTest, ANewStateAfterAPreloadedSlotCompilesTheNextIndex) {
    Record();
    MoveComputePermutation(2);
    auto cache = Make();
    ASSERT_EQ(PipelineCache::GetPrecacheProgress().loaded, 2u);
    // The first lookup has to pass over the empty slots 0 and 1 and match slot 2, leaving the
    // counter where it is.
    const u32 start = g_zov_compiles.load();
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(g_zov_compiles.load(), start);
    liverpool->mapped_queues[0].cs_state.num_thread_x.full = 32;
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    EXPECT_GT(g_zov_compiles.load(), start);
    cache.reset();
    // The next index is 3, one past the filled slot, not the free 0 or 1. Metadata and key are
    // named by the combined hash, the binary by the program hash and _3.
    const u64 third = Common::HashCombine(ComputeHash, 3);
    EXPECT_TRUE(fs::exists(folder / (MetaName(third) + ".meta")));
    EXPECT_TRUE(fs::exists(folder / (MetaName(ComputeHash) + "_3.spv")));
    EXPECT_TRUE(fs::exists(folder / ("c_" + MetaName(third) + ".key")));
}

// A compute record naming the vertex shader's permutation is refused
// without damage: the other pipelines stay.
TEST_F(CacheWarmupTest, AComputeRecordOfAVertexShaderIsRefused) {
    Record();
    {
        OpenStore open;
        std::vector<u8> graphics;
        Store().Load(Storage::BlobType::PipelineKey, KeyRecordName("g_"), graphics);
        ASSERT_GE(graphics.size(), 8 + sizeof(GraphicsPipelineKey));
        GraphicsPipelineKey key;
        std::memcpy(&key, graphics.data() + 8, sizeof(key));
        // Taken from the recorded key, so the hash names a permutation that really exists in the
        // folder; the stage is the only thing wrong with the new record.
        const u64 vertex = key.stage_hashes[static_cast<size_t>(Shader::SwStage::Vertex)];
        ASSERT_NE(vertex, 0u);
        Serialization::Archive ar;
        Serialization::Writer writer{ar};
        // The order gives the 16-byte layout of a compute record: version, kind 1, hash. The saved
        // name carries the same hash.
        writer.Write(Serialization::PipelineKeyVersion);
        writer.Write(u32{1});
        writer.Write(vertex);
        Store().Save(Storage::BlobType::PipelineKey, "c_" + MetaName(vertex), ar.TakeOff());
    }
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.total, 3u);
    EXPECT_EQ(progress.loaded, 2u);
    EXPECT_EQ(progress.rejected, 1u);
    EXPECT_EQ(log.find("Skipping"), std::string::npos) << log;
}

// Two graphics records with one vertex shader permutation: its module is
// created once.
TEST_F(CacheWarmupTest, TwoPipelinesShareTheirVertexModule) {
    {
        auto cache = Make();
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        // Another key with the same stages.
        liverpool->regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleStrip);
        // Called because the registers change under a live cache; the constructor's writes happen
        // before any cache exists.
        liverpool->NoteDirectRegisterWrite();
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    }
    // Static because a lambda converts to a plain function pointer only if it captures nothing.
    // The count is reset below since statics outlive the test.
    static u32 modules = 0;
    static PFN_vkCreateShaderModule real = nullptr;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The real entry must be kept before the hook replaces it, or the hook would call itself.
    real = dispatcher.vkCreateShaderModule;
    modules = 0;
    const VulkanTest::ScopedEntry<PFN_vkCreateShaderModule> counting{
        dispatcher.vkCreateShaderModule,
        [](VkDevice device, const VkShaderModuleCreateInfo* info,
           const VkAllocationCallbacks* allocator, VkShaderModule* module) {
            ++modules;
            return real(device, info, allocator, module);
        }};
    // The hook goes in after recording, so only the preload's modules are counted: two records
    // with two stages each would give 4 without sharing.
    auto cache = Make();
    EXPECT_EQ(PipelineCache::GetPrecacheProgress().loaded, 2u);
    EXPECT_EQ(modules, 2u); // one vertex, one pixel
}

TEST_F(CacheWarmupTest, TheShutdownSaveRunsOverLiveCachesInOrder) {
    static std::vector<VkPipelineCache> saved;
    static PFN_vkGetPipelineCacheData real = nullptr;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    real = dispatcher.vkGetPipelineCacheData;
    const auto recording = [](VkDevice device, VkPipelineCache handle, size_t* size,
                              void* data) -> VkResult {
        // Vulkan cache data is fetched in two calls, first with null data for the size. Noting
        // just that call lists each save once.
        if (data == nullptr) {
            saved.push_back(handle);
        }
        return real(device, handle, size, data);
    };
    dispatcher.vkGetPipelineCacheData = recording;
    auto first = Make();
    auto second = Make();
    // Drops whatever was noted while the caches were built, leaving the shutdown save alone in the
    // list.
    saved.clear();
    PipelineCache::SaveAllForShutdown();
    ASSERT_EQ(saved.size(), 2u);
    // Saves are expected in construction order, so entry 1 belongs to the second cache. In reverse
    // order this would be the first cache's handle and the last comparison would fail.
    const VkPipelineCache second_handle = saved[1];
    // A destroyed cache must leave the set that is saved at shutdown, or its dead handle would be
    // passed to Vulkan.
    first.reset();
    saved.clear();
    PipelineCache::SaveAllForShutdown();
    EXPECT_EQ(saved, std::vector<VkPipelineCache>{second_handle});
    second.reset();
    // The real entry goes back after both caches are destroyed, so their destructors still run
    // through the hook.
    dispatcher.vkGetPipelineCacheData = real;
}

} // namespace
} // namespace Vulkan
