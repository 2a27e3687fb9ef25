// The disk cache's warm-up on lavapipe: 24 recorded pipelines (16 graphics,
// among them rect and quad lists with their generated stages, and 8
// compute) preloaded by a new pipeline cache, beside raw Vulkan creation of
// the same work: the seeded driver cache, vkCreateShaderModule of the same
// SPIR-V and pipeline creation with the same create infos. The raw calls run
// next to the warm-up's own, caught through the dispatcher; which of a pair
// goes first alternates from pair to pair, starting the other way each
// round, so neither always finds the driver's caches warm and a busy spell of
// the machine weighs on both alike. All that a hook does besides the
// warm-up's own call (the raw twin, the twin's create infos and bookkeeping,
// the clock reads) is taken out of the warm-up's time: the warm-up without
// the hooks does none of it. Processor time of this thread (the machine may
// be busy); the ratio of the totals over all rounds. Run under an X server.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench_window.h"
#include "bench_report.h"
#include "guest_shaders.h"
#include "programs.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

// Even: each order runs as often. Two equal driver compiles differ by a few
// percent from round to round, as much as our own work costs: eight rounds
// spread the ratio over 1.00-1.07, thirty-two hold it within 0.02.
constexpr int Rounds = 32;
constexpr u32 GraphicsPipelines = 16;
constexpr u32 ComputePipelines = 8;



const std::vector<u32>& Code(const char* label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

// The raw twin of every driver object the warm-up creates, the time the
// twins took and the time the warm-up's own driver calls took.
struct Raw {
    PFN_vkCreatePipelineCache create_cache;
    PFN_vkCreateShaderModule create_module;
    PFN_vkDestroyShaderModule destroy_module;
    PFN_vkCreateGraphicsPipelines create_graphics;
    PFN_vkCreateComputePipelines create_compute;
    VkPipelineCache cache = VK_NULL_HANDLE;
    std::unordered_map<VkShaderModule, VkShaderModule> modules;
    std::vector<VkPipeline> pipelines;
    double seconds = 0.0;
    double ours_seconds = 0.0;
    double hook_seconds = 0.0; // in the hooks, besides the warm-up's own calls
    bool raw_first = false; // for the next pair
};
Raw raw;

// Declared first in a hook, so that it also sees the hook's locals freed.
class HookTime {
public:
    HookTime() = default;
    HookTime(const HookTime&) = delete;
    HookTime& operator=(const HookTime&) = delete;
    ~HookTime() {
        raw.hook_seconds +=
            BenchReport::ThreadSeconds() - entry - (raw.ours_seconds - ours_before);
    }

private:
    double ours_before = raw.ours_seconds;
    double entry = BenchReport::ThreadSeconds();
};

// Runs ours and the twin, each timed, in the round's order.
template <typename Ours, typename Twin>
VkResult Pair(Ours ours, Twin twin) {
    VkResult result = VK_SUCCESS;
    const auto run_ours = [&] {
        const double start = BenchReport::ThreadSeconds();
        result = ours();
        raw.ours_seconds += BenchReport::ThreadSeconds() - start;
    };
    if (!raw.raw_first) {
        run_ours();
    }
    const double start = BenchReport::ThreadSeconds();
    twin();
    raw.seconds += BenchReport::ThreadSeconds() - start;
    if (raw.raw_first) {
        run_ours();
    }
    raw.raw_first = !raw.raw_first;
    return result;
}

VkResult CreateCache(VkDevice device, const VkPipelineCacheCreateInfo* info,
                     const VkAllocationCallbacks* allocator, VkPipelineCache* cache) {
    const HookTime hook;
    return Pair([&] { return raw.create_cache(device, info, allocator, cache); },
                [&] { raw.create_cache(device, info, nullptr, &raw.cache); });
}

VkResult CreateModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                      const VkAllocationCallbacks* allocator, VkShaderModule* module) {
    const HookTime hook;
    VkShaderModule twin = VK_NULL_HANDLE;
    const VkResult result =
        Pair([&] { return raw.create_module(device, info, allocator, module); },
             [&] { raw.create_module(device, info, nullptr, &twin); });
    raw.modules[*module] = twin;
    return result;
}

void DestroyModule(VkDevice device, VkShaderModule module, const VkAllocationCallbacks* allocator) {
    raw.destroy_module(device, module, allocator);
    const HookTime hook;
    if (const auto it = raw.modules.find(module); it != raw.modules.end()) {
        raw.destroy_module(device, it->second, nullptr);
        raw.modules.erase(it);
    }
}

VkPipelineShaderStageCreateInfo TwinStage(VkPipelineShaderStageCreateInfo stage) {
    stage.module = raw.modules.at(stage.module);
    return stage;
}

VkResult CreateGraphics(VkDevice device, VkPipelineCache cache, u32 count,
                        const VkGraphicsPipelineCreateInfo* infos,
                        const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    const HookTime hook;
    std::vector<VkGraphicsPipelineCreateInfo> twins(infos, infos + count);
    std::vector<std::vector<VkPipelineShaderStageCreateInfo>> stages(count);
    for (u32 i = 0; i < count; ++i) {
        for (u32 s = 0; s < infos[i].stageCount; ++s) {
            stages[i].push_back(TwinStage(infos[i].pStages[s]));
        }
        twins[i].pStages = stages[i].data();
    }
    std::vector<VkPipeline> made(count, VK_NULL_HANDLE);
    const VkResult result = Pair(
        [&] { return raw.create_graphics(device, cache, count, infos, allocator, pipelines); },
        [&] { raw.create_graphics(device, raw.cache, count, twins.data(), nullptr, made.data()); });
    raw.pipelines.insert(raw.pipelines.end(), made.begin(), made.end());
    return result;
}

VkResult CreateCompute(VkDevice device, VkPipelineCache cache, u32 count,
                       const VkComputePipelineCreateInfo* infos,
                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    const HookTime hook;
    std::vector<VkComputePipelineCreateInfo> twins(infos, infos + count);
    for (VkComputePipelineCreateInfo& twin : twins) {
        twin.stage = TwinStage(twin.stage);
    }
    std::vector<VkPipeline> made(count, VK_NULL_HANDLE);
    const VkResult result = Pair(
        [&] { return raw.create_compute(device, cache, count, infos, allocator, pipelines); },
        [&] { raw.create_compute(device, raw.cache, count, twins.data(), nullptr, made.data()); });
    raw.pipelines.insert(raw.pipelines.end(), made.begin(), made.end());
    return result;
}

void FreeTwins(vk::Device device) {
    for (const VkPipeline pipeline : raw.pipelines) {
        device.destroyPipeline(pipeline);
    }
    raw.pipelines.clear();
    for (const auto& [ours, twin] : raw.modules) {
        raw.destroy_module(device, twin, nullptr);
    }
    raw.modules.clear();
    device.destroyPipelineCache(raw.cache);
    raw.cache = VK_NULL_HANDLE;
    raw.seconds = 0.0;
    raw.ours_seconds = 0.0;
    raw.hook_seconds = 0.0;
}

// The built-in vertex shader and a pixel shader exporting its parameter
// times user data, as the guest driver sets them up.
void SetUpDraw(AmdGpu::Regs& regs, VulkanTest::GuestShaders& shaders) {
    VulkanTest::GuestShaders::Point(regs.vs_program, shaders.Add(Code("builtin_vs"), 0xB1));
    VulkanTest::GuestShaders::Point(regs.ps_program, shaders.Add(Code("pixel_scaled"), 0xB2));
    regs.ps_program.settings_hi = 4u << 1;
    regs.ps_input_ena = 2;
    regs.ps_input_addr = 2;
    regs.num_interp.num_interp = 1;
    regs.clipper_control = 1u << 19;
    regs.color_control.mode = 1;
    regs.color_control.rop3 = AmdGpu::ColorControl::LogicOp::Copy;
    regs.color_buffers[0].base_address = 0x1000;
    regs.color_target_mask = 0xF;
    regs.color_shader_mask = 0xF;
    regs.color_export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
}

// Four primitive types by four target formats; eight workgroup widths.
void Record(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
            AmdGpu::Liverpool& liverpool) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    using AmdGpu::PrimitiveType;
    constexpr std::array<PrimitiveType, 4> Types{PrimitiveType::TriangleList,
                                                 PrimitiveType::TriangleStrip,
                                                 PrimitiveType::RectList, PrimitiveType::QuadList};
    constexpr std::array<std::pair<DataFormat, NumberFormat>, 4> Formats{{
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm},
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb},
        {DataFormat::Format16_16_16_16, NumberFormat::Float},
        {DataFormat::Format32, NumberFormat::Float},
    }};
    Vulkan::PipelineCache cache{instance, scheduler, &liverpool, 16};
    AmdGpu::Regs& regs = liverpool.regs;
    for (const PrimitiveType type : Types) {
        for (const auto& [data, number] : Formats) {
            regs.primitive_type = static_cast<u32>(type);
            regs.color_buffers[0].info.format = static_cast<u32>(data);
            regs.color_buffers[0].info.number_type =
                number == NumberFormat::Srgb ? 6u : static_cast<u32>(number);
            liverpool.NoteDirectRegisterWrite();
            if (cache.GetGraphicsPipeline({}, nullptr) == nullptr) {
                std::fprintf(stderr, "a graphics pipeline was refused\n");
                std::exit(1);
            }
        }
    }
    AmdGpu::ComputeProgram& cs = liverpool.mapped_queues[0].cs_state;
    cs.settings.num_user_regs = 9;
    cs.num_thread_y.full = 1;
    cs.num_thread_z.full = 1;
    for (u32 i = 1; i <= ComputePipelines; ++i) {
        cs.num_thread_x.full = static_cast<u16>(8 * i);
        cache.GetComputePipeline();
    }
}

} // namespace

int main(int, char** argv) {
    // A fresh user folder of our own, where the cache is recorded first. The
    // user paths are fixed before main: the program starts itself again.
    const char* folder = std::getenv("ZOV_WARMUP_BENCH_FOLDER");
    if (folder == nullptr) {
        char made[] = "/tmp/warmup_bench_XXXXXX";
        if (mkdtemp(made) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        setenv("ZOV_WARMUP_BENCH_FOLDER", made, 1);
        setenv("ZOV_GPU_USER_DIR", made, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    VulkanTest::UseGameSerial();
    const Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance};
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    VulkanTest::GuestShaders shaders;
    SetUpDraw(liverpool->regs, shaders);
    VulkanTest::GuestShaders::Point(liverpool->mapped_queues[0].cs_state,
                                    shaders.Add(Code("compute_index"), 0xC1));
    Record(instance, scheduler, *liverpool);

    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    raw.create_cache = dispatcher.vkCreatePipelineCache;
    raw.create_module = dispatcher.vkCreateShaderModule;
    raw.destroy_module = dispatcher.vkDestroyShaderModule;
    raw.create_graphics = dispatcher.vkCreateGraphicsPipelines;
    raw.create_compute = dispatcher.vkCreateComputePipelines;
    dispatcher.vkCreatePipelineCache = CreateCache;
    dispatcher.vkCreateShaderModule = CreateModule;
    dispatcher.vkDestroyShaderModule = DestroyModule;
    dispatcher.vkCreateGraphicsPipelines = CreateGraphics;
    dispatcher.vkCreateComputePipelines = CreateCompute;

    double warm_total = 0.0;
    double raw_total = 0.0;
    double driver_total = 0.0;
    for (int round = 0; round < Rounds; ++round) {
        raw.raw_first = round % 2 == 1;
        const double start = BenchReport::ThreadSeconds();
        auto cache =
            std::make_unique<Vulkan::PipelineCache>(instance, scheduler, liverpool.get(), 16);
        const double warm = BenchReport::ThreadSeconds() - start - raw.hook_seconds;
        const Vulkan::PrecacheProgress progress = Vulkan::PipelineCache::GetPrecacheProgress();
        if (progress.loaded != GraphicsPipelines + ComputePipelines ||
            progress.total != progress.loaded) {
            std::fprintf(stderr, "preloaded %u of %u pipelines\n", progress.loaded,
                         progress.total);
            return 1;
        }
        warm_total += warm;
        raw_total += raw.seconds;
        driver_total += raw.ours_seconds;
        cache.reset();
        FreeTwins(device);
    }
    std::filesystem::remove_all(folder);
    std::printf("per warm-up of %u pipelines: %.1f ms (its driver calls %.1f ms), raw creation "
                "%.1f ms\n",
                GraphicsPipelines + ComputePipelines, warm_total / Rounds * 1e3,
                driver_total / Rounds * 1e3, raw_total / Rounds * 1e3);
    BenchReport::PrintLastLine("pipeline cache warm-up against raw pipeline creation",
                               warm_total / raw_total, "at most 1.05");
    return 0;
}
