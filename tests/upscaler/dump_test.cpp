// Raw image dumps: the trigger files and their bursts, the files read back by
// ffmpeg and Python's struct as the images hold them, files that cannot be
// written, and the presentation and final dumps.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu_submit.h"
#include "upscaler_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"

namespace {

namespace fs = std::filesystem;
using Vulkan::DumpImage;

// The dump folder of this process, fixed at its first dump: a fresh one,
// removed at exit.
const std::string& DumpDir() {
    struct Folder {
        Folder() : path{(fs::temp_directory_path() / "zov_dump_XXXXXX").string()} {
            EXPECT_NE(::mkdtemp(path.data()), nullptr);
            ::setenv("ZOV_DUMP_DIR", path.c_str(), 1);
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        std::string path;
    };
    static const Folder folder;
    return folder.path;
}

void Touch(const std::string& path) {
    std::ofstream{path} << "dump";
}

std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

std::string Output(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        out.append(chunk, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

template <typename T>
void Append(std::vector<u8>& bytes, T value) {
    const auto* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// The trigger logic on a fresh state, with a trigger path of its own.
class DumpTrigger : public testing::Test {
protected:
    void SetUp() override {
        path = (fs::temp_directory_path() / ("zov_trigger_" + std::to_string(::getpid())))
                   .string();
        ::unsetenv("ZOV_DUMP_FRAMES");
    }
    void TearDown() override {
        ::unlink(path.c_str());
        ::unsetenv("ZOV_DUMP_FRAMES");
    }
    // The numbers `calls` calls return.
    std::vector<int> Calls(Vulkan::FrameDumpTrigger& trigger, int calls) {
        std::vector<int> numbers;
        for (int i = 0; i < calls; ++i) {
            numbers.push_back(trigger.Next());
        }
        return numbers;
    }
    std::string path;
};

TEST_F(DumpTrigger, BurstsStartAtEveryThirtiethPollThatDeletesTheFile) {
    Vulkan::FrameDumpTrigger trigger{path.c_str()};
    Touch(path);
    // Present from the start: looked for at the 30th call only.
    EXPECT_EQ(Calls(trigger, 29), std::vector<int>(29, -1));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(trigger.Next(), 0);
    EXPECT_FALSE(fs::exists(path));
    // Created during the burst: not looked at before it ends, then at the
    // next multiple of 30 polls (30 before the burst, 31 at its end).
    Touch(path);
    EXPECT_EQ(Calls(trigger, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, -1}));
    EXPECT_TRUE(fs::exists(path));
    ::setenv("ZOV_DUMP_FRAMES", "2", 1);
    EXPECT_EQ(Calls(trigger, 28), std::vector<int>(28, -1));
    EXPECT_EQ(Calls(trigger, 3), (std::vector<int>{0, 1, -1}));
    EXPECT_FALSE(fs::exists(path));
    // The length is read at each trigger; below 2, or no number, gives 1.
    for (const char* frames : {"0", "-4", "1", "many"}) {
        SCOPED_TRACE(frames);
        ::setenv("ZOV_DUMP_FRAMES", frames, 1);
        Touch(path);
        EXPECT_EQ(Calls(trigger, 28), std::vector<int>(28, -1));
        EXPECT_EQ(Calls(trigger, 2), (std::vector<int>{0, -1}));
    }
    // A path that names no file never starts one; no path never polls.
    EXPECT_EQ(Calls(trigger, 90), std::vector<int>(90, -1));
    Vulkan::FrameDumpTrigger off;
    Touch(path);
    EXPECT_EQ(Calls(off, 60), std::vector<int>(60, -1));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(DumpTrigger, PresentationBurstsCountFramesAfterTheFileIsTaken) {
    const Vulkan::PresentDumpTrigger trigger{path.c_str(), 3};
    int remaining = 0;
    EXPECT_FALSE(trigger.Due(remaining));
    Touch(path);
    // A file created during the burst waits for its end.
    EXPECT_TRUE(trigger.Due(remaining));
    Touch(path);
    EXPECT_TRUE(trigger.Due(remaining));
    EXPECT_TRUE(trigger.Due(remaining));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(trigger.Due(remaining));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(trigger.Due(remaining));
    EXPECT_TRUE(trigger.Due(remaining));
    EXPECT_FALSE(trigger.Due(remaining));
}

TEST(DumpSettings, LengthsFoldersAndFormatTexts) {
    EXPECT_EQ(Vulkan::DumpBurstLength(nullptr, 8), 8);
    EXPECT_EQ(Vulkan::DumpBurstLength(nullptr, 1), 1);
    EXPECT_EQ(Vulkan::DumpBurstLength("3", 1), 3);
    EXPECT_EQ(Vulkan::DumpBurstLength("99999999999", 8), 1);
    EXPECT_EQ(Vulkan::DumpFolder(nullptr), "out/dump");
    EXPECT_EQ(Vulkan::DumpFolder(""), "out/dump");
    EXPECT_EQ(Vulkan::DumpFolder("shots"), "shots");
    EXPECT_STREQ(Vulkan::DumpFormatText(vk::Format::eB8G8R8A8Unorm), "bgra");
    EXPECT_STREQ(Vulkan::DumpFormatText(vk::Format::eB8G8R8A8Srgb), "bgra");
    EXPECT_STREQ(Vulkan::DumpFormatText(vk::Format::eR8G8B8A8Srgb), "rgba");
    EXPECT_STREQ(Vulkan::DumpFormatText(vk::Format::eA2B10G10R10UnormPack32), "rgba");
}

// Images uploaded from known bytes, dumped, and read back.
class DumpFiles : public UpscalerTest::Fixture {
protected:
    struct Source {
        VideoCore::UniqueImage image;
        std::vector<u8> bytes;
    };

    // An image of `format` holding `bytes` in its `aspect`, in GENERAL.
    Source Upload(vk::Format format, u32 width, u32 height, std::vector<u8> bytes,
                  vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor) {
        const vk::ImageAspectFlags all = aspect == vk::ImageAspectFlagBits::eDepth
                                             ? vk::ImageAspectFlagBits::eDepth |
                                                   vk::ImageAspectFlagBits::eStencil
                                             : vk::ImageAspectFlags{aspect};
        Source source{Vulkan::UpscalerImages::Make(parts.instance, format, width, height,
                                                   vk::ImageUsageFlagBits::eTransferSrc |
                                                       vk::ImageUsageFlagBits::eTransferDst),
                      std::move(bytes)};
        const VideoCore::Buffer upload{parts.instance, 0, source.bytes.size(),
                                       VideoCore::MemoryType::HostUncached};
        std::memcpy(upload.mapped_data.data(), source.bytes.data(), source.bytes.size());
        upload.Flush(0, source.bytes.size());
        const auto barrier = [&](vk::CommandBuffer cmd, vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier2 image_barrier{
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                from, to, 0, 0, *source.image, {all, 0, 1, 0, 1}};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, image_barrier});
        };
        VulkanTest::RecordAndSubmit(parts.scheduler, [&](vk::CommandBuffer cmd) {
            barrier(cmd, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
            cmd.copyBufferToImage(upload.Handle(), *source.image,
                                  vk::ImageLayout::eTransferDstOptimal,
                                  vk::BufferImageCopy{0, 0, 0, {aspect, 0, 0, 1}, {},
                                                      {width, height, 1}});
            barrier(cmd, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        });
        return source;
    }

    // Submits what was recorded and waits until the files of every dump so
    // far are written; returns what was printed meanwhile.
    std::string Written() {
        testing::internal::CaptureStdout();
        // Queued behind the writes, for the work that Finish submits.
        std::promise<void> done;
        parts.scheduler.DeferPriorityOperation([&done] { done.set_value(); });
        parts.scheduler.Finish();
        done.get_future().wait();
        return testing::internal::GetCapturedStdout();
    }

    // DumpImages into the scheduler's command buffer; what it printed.
    std::string Dump(int frame, std::initializer_list<DumpImage> images) {
        testing::internal::CaptureStdout();
        Vulkan::DumpImages(parts.instance, parts.scheduler, parts.scheduler.CommandBuffer(),
                           frame, images);
        return testing::internal::GetCapturedStdout();
    }

    // The presentation and final dumps of the test below, in the process
    // that runs it; true when the files and answers are right.
    bool PresentationAndFinalDumps() {
        const std::string present = dir + "/present.trigger";
        const std::string final_trigger = dir + "/final.trigger";
        Build();
        const Source shown = Upload(vk::Format::eB8G8R8A8Unorm, 8, 4,
                                    std::vector<u8>(8 * 4 * 4, 1));
        const Source guest = Upload(vk::Format::eR8G8B8A8Srgb, 6, 2,
                                    std::vector<u8>(6 * 2 * 4, 2));
        const Vulkan::DisplayUpscaler::Display display{*shown.image,
                                                       vk::Format::eB8G8R8A8Unorm, 8, 4};
        std::string due;
        const auto guest_frame = [&] {
            const bool dumped = upscaler->PresentDumpDue();
            due += dumped ? '1' : '0';
            if (dumped) {
                upscaler->DumpPresented(*guest.image, 6, 2, vk::Format::eR8G8B8A8Srgb);
            }
        };
        testing::internal::CaptureStdout();
        guest_frame();
        Touch(present);
        // The host image finds the file: three frames, the guest path none.
        for (int i = 0; i < 4; ++i) {
            upscaler->DumpDisplay(display);
            guest_frame();
        }
        // The guest path finds it: three frames, numbered on after a
        // second burst of its own.
        for (int burst = 0; burst < 2; ++burst) {
            Touch(present);
            for (int i = 0; i < 4; ++i) {
                guest_frame();
                upscaler->DumpDisplay(display);
            }
        }
        // One final frame per trigger.
        const vk::CommandBuffer cmdbuf = parts.scheduler.CommandBuffer();
        for (int i = 0; i < 4; ++i) {
            if (i % 2 == 0) {
                Touch(final_trigger);
            }
            Vulkan::DumpFinalFrameIfDue(parts.instance, parts.scheduler, cmdbuf,
                                        *guest.image, 6, 2, vk::Format::eB8G8R8A8Srgb);
            Vulkan::DumpFinalFrameIfDue(parts.instance, parts.scheduler, cmdbuf,
                                        *guest.image, 6, 2, vk::Format::eB8G8R8A8Srgb);
        }
        testing::internal::GetCapturedStdout();
        Written();
        const std::set<std::string> expected{
            "f000_present_8x4_bgra.raw", "f001_present_8x4_bgra.raw",
            "f002_present_8x4_bgra.raw", "f000_present_6x2_rgba.raw",
            "f001_present_6x2_rgba.raw", "f002_present_6x2_rgba.raw",
            "f003_present_6x2_rgba.raw", "f004_present_6x2_rgba.raw",
            "f005_present_6x2_rgba.raw", "f000_final_6x2_bgra.raw",
            "f001_final_6x2_bgra.raw"};
        std::set<std::string> dumped = FilesIn(dir);
        std::string listed = due + ":";
        for (const std::string& name : dumped) {
            listed += " " + name;
        }
        std::fprintf(stderr, "%s\n", listed.c_str());
        upscaler.reset();
        parts.scheduler.Finish();
        fs::remove_all(dir);
        std::fflush(stderr);
        return dumped == expected && due == "0000011101110" &&
               UpscalerTest::ValidationMessages().empty();
    }

    std::string File(const std::string& name) const {
        return dir + "/" + name;
    }

    const std::string dir = DumpDir();
};

TEST_F(DumpFiles, FilesHoldTheImagesAsFfmpegAndStructReadThem) {
    // 7x5 texels, distinct per texel and channel.
    constexpr u32 W = 7;
    constexpr u32 H = 5;
    std::vector<u8> rgba8;
    std::vector<u8> rgba16f;
    std::vector<u8> rg16f;
    std::vector<u8> depth;
    std::vector<float> halves;
    std::vector<float> depths;
    for (u32 t = 0; t < W * H; ++t) {
        for (u32 c = 0; c < 4; ++c) {
            rgba8.push_back(static_cast<u8>(t * 7 + c * 50));
            const float half = static_cast<float>(t) * 0.25f - static_cast<float>(c) * 3.5f;
            halves.push_back(half);
            Append(rgba16f, static_cast<_Float16>(half));
            if (c < 2) {
                Append(rg16f, static_cast<_Float16>(half));
            }
        }
        depths.push_back(static_cast<float>(t) / 64.0f);
        Append(depth, depths.back());
    }
    const Source color = Upload(vk::Format::eR8G8B8A8Unorm, W, H, rgba8);
    const Source bgra = Upload(vk::Format::eB8G8R8A8Unorm, W, H, rgba8);
    const Source hdr = Upload(vk::Format::eR16G16B16A16Sfloat, W, H, rgba16f);
    const Source motion = Upload(vk::Format::eR16G16Sfloat, W, H, rg16f);
    const Source depth_image = Upload(vk::Format::eD32SfloatS8Uint, W, H, depth,
                                      vk::ImageAspectFlagBits::eDepth);
    EXPECT_EQ(Dump(4, {{*color.image, W, H, 4, "input", "rgba"},
                       {*bgra.image, W, H, 4, "present", "bgra"},
                       {*hdr.image, W, H, 8, "output", "rgba16f"},
                       {*motion.image, W, H, 4, "motion", "rg16f"},
                       {*depth_image.image, W, H, 4, "depth", "f32",
                        vk::ImageAspectFlagBits::eDepth}}),
              "Dump: frame 4 -> " + dir + "\n");
    EXPECT_EQ(Written(), "");

    const auto ffmpeg = [&](const std::string& name, const char* in, const char* out) {
        return Output("ffmpeg -v error -f rawvideo -pix_fmt " + std::string{in} + " -s 7x5 -i " +
                   File(name) + " -f rawvideo -pix_fmt " + out + " -");
    };
    const std::string rgba_text{rgba8.begin(), rgba8.end()};
    EXPECT_EQ(ffmpeg("f004_input_7x5_rgba.raw", "rgba", "rgba"), rgba_text);
    // The BGRA image's bytes are B, G, R, A: ffmpeg swaps them back.
    std::string swapped = rgba_text;
    for (std::size_t i = 0; i < swapped.size(); i += 4) {
        std::swap(swapped[i], swapped[i + 2]);
    }
    EXPECT_EQ(ffmpeg("f004_present_7x5_bgra.raw", "bgra", "rgba"), swapped);
    const std::string depth_text = ffmpeg("f004_depth_7x5_f32.raw", "grayf32le", "grayf32le");
    ASSERT_EQ(depth_text.size(), depths.size() * 4);
    for (std::size_t i = 0; i < depths.size(); ++i) {
        float value;
        std::memcpy(&value, depth_text.data() + i * 4, 4);
        EXPECT_EQ(value, depths[i]) << i;
    }

    const auto unpack = [&](const std::string& name) {
        std::vector<float> values;
        std::istringstream text{Output(std::string{ZOV_PYTHON} +
                                    " -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                                    "print(*struct.unpack('<%de' % (len(d)//2), d))\" " +
                                    File(name))};
        for (float v; text >> v;) {
            values.push_back(v);
        }
        return values;
    };
    EXPECT_EQ(unpack("f004_output_7x5_rgba16f.raw"), halves);
    std::vector<float> rg;
    for (std::size_t i = 0; i < halves.size(); i += 4) {
        rg.insert(rg.end(), {halves[i], halves[i + 1]});
    }
    EXPECT_EQ(unpack("f004_motion_7x5_rg16f.raw"), rg);
    // No header, no padding.
    EXPECT_EQ(ReadFile(File("f004_input_7x5_rgba.raw")), rgba8);
    EXPECT_EQ(fs::file_size(File("f004_depth_7x5_f32.raw")), W * H * 4);
}

TEST_F(DumpFiles, ABurstWritesFramesZeroToSeven) {
    const std::string trigger = dir + "/burst.trigger";
    ::unsetenv("ZOV_DUMP_FRAMES");
    Touch(trigger);
    Vulkan::FrameDumpTrigger frames{trigger.c_str()};
    const Source image = Upload(vk::Format::eR8G8B8A8Unorm, 2, 2, std::vector<u8>(16, 9));
    for (int run = 0; run < 60; ++run) {
        if (const int n = frames.Next(); n >= 0) {
            Dump(n, {{*image.image, 2, 2, 4, "burst", "rgba"}});
        }
    }
    Written();
    std::set<std::string> burst;
    for (const std::string& name : FilesIn(dir)) {
        if (name.find("_burst_") != std::string::npos) {
            burst.insert(name);
            fs::remove(File(name));
        }
    }
    EXPECT_EQ(burst, (std::set<std::string>{
                         "f000_burst_2x2_rgba.raw", "f001_burst_2x2_rgba.raw",
                         "f002_burst_2x2_rgba.raw", "f003_burst_2x2_rgba.raw",
                         "f004_burst_2x2_rgba.raw", "f005_burst_2x2_rgba.raw",
                         "f006_burst_2x2_rgba.raw", "f007_burst_2x2_rgba.raw"}));
}

// A file that cannot be created is reported; a name too long to be written
// whole is refused, never cut; the other images are still dumped.
TEST_F(DumpFiles, FilesThatCannotBeWrittenAreReported) {
    const Source image = Upload(vk::Format::eR8G8B8A8Unorm, 2, 2, std::vector<u8>(16, 3));
    const std::string long_name(500, 'n');
    const std::string refused = dir + "/f001_" + long_name + "_2x2_rgba.raw";
    ASSERT_GT(refused.size(), 511u);
    EXPECT_EQ(Dump(1, {{*image.image, 2, 2, 4, long_name.c_str(), "rgba"},
                       {*image.image, 2, 2, 4, "kept", "rgba"}}),
              "Dump: cannot write " + refused + "\nDump: frame 1 -> " + dir + "\n");
    EXPECT_EQ(Written(), "");
    EXPECT_TRUE(fs::exists(File("f001_kept_2x2_rgba.raw")));
    fs::remove(File("f001_kept_2x2_rgba.raw"));
    for (const std::string& name : FilesIn(dir)) {
        EXPECT_EQ(name.find("nnnn"), std::string::npos) << name;
    }

    // The folder is gone when the file is written.
    const std::string moved = dir + ".away";
    fs::rename(dir, moved);
    Dump(2, {{*image.image, 2, 2, 4, "lost", "rgba"}});
    const std::string printed = Written();
    fs::rename(moved, dir);
    EXPECT_EQ(printed, "Dump: cannot write " + dir + "/f002_lost_2x2_rgba.raw\n");
}

// Presentation and final dumps, in a process of their own: each reads its
// trigger variables once. The host-image and guest-buffer paths share the
// trigger: whichever finds the file runs its burst, numbered on its own.
TEST_F(DumpFiles, PresentationAndFinalDumpsFollowTheirTriggers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string present = dir + "/present.trigger";
    const std::string final_trigger = dir + "/final.trigger";
    ::setenv("ZOV_PRESENT_DUMP_TRIGGER", present.c_str(), 1);
    ::setenv("ZOV_PRESENT_DUMP_COUNT", "3", 1);
    ::setenv("ZOV_FINAL_DUMP_TRIGGER", final_trigger.c_str(), 1);
    EXPECT_EXIT(std::_Exit(PresentationAndFinalDumps() ? 0 : 1), testing::ExitedWithCode(0),
                "");
    ::unsetenv("ZOV_PRESENT_DUMP_TRIGGER");
    ::unsetenv("ZOV_PRESENT_DUMP_COUNT");
    ::unsetenv("ZOV_FINAL_DUMP_TRIGGER");
}

} // namespace
