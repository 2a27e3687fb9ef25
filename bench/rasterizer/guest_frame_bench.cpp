// What a game pays for a frame of many draws, end to end. The draw_frames
// guest, run by zovrun, builds each frame through the GPU driver library
// (per draw its own vertex table, the texture again every few draws, a
// sceGnmDrawIndexAuto), submits it and waits for its end-of-pipe event; it
// reports the median frame for each draw count and the median flip interval
// at the 30 Hz flip rate. Beside it, in this process, raw Vulkan draws the
// same triangles with the same pipeline (the rasterizer's translation of the
// same shaders, resolved by one rasterizer draw that also begins the frame's
// rendering): per draw one vertex buffer bind and one draw, then the submit
// and the wait for the GPU. Run under an X server.
// Goal: at 2,000 draws, a guest frame at most 2x the raw one.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "frame_triangles.h"
#include "probe_scene.h"
#include "run_program.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace {

constexpr u32 kDrawCounts[] = {100, 1000, 2000, 5000};
constexpr u32 kRatioDraws = 2000;
constexpr u32 kMaxDraws = 5000;
constexpr int kWarmFrames = 3;
constexpr int kTimedFrames = 15;
constexpr u64 kTriangleBytes = 3 * 4 * sizeof(float);

struct GuestFigures {
    std::map<u32, double> frame_ms; // by draw count
    double flip_ms = 0;
};

// Runs the guest and reads its lines; stops the program when it fails.
GuestFigures RunGuest() {
    char pattern[] = "/tmp/zov_guest_frame_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string dir = pattern;
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/draw_frames.bin",
                                     "--app0",    ZOV_GUEST_DIR "/draw_probe_app0",
                                     "--user",    dir + "/user",
                                     "--timeout", "120"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    env.push_back("ZOV_NO_MINIDUMP=1");
    const TestSupport::ProgramOutcome outcome =
        TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    std::filesystem::remove_all(dir);
    if (outcome.code != 0) {
        std::fprintf(stderr, "the guest failed with %d (10 + n: check n)\n%s%s\n", outcome.code,
                     outcome.out.c_str(), outcome.err.c_str());
        std::exit(1);
    }
    GuestFigures figures;
    for (const u32 draws : kDrawCounts) {
        const std::string key = "draws " + std::to_string(draws) + ": ";
        const std::size_t at = outcome.out.find(key);
        if (at == std::string::npos) {
            std::fprintf(stderr, "the guest did not report %u draws:\n%s\n", draws,
                         outcome.out.c_str());
            std::exit(1);
        }
        figures.frame_ms[draws] = std::strtod(outcome.out.c_str() + at + key.size(), nullptr) / 1e3;
    }
    const std::size_t flip = outcome.out.find("flip interval: ");
    if (flip == std::string::npos) {
        std::fprintf(stderr, "the guest did not report its flips:\n%s\n", outcome.out.c_str());
        std::exit(1);
    }
    figures.flip_ms = std::strtod(outcome.out.c_str() + flip + 15, nullptr) / 1e3;
    return figures;
}

// The guest's triangles in a host-visible vertex buffer, one after another.
class TriangleBuffer {
public:
    explicit TriangleBuffer(VmaAllocator allocator_) : allocator{allocator_} {
        const VkBufferCreateInfo buffer_info =
            vk::BufferCreateInfo{{}, kMaxDraws * kTriangleBytes,
                                 vk::BufferUsageFlagBits::eVertexBuffer};
        VmaAllocationCreateInfo alloc_info{};
        alloc_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                           VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        alloc_info.requiredFlags =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VmaAllocationInfo info{};
        VkBuffer raw = VK_NULL_HANDLE;
        if (vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw, &allocation, &info) !=
            VK_SUCCESS) {
            std::fprintf(stderr, "no vertex buffer\n");
            std::exit(1);
        }
        buffer = raw;
        float probe[3][4];
        std::memcpy(probe, scene_vertices, sizeof(probe));
        auto* triangles = static_cast<float(*)[3][4]>(info.pMappedData);
        for (u32 i = 0; i < kMaxDraws; ++i) {
            frame_triangle(i, probe, triangles[i]);
        }
    }
    ~TriangleBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    TriangleBuffer(const TriangleBuffer&) = delete;
    TriangleBuffer& operator=(const TriangleBuffer&) = delete;

    vk::Buffer Handle() const {
        return buffer;
    }

private:
    VmaAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation{};
};

// Median milliseconds per raw frame for each draw count.
std::map<u32, double> RawFrames() {
    // The frame's first draw is recorded here, on the command thread.
    setenv("ZOV_DRAW_PIPE", "0", 1);
    ProbeScene scene;
    Vulkan::Scheduler& scheduler = scene.scheduler;
    Vulkan::Rasterizer& rasterizer = scene.rasterizer;
    const TriangleBuffer triangles{scene.instance.GetAllocator()};
    std::map<u32, double> frame_ms;
    scene.liverpool.SendCommand<true>([&] {
        const auto frame = [&](u32 draws) {
            scheduler.EnterDirectMode();
            rasterizer.Draw(false, 0, nullptr);
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            const vk::Buffer buffer = triangles.Handle();
            for (u32 i = 0; i < draws; ++i) {
                const vk::DeviceSize offset = i * kTriangleBytes;
                cmd.bindVertexBuffers(0, 1, &buffer, &offset);
                cmd.draw(3, 1, 0, 0);
            }
            scheduler.Finish();
        };
        for (const u32 draws : kDrawCounts) {
            for (int i = 0; i < kWarmFrames; ++i) {
                frame(draws);
            }
            std::vector<double> ms;
            for (int i = 0; i < kTimedFrames; ++i) {
                const auto start = std::chrono::steady_clock::now();
                frame(draws);
                ms.push_back(std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
            }
            frame_ms[draws] = BenchReport::Median(ms);
        }
    });
    return frame_ms;
}

} // namespace

int main() {
    const GuestFigures guest = RunGuest();
    const std::map<u32, double> raw = RawFrames();
    for (const u32 draws : kDrawCounts) {
        const double ms = guest.frame_ms.at(draws);
        std::printf("%5u draws: guest %7.2f ms, raw Vulkan %6.2f ms per frame (x%.2f)\n", draws, ms,
                    raw.at(draws), ms / raw.at(draws));
    }
    std::printf("flip interval at the 30 Hz rate: median %.1f ms (against 33.3 ms)\n",
                guest.flip_ms);
    BenchReport::PrintLastLine(BenchReport::Text("guest frame (%u draws)", kRatioDraws),
                               guest.frame_ms.at(kRatioDraws) / raw.at(kRatioDraws), "at most 2");
    return 0;
}
