// One steady-state draw's binding: two stages reading four guest buffers,
// four textures and two samplers, two vertex buffers and an index buffer,
// prepared as draw preparation hands them over (descriptors read and image
// descriptions hashed ahead), through BindStages, the vertex and index
// resolve and emit,
// UpdateDynamicState and the push of descriptors and push data, recorded
// directly; beside the raw push-descriptor, push-constant, bind and
// dynamic-state calls of the same draw, in turns, with glibc's per-size free
// lists off so that neither side's driver allocations depend on what the
// other's rounds freed. Run under an X server.
// Goal: at most 1.5x the raw time per draw.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <time.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "buffer_sharp.h"
#include "bench_window.h"
#include "draw_timing.h"
#include "guest_pages.h"
#include "shader_recompiler/info.h"
#include "texture_sharp.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace DrawTiming;

// Measures the CPU time of binding one draw's resources through the rasterizer against bare Vulkan
// calls that record matching state. main lays out the guest data in one mapped block, describes
// two shader stages over it and reads their descriptors ahead into a PreparedDraw that the
// rasterizer is pointed at. The ours lambda runs the whole binding path; after eight warm-up calls
// its results are copied out, and the raw lambda replays them. ours must therefore run before the
// copies are taken, and whatever they point to must live through the timing.
constexpr VAddr kGuest = GuestPages::kBase;
// 1 MiB. The guest addresses below are offsets into this block, the highest being the indices at
// 0x80000.
constexpr u64 kGuestBytes = 1u << 20;

using RasterizerTest::GuestBuffer;
using RasterizerTest::Texture;

AmdGpu::Buffer Vsharp(VAddr address, u32 stride, u32 count) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = count;
    return sharp;
}

} // namespace

int main(int, char** argv) {
    BenchReport::RunWithNeutralHeap(argv);
    // The pipeline cache names its disk cache after the game.
    Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->initialized = true;
    elf->game_serial = "CUSA58213";
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &liverpool};
    GuestPages::Map(kGuest, kGuestBytes);
    rasterizer.MapMemory(kGuest, kGuestBytes);
    AmdGpu::Regs& regs = liverpool.regs;
    // The address is split over two registers: 0x100080000, for example, would give a low half of
    // 0x80000 and a high half of 1.
    regs.index_base_address.base_addr_lo = static_cast<u32>(kGuest + 0x80000);
    regs.index_base_address.base_addr_hi = static_cast<u32>((kGuest + 0x80000) >> 32);
    regs.num_indices = 3;
    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);

    // Only the info of each program is filled in. The prepared stages and the stages array keep
    // pointers into both programs, so these have to outlive the timing.
    Vulkan::Program ps_program;
    Vulkan::Program vs_program;
    Shader::Info& ps = ps_program.info;
    ps.buffers.push_back(GuestBuffer(kGuest + 0x1000, 16, 256 / 16));
    ps.buffers.push_back(GuestBuffer(kGuest + 0x2000, 16, 256 / 16));
    for (u32 i = 0; i < 4; ++i) {
        ps.images.push_back(Texture(kGuest + 0x10000 + i * 0x10000));
    }
    ps.samplers.resize(2);
    Shader::Info& vs = vs_program.info;
    vs.buffers.push_back(GuestBuffer(kGuest + 0x3000, 16, 1024 / 16));
    vs.buffers.push_back(GuestBuffer(kGuest + 0x4000, 16, 64 / 16));

    // What draw preparation reads ahead for each stage.
    struct Prepared {
        // images and hashes run in parallel, hashes[n] belonging to images[n]. The prepared stage
        // gets raw pointers into these vectors, so they must not grow or go away afterwards.
        std::vector<AmdGpu::Buffer> buffers;
        std::vector<AmdGpu::Image> images;
        std::vector<u64> hashes;
        std::vector<AmdGpu::Sampler> samplers;
    };
    std::array<Prepared, 2> prepared_stages;
    VideoCore::PreparedDraw draw;
    draw.num_stages = 2;
    // Slot 0 is the fragment stage and slot 1 the vertex stage, the same order in which the
    // descriptor layout further down lists their bindings.
    for (u32 i = 0; i < 2; ++i) {
        const Vulkan::Program& program = i == 0 ? ps_program : vs_program;
        const Shader::Info& info = program.info;
        Prepared& ahead = prepared_stages[i];
        for (const Shader::BufferResource& buffer : info.buffers) {
            ahead.buffers.push_back(buffer.GetSharp(info));
        }
        for (const Shader::ImageResource& image : info.images) {
            ahead.images.push_back(image.GetSharp(info));
            ahead.hashes.push_back(Vulkan::ImageDescHash(ahead.images.back(), image));
        }
        for (const Shader::SamplerResource& sampler : info.samplers) {
            ahead.samplers.push_back(sampler.GetSharp(info));
        }
        // The pointers are taken after the loops above have finished, because a push_back can move
        // a vector's storage. The vertex stage has no images or samplers, so those counts are 0
        // for it.
        Vulkan::PreparedStage& stage = draw.stages[i];
        stage.program = &program;
        stage.buffer_sharps = ahead.buffers.data();
        stage.image_sharps = ahead.images.data();
        stage.image_hashes = ahead.hashes.data();
        stage.sampler_sharps = ahead.samplers.data();
        stage.num_buffers = static_cast<u32>(ahead.buffers.size());
        stage.num_images = static_cast<u32>(ahead.images.size());
        stage.num_samplers = static_cast<u32>(ahead.samplers.size());
    }
    rasterizer.bind_prepared = &draw;
    // Indexed by SwStage; the four slots not set below stay null.
    std::array<const Shader::Info*, 6> stages{};
    stages[static_cast<size_t>(Shader::SwStage::Fragment)] = &ps;
    stages[static_cast<size_t>(Shader::SwStage::Vertex)] = &vs;
    // Three records of 16 bytes end at 0x5030, short of the second buffer at 0x5100. The strides
    // 16 and 8 appear again in the binding descriptions in ours, and the two places have to agree.
    const std::array<AmdGpu::Buffer, 2> vsharps{Vsharp(kGuest + 0x5000, 16, 3),
                                                Vsharp(kGuest + 0x5100, 8, 3)};
    // Only the first mask is 0xF; the other seven are zero.
    const std::array<u32, 8> write_masks{0xF};

    // The push-descriptor layout both sides push into: fragment buffers,
    // images and samplers, then the vertex buffers.
    const vk::Device device = instance.GetDevice();
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    // A binding's number is the vector's size when it is added, so the order of the calls fixes
    // the layout: 0-1 fragment buffers, 2-5 images, 6-7 samplers, 8-9 vertex-stage buffers. The
    // writes that are pushed have to use the same numbers and types.
    const auto add = [&](vk::DescriptorType type, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            layout_bindings.push_back({static_cast<u32>(layout_bindings.size()), type, 1,
                                       vk::ShaderStageFlagBits::eAllGraphics});
        }
    };
    add(vk::DescriptorType::eStorageBuffer, 2);
    add(vk::DescriptorType::eSampledImage, 4);
    add(vk::DescriptorType::eSampler, 2);
    add(vk::DescriptorType::eStorageBuffer, 2);
    const vk::UniqueDescriptorSetLayout set_layout =
        std::move(device
                      .createDescriptorSetLayoutUnique(
                          {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                           layout_bindings})
                      .value);
    // The pushConstants calls on both sides name the same stages, offset and size as this range;
    // Vulkan requires the stage flags to match it.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eAllGraphics, 0,
                                           sizeof(Shader::PushData)};
    const vk::UniquePipelineLayout layout =
        std::move(device.createPipelineLayoutUnique({{}, *set_layout, push_range}).value);

    scheduler.EnterDirectMode();
    const auto ours = [&] {
        rasterizer.BindStages(stages, false);
        rasterizer.ResolveVertexSharps(vsharps, nullptr);
        // Cleared on each call, or the lists would grow by two entries per draw. Location 0 reads
        // four floats (16 bytes) from binding 0 and location 1 two floats (8 bytes) from binding
        // 1, which fills each stride exactly.
        auto& binds = rasterizer.vertex_binds;
        binds.bindings.clear();
        binds.attributes.clear();
        binds.bindings.push_back({0, 16, vk::VertexInputRate::eVertex, 1});
        binds.bindings.push_back({1, 8, vk::VertexInputRate::eVertex, 1});
        binds.attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
        binds.attributes.push_back({1, 1, vk::Format::eR32G32Sfloat, 0});
        rasterizer.ResolveIndexBuffer(0);
        // Checked after the last resolve and before the emits, so one flush covers the stages,
        // vertex buffers and index buffer together and is recorded ahead of the binds.
        if (rasterizer.needs_barrier) {
            runtime.FlushBarriers();
            rasterizer.needs_barrier = false;
        }
        rasterizer.EmitVertexBuffers();
        rasterizer.EmitIndexBuffer();
        rasterizer.UpdateDynamicState(write_masks, true);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eAllGraphics, 0,
                          sizeof(Shader::PushData), &rasterizer.push_data);
        // set_write_index is the number of entries in use; entries of set_writes past it are not
        // pushed.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *layout, 0,
                                 rasterizer.set_write_index, rasterizer.set_writes.data());
    };
    // Steady state: the stream ring has gone round once, so its pages are resident (the
    // first lap's page faults belong to start-up, not to a draw).
    auto& stream = rasterizer.GetBufferCache().stream_buffer;
    std::memset(stream.mapped_data.data(), 0, stream.mapped_data.size());
    // Warm: images made, memos filled, the stream buffer in use.
    for (int i = 0; i < 8; ++i) {
        ours();
    }
    scheduler.Finish();

    // The raw calls over the same resolved descriptors and buffers.
    const std::vector<vk::WriteDescriptorSet> writes(
        rasterizer.set_writes.begin(), rasterizer.set_writes.begin() + rasterizer.set_write_index);
    const auto& binds = rasterizer.vertex_binds;
    const std::vector<vk::VertexInputBindingDescription2EXT> bindings(binds.bindings.begin(),
                                                                      binds.bindings.end());
    const std::vector<vk::VertexInputAttributeDescription2EXT> attributes(
        binds.attributes.begin(), binds.attributes.end());
    // buffers[n] goes with offsets[n]; bindVertexBuffers needs both lists to have the same length.
    const std::vector<vk::Buffer> buffers(binds.host_buffers.begin(), binds.host_buffers.end());
    const std::vector<vk::DeviceSize> offsets(binds.host_offsets.begin(),
                                              binds.host_offsets.end());
    // This and the push data are copies of what the last warm-up call left, so raw spends no time
    // on looking anything up.
    const Vulkan::Rasterizer::IndexBind index = rasterizer.index_bind;
    const Shader::PushData push = rasterizer.push_data;
    const vk::Viewport viewport{0.0f, 0.0f, 1920.0f, 1080.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1920, 1080}};
    // setVertexInputEXT may only be called when the device has that feature enabled, so without it
    // raw leaves the vertex layout out. Asking here keeps the query out of the timed lambda.
    const bool dynamic_input = instance.IsVertexInputDynamicState();
    const auto raw = [&] {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eAllGraphics, 0,
                          sizeof(Shader::PushData), &push);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *layout, 0, writes);
        if (dynamic_input) {
            cmd.setVertexInputEXT(bindings, attributes);
        }
        cmd.bindVertexBuffers(0, buffers, offsets);
        cmd.bindIndexBuffer(index.handle, index.offset, index.type);
        cmd.setViewportWithCount(viewport);
        cmd.setScissorWithCount(scissor);
        cmd.setCullMode(vk::CullModeFlagBits::eNone);
        cmd.setDepthTestEnable(VK_FALSE);
        cmd.setPrimitiveRestartEnable(VK_FALSE);
    };

    // Start values far above any real time per draw, so that a measured time can replace them as
    // the best.
    double ours_ns = 1e30;
    double raw_ns = 1e30;
    // The empty lambdas are the preparation step, which has nothing to do here: none of these
    // commands has to be recorded inside a render pass.
    BestOfAlternating(
        ours_ns, raw_ns, [&] { return NsPerDraw(scheduler, [] {}, ours); },
        [&] { return NsPerDraw(scheduler, [] {}, raw); });
    // Where the rasterizer's time goes.
    const double bind_ns = NsPerDraw(scheduler, [] {}, [&] {
        rasterizer.BindStages(stages, false);
        runtime.FlushBarriers();
    });
    const double resolve_ns = NsPerDraw(scheduler, [] {}, [&] {
        rasterizer.ResolveVertexSharps(vsharps, nullptr);
        rasterizer.ResolveIndexBuffer(0);
        runtime.FlushBarriers();
    });
    const double dynamic_ns =
        NsPerDraw(scheduler, [] {}, [&] { rasterizer.UpdateDynamicState(write_masks, true); });
    std::printf("binding %.0f ns, vertex and index resolve %.0f ns, dynamic state %.0f ns\n",
                bind_ns, resolve_ns, dynamic_ns);
    std::printf("steady draw binding: rasterizer %.0f ns, raw calls %.0f ns per draw\n", ours_ns,
                raw_ns);
    // 450 ns against 300 ns would print 1.50. The goal is only printed: the exit status is 0
    // whatever the ratio.
    std::printf("draw binding time ratio %.2f (goal at most 1.5)\n", ours_ns / raw_ns);
    return 0;
}
