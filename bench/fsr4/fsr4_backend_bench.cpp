// Processor time of one FSR 4 v07 frame through the provider and the Vulkan
// backend on lavapipe, over the tests' toy model at 256x144 (begin, four image
// registrations, sixteen jobs, execute, unregister, retire), beside recording
// the same sixteen dispatches with descriptor sets written in advance, in the
// same run. Only recording is timed. Both sides record each frame as the
// program does: into a command buffer begun anew, right after the previous
// frame was submitted and waited for outside the clock, so both find their
// data after the device's threads ran a frame. Run under an X server.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_window.h"
#include "bench_report.h"
#include "ffx_vk_fsr4_v07.h"
#include "ffx_vk_fsr4_v07_context.h"
#include "ffx_vk_fsr4_v07_provider.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

// Measures two ways of recording one frame through a single Bench, which owns the command buffer,
// the fence and the images. Its constructor brings the images to GENERAL and loads the shader
// words, which StartBackend hands to the backend and StartRaw turns into pipelines. BackendFrame
// and RawFrame then pass a recording callback to Submit, which waits for the device before it
// returns, so the next frame finds the command buffer idle. The main function lets the sides
// alternate, drops the warm-up frames and reports the ratio of the two medians.
constexpr uint32_t kRw = 128, kRh = 72, kOw = 256, kOh = 144;
constexpr int kWarmUp = 20;
constexpr int kFrames = 300;
constexpr FfxFsr4VkDeviceProbes kCapable{true, true, true, true, true, true, true, true, true};
constexpr vk::ImageUsageFlags kUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;



// A file that cannot be opened reads as zero bytes and gives an empty vector, which the
// constructor checks for. The size is rounded down to whole words, so 10 bytes would give 2 words
// and lose the last 2 bytes.
std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::copy_n(bytes.data(), words.size() * 4, reinterpret_cast<char*>(words.data()));
    return words;
}

// Bit n of the mask says whether memory type n is allowed. The lowest allowed type that has all
// the wanted flags wins, and empty flags match every type: mask 0b0110 with no flags skips type 0
// and returns 1.
u32 MemoryType(const Vulkan::Instance& instance, u32 bits, vk::MemoryPropertyFlags flags) {
    const auto properties = instance.GetPhysicalDevice().getMemoryProperties();
    for (u32 type = 0; type < properties.memoryTypeCount; ++type) {
        if ((bits & (1u << type)) != 0 &&
            (properties.memoryTypes[type].propertyFlags & flags) == flags) {
            return type;
        }
    }
    std::fprintf(stderr, "no memory type\n");
    std::exit(1);
}

// An image in GENERAL with a view of its whole.
struct Image {
    // Members are destroyed in reverse order, so the view goes before the image it was made from.
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

// The new image is still in the UNDEFINED layout when it is returned; the constructor's barrier
// moves it to GENERAL.
Image MakeImage(const Vulkan::Instance& instance, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    Image made;
    made.image = device
                     .createImageUnique({{}, vk::ImageType::e2D, vk::Format::eR16G16B16A16Sfloat,
                                         {width, height, 1}, 1, 1, vk::SampleCountFlagBits::e1,
                                         vk::ImageTiling::eOptimal, kUsage})
                     .value;
    const vk::MemoryRequirements needs = device.getImageMemoryRequirements(*made.image);
    // Nothing here maps the memory, so no property flags are asked for and the first type the
    // image allows will do.
    made.memory = device
                      .allocateMemoryUnique(
                          {needs.size, MemoryType(instance, needs.memoryTypeBits, {})})
                      .value;
    (void)device.bindImageMemory(*made.image, *made.memory, 0);
    // Vulkan wants memory bound to the image before a view of it is made, hence the bind comes
    // first.
    made.view = device
                    .createImageViewUnique({{}, *made.image, vk::ImageViewType::e2D,
                                            vk::Format::eR16G16B16A16Sfloat, {},
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                    .value;
    return made;
}

class Bench {
public:
    explicit Bench(const Vulkan::Instance& instance_) : instance{instance_} {
        device = instance.GetDevice();
        // Submit begins the same command buffer again without resetting it first, which Vulkan
        // permits only for buffers from a pool made with eResetCommandBuffer.
        pool = device
                   .createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                             instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmd = device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})
                  .value.front();
        // Created unsignaled, as a submit requires; Submit resets it after each wait to restore
        // that state.
        fence = device.createFenceUnique({}).value;
        for (Image* image : {&color, &depth, &motion}) {
            *image = MakeImage(instance, kRw, kRh);
        }
        output = MakeImage(instance, kOw, kOh);
        // Done once for all frames: the descriptors and the registered image states name GENERAL
        // from here on, so no later step in this class changes a layout. Coming from UNDEFINED
        // leaves the pixel contents undefined.
        Submit([&] {
            for (const Image* image : {&color, &depth, &motion, &output}) {
                const vk::ImageMemoryBarrier to_general{
                    {}, vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
                    vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                    VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, *image->image,
                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
                cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                    vk::PipelineStageFlagBits::eComputeShader, {}, {}, {},
                                    to_general);
            }
        });
        for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
            shaders[slot] = ReadWords(std::string(TOY_V07_DIR) + "/pass" + std::to_string(slot) +
                                      ".spv");
            if (shaders[slot].empty()) {
                std::fprintf(stderr, "missing toy shader %u in %s\n", slot, TOY_V07_DIR);
                std::exit(1);
            }
        }
    }

    // Records into the one command buffer, submits it and waits, untimed.
    template <typename Record>
    void Submit(Record&& record) {
        (void)cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // The callbacks read the clock themselves inside this call, which keeps begin, end, submit
        // and the wait out of the measured time.
        record();
        (void)cmd.end();
        (void)instance.GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, cmd}, *fence);
        (void)device.waitForFences(*fence, true, ~u64{0});
        (void)device.resetFences(*fence);
    }

    // Creates the backend over the toy model and the provider's context on it.
    void StartBackend() {
        // The sizes are given in bytes and divided into words: 89216 / 4 is 22304 words, and 1024
        // / 4 is 256. The sizes in info multiply by 4 again.
        initializer.assign(89216 / 4, 1);
        pre.assign(1024 / 4, 5);
        // Scratch, like the model data, is a member, so the pointers placed in info still point at
        // live memory after this function returns.
        scratch.resize(ffxFsr4VkGetScratchMemorySize());
        FfxFsr4VkCreateInfo info{};
        info.device = device;
        info.physicalDevice = instance.GetPhysicalDevice();
        for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
            info.shaders[slot] = {shaders[slot].data(), shaders[slot].size() * 4, nullptr};
        }
        info.modelInitializer = initializer.data();
        info.modelInitializerSize = initializer.size() * 4;
        info.prePassWeights = pre.data();
        info.prePassWeightsSize = pre.size() * 4;
        info.scratchBuffer = scratch.data();
        info.scratchBufferSize = scratch.size();
        // Lavapipe lacks the model's device features; the toy shaders need none.
        ffxFsr4VkSetDeviceProbesForTest(&kCapable);
        ffxCreateContextDescUpscale create{};
        create.header.type = kFsr4CreateContextDescUpscale;
        create.maxRenderSize = {kRw, kRh};
        create.maxUpscaleSize = {kOw, kOh};
        if (ffxFsr4VkCreateContext(&info, &backend) != VK_SUCCESS) {
            std::fprintf(stderr, "backend creation failed\n");
            std::exit(1);
        }
        // The provider's create call takes no backend argument, so the interface is set just
        // before it and cleared just after. The backend member itself stays in use by the later
        // frame calls and by StopBackend.
        ffxFsr4V07SetBackendInterface(&backend);
        if (ffxFsr4V07CreateContext(&context, &create.header, nullptr) != kFsr4Ok) {
            std::fprintf(stderr, "provider creation failed\n");
            std::exit(1);
        }
        ffxFsr4V07SetBackendInterface(nullptr);
    }

    // Tears down in the reverse order of StartBackend: the provider's context was created on the
    // backend and so goes first. The device is idle by then, because each Submit waits for its
    // work.
    void StopBackend() {
        ffxFsr4V07DestroyContext(&context);
        ffxFsr4VkDestroyContext(static_cast<FfxFsr4VkContext*>(backend.device));
        ffxFsr4VkSetDeviceProbesForTest(nullptr);
    }

    // Processor seconds of one backend frame: recording and retiring.
    double BackendFrame(uint64_t id) {
        double spent = 0.0;
        Submit([&] {
            const double start = BenchReport::ThreadSeconds();
            Frame(id);
            // Stops the clock before Submit goes on to end and submit the buffer.
            spent = BenchReport::ThreadSeconds() - start;
        });
        // Retiring comes after Submit has waited, when the device is done with the frame, so it
        // needs a second timed span. Recording for 30 us and retiring for 5 us gives 35 us,
        // however long the device took in between.
        const double start = BenchReport::ThreadSeconds();
        (void)ffxFsr4VkRetireFrame(&backend, id);
        return spent + BenchReport::ThreadSeconds() - start;
    }

    // The same sixteen dispatches straight into the command buffer: the toy
    // shaders' pipelines, and one descriptor set per job written once.
    void StartRaw() {
        // The pool, sampler and buffer must exist before the loop, which allocates sets from the
        // pool and writes the other two into them.
        descriptor_pool = MakeDescriptorPool();
        sampler = device.createSamplerUnique({}).value;
        // One buffer of 1 MiB with both usages can stand behind storage and uniform bindings
        // alike.
        buffer = device
                     .createBufferUnique({{}, 1 << 20,
                                          vk::BufferUsageFlagBits::eStorageBuffer |
                                              vk::BufferUsageFlagBits::eUniformBuffer})
                     .value;
        const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(*buffer);
        memory = device
                     .allocateMemoryUnique(
                         {needs.size, MemoryType(instance, needs.memoryTypeBits, {})})
                     .value;
        (void)device.bindBufferMemory(*buffer, *memory, 0);
        for (uint32_t pass = 0; pass < kFsr4ShaderSlots; ++pass) {
            // The set layout comes from the shader's own SPIR-V, so its binding numbers and types
            // follow what the shader declares.
            Fsr4V07::SpirvDescriptorLayout reflected{};
            if (Fsr4V07::ReflectShaderLayout(shaders[pass].data(), shaders[pass].size() * 4, pass,
                                             &reflected) != VK_SUCCESS) {
                std::fprintf(stderr, "toy shader %u does not reflect\n", pass);
                std::exit(1);
            }
            const std::vector<vk::DescriptorSetLayoutBinding> bindings(
                reflected.bindings, reflected.bindings + reflected.bindingCount);
            layouts.push_back(device.createDescriptorSetLayoutUnique({{}, bindings}).value);
            pipeline_layouts.push_back(
                device.createPipelineLayoutUnique({{}, *layouts.back()}).value);
            // A shader module is needed only while the pipeline is created, so it may be destroyed
            // at the end of each round.
            const vk::UniqueShaderModule module =
                device.createShaderModuleUnique({{}, shaders[pass].size() * 4, shaders[pass].data()})
                    .value;
            pipelines.push_back(
                device
                    .createComputePipelineUnique(
                        {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"},
                             *pipeline_layouts.back()})
                    .value);
            sets.push_back(device.allocateDescriptorSets({*descriptor_pool, *layouts.back()})
                               .value.front());
            // The sets are filled here, outside the clock, which leaves RawFrame only binds,
            // dispatches and barriers to record.
            Write(sets.back(), bindings, *buffer, *sampler);
        }
    }

    // Processor seconds of recording the raw frame.
    double RawFrame() {
        double spent = 0.0;
        Submit([&] {
            const double start = BenchReport::ThreadSeconds();
            for (uint32_t pass = 0; pass < kFsr4ShaderSlots; ++pass) {
                cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipelines[pass]);
                cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layouts[pass],
                                       0, sets[pass], {});
                // 256 / 16 by 144 / 16 gives 16 by 9 by 1, or 144 workgroups per pass.
                cmd.dispatch(kOw / 16, kOh / 16, 1);
                const vk::MemoryBarrier after{vk::AccessFlagBits::eShaderWrite,
                                              vk::AccessFlagBits::eShaderRead |
                                                  vk::AccessFlagBits::eShaderWrite};
                // The sets share one image and one buffer, so each pass must see the writes of the
                // pass before it. The barrier orders the dispatches and makes those writes
                // visible.
                cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                    vk::PipelineStageFlagBits::eComputeShader, {}, after, {}, {});
            }
            spent = BenchReport::ThreadSeconds() - start;
        });
        return spent;
    }

private:
    // Runs inside Submit's callback, since the dispatch records into the open command buffer. The
    // frame is begun first, and the images are registered before the dispatch that refers to them.
    void Frame(uint64_t id) {
        (void)ffxFsr4VkBeginFrame(&backend, id);
        const Image* images[] = {&color, &depth, &motion, &output};
        for (size_t i = 0; i < 4; ++i) {
            // Index 3 is the output, which the shaders may also write; the three inputs are
            // registered as read only.
            const VkAccessFlags access = i == 3
                                             ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                                             : VK_ACCESS_SHADER_READ_BIT;
            // Layout, stage and access appear twice with equal values, as the image stays in
            // GENERAL for compute shaders throughout.
            const FfxFsr4VkExternalImageState state{
                sizeof(FfxFsr4VkExternalImageState), *images[i]->image, *images[i]->view,
                VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access,
                VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access};
            (void)ffxFsr4VkSetExternalImageState(&backend, &state);
        }
        const auto resource = [](const Image& image, uint32_t format, uint32_t w, uint32_t h,
                                 uint32_t state) {
            FfxApiResource r{};
            // The view handle travels as a plain integer, and it is the same view that was
            // registered for this image above.
            r.resource = reinterpret_cast<uint64_t>(static_cast<VkImageView>(*image.view));
            r.description = {FFX_RESOURCE_TYPE_TEXTURE2D, format, w, h, 1, 1};
            r.state = state;
            return r;
        };
        ffxDispatchDescUpscale d{};
        d.header.type = kFsr4DispatchDescUpscale;
        d.commandList = cmd;
        d.color = resource(color, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, kRw, kRh, 4);
        d.depth = resource(depth, FFX_SURFACE_FORMAT_R32_FLOAT, kRw, kRh, 4);
        d.motionVectors = resource(motion, FFX_SURFACE_FORMAT_R16G16_FLOAT, kRw, kRh, 4);
        d.output = resource(output, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, kOw, kOh, 2);
        d.renderSize = {kRw, kRh};
        d.upscaleSize = {kOw, kOh};
        d.motionVectorScale = {1, 1};
        d.enableSharpening = true;
        d.enableAutoExposure = true;
        d.sharpness = 0.5f;
        d.preExposure = 1.0f;
        // A failed dispatch would pass for a very quick frame and spoil the median, so the run
        // ends instead.
        if (ffxFsr4V07Dispatch(&context, &d.header) != kFsr4Ok) {
            std::fprintf(stderr, "dispatch failed\n");
            std::exit(1);
        }
    }

    // The sizes are totals for the whole pool, with room for one set per shader slot. Over sixteen
    // sets, 512 descriptors of a type come to 32 per set, and 64 samplers to 4.
    vk::UniqueDescriptorPool MakeDescriptorPool() const {
        const vk::DescriptorPoolSize sizes[] = {
            {vk::DescriptorType::eSampledImage, 512}, {vk::DescriptorType::eStorageImage, 512},
            {vk::DescriptorType::eStorageBuffer, 512}, {vk::DescriptorType::eUniformBuffer, 512},
            {vk::DescriptorType::eSampler, 64}};
        return device.createDescriptorPoolUnique({{}, kFsr4ShaderSlots, sizes}).value;
    }

    // Makes one write for each reflected binding and points it at the shared image or buffer
    // description. Both are locals that the writes hold by address, so the update must happen
    // before this function returns. Vulkan forbids updating such a set while the device uses it,
    // so this belongs before the first RawFrame.
    void Write(vk::DescriptorSet set, const std::vector<vk::DescriptorSetLayoutBinding>& bindings,
               vk::Buffer buffer, vk::Sampler sampler) const {
        const vk::DescriptorImageInfo image{sampler, *output.view, vk::ImageLayout::eGeneral};
        const vk::DescriptorBufferInfo whole{buffer, 0, 4096};
        std::vector<vk::WriteDescriptorSet> writes;
        for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
            const bool is_buffer = binding.descriptorType == vk::DescriptorType::eStorageBuffer ||
                                   binding.descriptorType == vk::DescriptorType::eUniformBuffer;
            writes.push_back({set, binding.binding, 0, 1, binding.descriptorType,
                              is_buffer ? nullptr : &image, is_buffer ? &whole : nullptr});
        }
        device.updateDescriptorSets(writes, {});
    }

    // Held by reference, so the instance must outlive the bench; main declares it first for that
    // reason.
    const Vulkan::Instance& instance;
    vk::Device device;
    vk::UniqueCommandPool pool;
    // Not a unique handle: it is freed along with the pool.
    vk::CommandBuffer cmd;
    vk::UniqueFence fence;
    Image color, depth, motion, output;
    std::vector<uint32_t> shaders[kFsr4ShaderSlots];
    // The backend's side.
    std::vector<uint32_t> initializer, pre;
    std::vector<uint8_t> scratch;
    FfxInterface backend{};
    Fsr4ContextHandle context = nullptr;
    // The raw side.
    vk::UniqueDescriptorPool descriptor_pool;
    vk::UniqueSampler sampler;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    std::vector<vk::UniqueDescriptorSetLayout> layouts;
    std::vector<vk::UniquePipelineLayout> pipeline_layouts;
    std::vector<vk::UniquePipeline> pipelines;
    // These are plain handles that belong to descriptor_pool. Like the layouts and pipelines, they
    // are indexed by pass.
    std::vector<vk::DescriptorSet> sets;
};

} // namespace

int main() {
    const Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Bench bench{instance};
    bench.StartBackend();
    bench.StartRaw();
    // The two sides take turns frame by frame, so a change in the machine's
    // load falls on both alike.
    std::vector<double> backend_seconds, raw_seconds;
    // Runs 320 rounds with frame ids 1 to 320; the first 20 are recorded but not kept, leaving 300
    // samples a side.
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        const double backend_frame = bench.BackendFrame(static_cast<uint64_t>(frame) + 1);
        const double raw_frame = bench.RawFrame();
        if (frame >= kWarmUp) {
            backend_seconds.push_back(backend_frame);
            raw_seconds.push_back(raw_frame);
        }
    }
    bench.StopBackend();
    const double backend = BenchReport::Median(backend_seconds);
    const double raw = BenchReport::Median(raw_seconds);
    std::printf("v07 toy frame %ux%u -> %ux%u: backend %.1f us, the same dispatches recorded "
                "%.1f us (processor time, medians of %d)\n",
                kRw, kRh, kOw, kOh, backend * 1e6, raw * 1e6, kFrames);
    // A ratio of times, so lower is better: 60 us against 40 us would print 1.5.
    BenchReport::PrintLastLine("FSR 4 backend frame", backend / raw, "at most 2");
    return 0;
}
