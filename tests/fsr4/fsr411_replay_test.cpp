// The replayer on lavapipe with validation and synchronization validation,
// over toy pass files: each toy pass logs its index in the scratch buffer and
// the post pass echoes that log and the constants it reads into the output.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsr3_device.h"
#include "fsr411.h"
#include "fsr411_rules.h"
#include "test_image.h"

namespace {

namespace fs = std::filesystem;
using Fsr3Test::TestImage;

// Runs Fsr411::Upscaler over a temporary folder of toy passes and checks the numbers the shaders
// leave in the output image. The fixture builds the folder and the images, MakeUpscaler() points
// an upscaler at them, MakeFrame() describes a 32x8 to 64x16 frame, and Run() records it and
// fetches the pixels that At() reads. Those pixels stay from the last successful frame, so At()
// means something only after Run() has returned true. Tests then change the frame or the files
// between runs to force rebuilds and failures.
constexpr uint32_t kOw = 64, kOh = 16, kRw = 32, kRh = 8;
// Half floats hold integers up to 2048 and the small binary fractions used here exactly, so the
// echoed values can be compared with EXPECT_EQ.
constexpr VkFormat kFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

void CopyFile(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

class Fsr411Replay : public testing::Test {
protected:
    Fsr411Replay() {
        // The process id separates test processes running at once, the counter the fixtures within
        // one process.
        static std::atomic<int> counter;
        dir = fs::temp_directory_path() /
              ("fsr411_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        // Both 1080 sets get the same files, so a switch between them shows in Describe() and in
        // the reset state, not in the passes' results.
        for (const char* set : {"t1080_m0", "t1080_m1"}) {
            fs::create_directories(dir / set);
            for (const char* pass : Fsr411::kPasses) {
                CopyFile(fs::path(TOY411_DIR) / (std::string(pass) + ".spv"),
                         dir / set / (std::string(pass) + ".spv"));
            }
            std::vector<uint8_t> init(Fsr411::kInitializerSize);
            for (size_t i = 0; i < init.size() / 4; ++i) {
                // A different value in each word shows which index a pass read: word 1 holds 10,
                // word 26 holds 85.
                const uint32_t word = static_cast<uint32_t>(i * 3 + 7);
                std::memcpy(init.data() + i * 4, &word, 4);
            }
            WriteBytes(dir / set / "initializer.bin", init);
        }
        for (const TestImage* image : {&color, &depth, &motion, &output}) {
            views.push_back(image->CreateView());
        }
        Fsr3Test::Submit([&](VkCommandBuffer cmd) {
            depth.Upload(cmd, std::vector<float>(kRw * kRh * 4, 0.375f));
            motion.Upload(cmd, std::vector<float>(kRw * kRh * 4, 0.0f));
        });
    }

    // The upscaler is a local of the test body, so it is gone before the views are destroyed here;
    // the images, being members, go after this body. The message check comes last to cover the
    // upscaler's and the views' destruction too.
    ~Fsr411Replay() override {
        for (VkImageView view : views) {
            vkDestroyImageView(Fsr3Test::Device().device, view, nullptr);
        }
        fs::remove_all(dir);
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }

    std::unique_ptr<Fsr411::Upscaler> MakeUpscaler() {
        const auto& device = Fsr3Test::Device();
        // With no optional features the INT8 variant is chosen, whose files lie directly in the
        // set folders.
        return std::make_unique<Fsr411::Upscaler>(device.physical, device.device, dir.string(),
                                                  Fsr411::Features{});
    }

    // cmdbuf is left for Run() to fill in. Jitter x and motion scale y keep their defaults; the
    // values that are set come back in row 1 of the output.
    Fsr411::Frame MakeFrame() const {
        Fsr411::Frame frame;
        frame.color = {color.Handle(), views[0], kRw, kRh};
        frame.depth = {depth.Handle(), views[1], kRw, kRh};
        frame.motion = {motion.Handle(), views[2], kRw, kRh};
        frame.output = {output.Handle(), views[3], kOw, kOh};
        frame.render_width = kRw;
        frame.render_height = kRh;
        frame.jitter[1] = -0.25f;
        frame.motion_scale[0] = 16.0f;
        frame.pre_exposure = 1.5f;
        frame.reset = true;
        return frame;
    }

    // Records one frame in its own submission; on success reads the output.
    bool Run(Fsr411::Upscaler& upscaler, Fsr411::Frame frame) {
        bool recorded = false;
        Fsr3Test::Submit([&](VkCommandBuffer cmd) {
            // The frame was passed by value, so the caller's copy never holds a command buffer
            // from an earlier submission.
            frame.cmdbuf = cmd;
            recorded = upscaler.Record(frame);
            if (recorded) {
                output.Download(cmd);
            }
        });
        if (recorded) {
            pixels = output.Read();
        }
        return recorded;
    }

    float At(uint32_t x, uint32_t y) const {
        // Red channel only, four floats to a pixel: At(1, 1) is pixels[(64 + 1) * 4], that is
        // pixels[260].
        return pixels[(y * kOw + x) * 4];
    }

    fs::path Path(const char* set, const std::string& file) const {
        return dir / set / file;
    }

    fs::path dir;
    TestImage color{kFormat, kRw, kRh, kUsage};
    TestImage depth{kFormat, kRw, kRh, kUsage};
    TestImage motion{kFormat, kRw, kRh, kUsage};
    TestImage output{kFormat, kOw, kOh, kUsage};
    std::vector<VkImageView> views;
    std::vector<float> pixels;
};

TEST_F(Fsr411Replay, RunsTheNetworkPassesInOrderAndBindsByName) {
    auto upscaler = MakeUpscaler();
    const Fsr411::Frame frame = MakeFrame();
    EXPECT_TRUE(upscaler->NeedsBuild(frame));
    ASSERT_TRUE(Run(*upscaler, frame)) << upscaler->Error();
    EXPECT_EQ(upscaler->Error(), "");
    EXPECT_EQ(upscaler->Describe(), "INT8 t1080_m0 output 64x16");
    EXPECT_FALSE(upscaler->NeedsBuild(frame));
    // Without sharpening and auto exposure: "prepass" to "postpass", in order.
    EXPECT_EQ(At(0, 0), 27.0f);
    // Pixel 0 holds the length of the log and the entries follow it. Indices are those of kPasses,
    // where "spd" is 0, so a run without it logs 1 to 27.
    for (uint32_t n = 0; n < 27; ++n) {
        EXPECT_EQ(At(1 + n, 0), static_cast<float>(n + 1)) << n;
    }
    // Every network pass read its initializer word (index * 3 + 7).
    for (uint32_t pass = 1; pass <= 26; ++pass) {
        // The words read by passes 1 to 26 are echoed at x = 32 to 57, clear of the log, which
        // takes up x = 0 to 28 at most here.
        EXPECT_EQ(At(32 + pass - 1, 0), static_cast<float>(pass * 3 + 7)) << pass;
    }
    // Constants: sizes, reset, pre-exposure (none before), the motion scale
    // over the render width, jitter, tensor sizes, depth through "r_depth_1",
    // and the identity exposure.
    const float echoed[] = {64, 16, 32, 8, 1, 1.5f, 0, 0, 0.5f, -0.25f, 32, 2, 0.375f, 1.0f};
    for (uint32_t i = 0; i < std::size(echoed); ++i) {
        EXPECT_EQ(At(i, 1), echoed[i]) << i;
    }

    // The next frame keeps the set: the log goes on, the previous exposure is kept.
    ASSERT_TRUE(Run(*upscaler, frame));
    // 27 + 27: the scratch buffer is not cleared between frames of one set, even though this frame
    // asks for a reset.
    EXPECT_EQ(At(0, 0), 54.0f);
    EXPECT_EQ(At(6, 1), 1.5f);
}

TEST_F(Fsr411Replay, SharpeningAndAutoExposureAddTheirPasses) {
    auto upscaler = MakeUpscaler();
    Fsr411::Frame frame = MakeFrame();
    frame.sharpen = true;
    frame.sharpness = 0.5f;
    frame.auto_exposure = true;
    frame.pre_exposure = 2.0f;
    ASSERT_TRUE(Run(*upscaler, frame)) << upscaler->Error();
    // "spd" first; the post pass logged before "rcas" ran.
    EXPECT_EQ(At(0, 0), 28.0f);
    for (uint32_t n = 0; n < 28; ++n) {
        // Entries now start at 0 because "spd" ran. "rcas", index 28, is not among them, as the
        // log was copied out before it.
        EXPECT_EQ(At(1 + n, 0), static_cast<float>(n)) << n;
    }
    // The longer side counts: 32 halves five times to reach 1.
    EXPECT_EQ(At(60, 0), 5.0f); // SPD mips of 32 x 8
    EXPECT_EQ(At(61, 0), 1.0f); // one 64 x 64 group
    EXPECT_EQ(At(62, 0), 0.0f); // its images start cleared
    EXPECT_EQ(At(5, 1), 2.0f);
    EXPECT_EQ(At(7, 1), 1.0f);  // sharpening on
    EXPECT_EQ(At(13, 1), 2.0f); // the exposure SPD wrote (its pre-exposure)
    // RCAS copied the network's output and echoes A and its half twice.
    EXPECT_EQ(At(0, 2), 0.5f);
    // 0x3800 is 0.5 as a half float. As a number it is 14336, or 7 * 2048, which the half-float
    // output stores exactly.
    EXPECT_EQ(At(1, 2), static_cast<float>(0x3800));
    EXPECT_EQ(At(2, 2), static_cast<float>(0x3800));
}

TEST_F(Fsr411Replay, UltraPerformanceRebuildsAndClearsTheScratch) {
    auto upscaler = MakeUpscaler();
    Fsr411::Frame frame = MakeFrame();
    // Leaves 27 log entries and a previous pre-exposure of 1.5 behind, so that the checks in the
    // loop can tell a cleared state from a kept one.
    ASSERT_TRUE(Run(*upscaler, frame));
    frame.pre_exposure = -1.0f; // counts as 1.0
    // The first frame used t1080_m0, so going to ultra and back changes the set both times.
    for (bool ultra : {true, false}) {
        frame.ultra_performance = ultra;
        EXPECT_TRUE(upscaler->NeedsBuild(frame));
        ASSERT_TRUE(Run(*upscaler, frame)) << upscaler->Error();
        EXPECT_EQ(upscaler->Describe(),
                  std::string("INT8 t1080_m") + (ultra ? "1" : "0") + " output 64x16");
        // 27 and not 54: the rebuild started with an empty log.
        EXPECT_EQ(At(0, 0), 27.0f);
        EXPECT_EQ(At(5, 1), 1.0f);
        // The previous pre-exposure is forgotten with the old set; a kept one would read 1.5 in
        // the first round and 1 in the second.
        EXPECT_EQ(At(6, 1), 0.0f);
    }
}

TEST_F(Fsr411Replay, SizeFailureKeepsTheBuiltSet) {
    auto upscaler = MakeUpscaler();
    Fsr411::Frame frame = MakeFrame();
    ASSERT_TRUE(Run(*upscaler, frame));
    Fsr411::Frame wide = frame;
    // One pixel over the 3840 limit. Only the stated width changes; the image behind it is the
    // same.
    wide.output.width = 3841;
    // A size that will be refused does not ask for a build, so the refusal cannot cost the set
    // already built.
    EXPECT_FALSE(upscaler->NeedsBuild(wide));
    EXPECT_FALSE(Run(*upscaler, wide));
    EXPECT_EQ(upscaler->Error(), "unsupported size 32x8 -> 3841x16");
    EXPECT_FALSE(upscaler->NeedsBuild(frame));
    EXPECT_TRUE(Run(*upscaler, frame));
    // A successful frame clears the error text of the failed one.
    EXPECT_EQ(upscaler->Error(), "");
}

TEST_F(Fsr411Replay, BadPassFilesFailTheBuildUntilMended) {
    const std::string set = (dir / "t1080_m0").string() + "/";
    const auto toy = [](const char* name) { return fs::path(TOY411_DIR) / name; };
    std::vector<uint8_t> zero_count(32, 0);
    {
        std::ifstream file(toy("pass3.spv"), std::ios::binary);
        zero_count.assign(std::istreambuf_iterator<char>(file), {});
        // Four bytes keep the size a multiple of four and the magic is untouched, so the file
        // passes the SPIR-V check and fails only when its instructions are read.
        zero_count.insert(zero_count.end(), 4, 0); // an instruction of word count zero
    }
    struct Row {
        const char* what;
        std::function<void()> spoil;
        std::string error;
        bool built = false; // the set was built: the failure repeats every frame
    };
    // Each row spoils one file of t1080_m0 and gives the exact error. The unknown resource comes
    // last because its row leaves the loop body before the files are mended; a row after it would
    // still find the wrong pass5.spv.
    const Row rows[] = {
        {"missing pass", [&] { fs::remove(set + "pass7_post.spv"); },
         "missing " + set + "pass7_post.spv (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)"},
        {"18 bytes", [&] { WriteBytes(set + "pass2.spv", std::vector<uint8_t>(18, 3)); },
         set + "pass2.spv: not SPIR-V"},
        {"word count zero", [&] { WriteBytes(set + "pass3.spv", zero_count); },
         set + "pass3.spv: malformed SPIR-V"},
        {"short initializer",
         [&] { fs::resize_file(set + "initializer.bin", Fsr411::kInitializerSize - 1); },
         "missing or wrong " + set + "initializer.bin"},
        {"unknown resource", [&] { CopyFile(toy("unknown.spv"), set + "pass5.spv"); },
         "pass5: unknown resource r_mystery", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto upscaler = MakeUpscaler();
        // The files are spoiled after the upscaler is made: they are read when a frame is
        // recorded, not in the constructor.
        row.spoil();
        EXPECT_FALSE(Run(*upscaler, MakeFrame()));
        EXPECT_EQ(upscaler->Error(), row.error);
        // The second try, with the file still bad, must fail as well and not run on a half-built
        // set.
        EXPECT_FALSE(Run(*upscaler, MakeFrame()));
        if (row.built) {
            EXPECT_EQ(upscaler->Error(), row.error);
            continue;
        }
        // A failed build is tried again from scratch; with the files mended it runs.
        for (const char* pass : Fsr411::kPasses) {
            CopyFile(toy((std::string(pass) + ".spv").c_str()), set + pass + ".spv");
        }
        // The other set's initializer was never touched and has the same contents.
        CopyFile(dir / "t1080_m1" / "initializer.bin", set + "initializer.bin");
        EXPECT_TRUE(Run(*upscaler, MakeFrame())) << upscaler->Error();
        EXPECT_EQ(At(0, 0), 27.0f);
    }
}

} // namespace
