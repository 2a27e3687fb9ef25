/*
 * Gives draws the GPU records and the extra colour target they need to output motion, and hands
 * that target to a later compute read. Build creates the buffers and the descriptor set once and
 * turns the feature on only if all of it succeeds. Each frame, OnFrameStart must come first: it
 * reclaims one slot of parameter records and marks the targets as unwritten. PrepareDraw then
 * fills a record per draw, Attach adds the motion image to the render state, and PrepareRead moves
 * an image over for compute shaders. The frame counter ties these together, choosing the record
 * slot and the target to evict.
 */
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/assert.h"

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Mask bit 29: draws get no motion record.
constexpr u64 kNoRecords = u64{1} << 29;
constexpr u32 kMotionAttachment = 7;
// Also the period of the statistics line, whose text spells out "600 frames"; change the two
// together.
constexpr u64 kPruneFrames = 600;

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// A buffer whose shaders reach it by device address; false on any failure,
// a zero address included.
bool MakeBuffer(const Instance& instance, vk::DeviceSize size, vk::BufferUsageFlags usage,
                bool mapped, vk::Buffer& buffer, VmaAllocation& allocation, void** data,
                vk::DeviceAddress& address) {
    const VkBufferCreateInfo buffer_ci{
        VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        nullptr,
        0,
        size,
        static_cast<VkBufferUsageFlags>(usage | vk::BufferUsageFlagBits::eShaderDeviceAddress),
        VK_SHARING_MODE_EXCLUSIVE,
        0,
        nullptr};
    VmaAllocationCreateInfo alloc_ci{};
    if (mapped) {
        alloc_ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                         VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        alloc_ci.usage = VMA_MEMORY_USAGE_AUTO;
        // Coherent memory is required because the code here writes through the mapped pointer and
        // never flushes.
        alloc_ci.requiredFlags =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
        alloc_ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
    VkBuffer raw = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &raw, &allocation,
                        &info) != VK_SUCCESS) {
        return false;
    }
    // Handed over before the remaining checks, so that a buffer which fails them is still
    // destroyed by the destructor.
    buffer = raw;
    if (data != nullptr) {
        *data = info.pMappedData;
        if (*data == nullptr) {
            return false;
        }
    }
    address = instance.GetDevice().getBufferAddress({buffer});
    return address != 0;
}

} // namespace

vk::UniqueDescriptorSetLayout ObjectMotion::CreateAddressLayout(vk::Device device) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eUniformBuffer, 1,
                                                 vk::ShaderStageFlagBits::eVertex};
    auto [result, layout] = device.createDescriptorSetLayoutUnique({{}, binding});
    if (result != vk::Result::eSuccess) {
        throw std::runtime_error{"Cannot create object-motion address layout"};
    }
    // The move is needed: a structured binding is not moved implicitly on return, and a unique
    // handle cannot be copied.
    return std::move(layout);
}

// The settings are read once, here. When the feature stays off, OnFrameStart does nothing and
// PrepareDraw returns 0, but BindAddresses asserts, so callers must check enabled before binding.
ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const auto& settings = ZovSettings::Get();
    if (!settings.object_motion.load() || settings.upscaler.load() == 0) {
        Say("Object motion: off (enable in menu or ZOV_OBJECT_MOTION=1)");
        return;
    }
    if (!instance.GetPhysicalDevice().getFeatures().vertexPipelineStoresAndAtomics) {
        Say("Object motion: vertexPipelineStoresAndAtomics unsupported, off");
        return;
    }
    Build();
}

// Any failure returns with enabled still false. What was created by then stays in the members, and
// the destructor releases it.
void ObjectMotion::Build() {
    const vk::Device device = instance.GetDevice();
    void* params_data = nullptr;
    vk::DeviceAddress params_address = 0;
    vk::DeviceAddress positions_address = 0;
    if (!MakeBuffer(instance, kParamsBytes, vk::BufferUsageFlagBits::eStorageBuffer, true,
                    params_buffer, params_allocation, &params_data, params_address) ||
        !MakeBuffer(instance, kPositionsBytes, vk::BufferUsageFlagBits::eStorageBuffer, false,
                    positions_buffer, positions_allocation, nullptr, positions_address)) {
        Say("Object motion: buffer creation failed, off");
        return;
    }
    params_mapped = static_cast<u32*>(params_data);
    // Only record 0 needs zeroing: its flags ask for neither store nor load, which is what a draw
    // given index 0 gets. The other records are written in PrepareDraw before their index is
    // returned.
    std::memset(params_mapped, 0, sizeof(Record));

    void* address_data = nullptr;
    vk::DeviceAddress table_address = 0;
    if (!MakeBuffer(instance, kAddressBytes, vk::BufferUsageFlagBits::eUniformBuffer, true,
                    address_buffer, address_allocation, &address_data, table_address)) {
        Say("Object motion: address table allocation failed, off");
        return;
    }
    // Two 64-bit addresses, parameters first and positions second, fill the 16 bytes of
    // kAddressBytes. The order is part of the contract with the shaders. The table is written
    // once, so neither buffer may be recreated without rewriting it.
    const std::array<u64, 2> addresses{params_address, positions_address};
    std::memcpy(address_data, addresses.data(), sizeof(addresses));

    try {
        address_layout = CreateAddressLayout(device);
    } catch (const std::runtime_error&) {
        Say("Object motion: descriptor layout allocation failed, off");
        return;
    }
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eUniformBuffer, 1};
    auto [pool_result, pool] = device.createDescriptorPoolUnique({{}, 1, pool_size});
    if (pool_result != vk::Result::eSuccess) {
        Say("Object motion: descriptor pool allocation failed, off");
        return;
    }
    address_pool = std::move(pool);
    const vk::DescriptorSetLayout layout = *address_layout;
    const vk::DescriptorSetAllocateInfo set_info{*address_pool, 1, &layout};
    vk::DescriptorSet set;
    if (device.allocateDescriptorSets(&set_info, &set) != vk::Result::eSuccess) {
        Say("Object motion: descriptor allocation failed, off");
        return;
    }
    address_set = set;
    const vk::DescriptorBufferInfo table{address_buffer, 0, kAddressBytes};
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{address_set, 0, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr,
                               &table},
        {});
    // Set last, so that enabled implies mapped parameters, a filled address table and a valid
    // descriptor set.
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", Motion::History::kCapacity);
    std::fflush(stdout);
}

ObjectMotion::~ObjectMotion() {
    // Recorded draws and the motion pass may still read the buffers and targets.
    scheduler.Finish();
    // The buffers are plain handles and must be destroyed by hand; any of them may be null if
    // Build stopped early. The descriptor pool and layout are unique handles and go afterwards,
    // with the members.
    const VmaAllocator allocator = instance.GetAllocator();
    if (address_buffer) {
        vmaDestroyBuffer(allocator, address_buffer, address_allocation);
    }
    if (params_buffer) {
        vmaDestroyBuffer(allocator, params_buffer, params_allocation);
    }
    if (positions_buffer) {
        vmaDestroyBuffer(allocator, positions_buffer, positions_allocation);
    }
}

void ObjectMotion::BindAddresses(vk::PipelineLayout layout) {
    ASSERT_MSG(enabled && address_set, "Object motion: addresses bound while object motion is off");
    // The set is captured by value, so the recorded command does not reach back into this object.
    // One set serves all frames because its contents do not change after Build.
    scheduler.Record([layout, set = address_set](vk::CommandBuffer cmd) {
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 1, set, {});
    });
}

void ObjectMotion::OnFrameStart() {
    if (!enabled) {
        return;
    }
    // Runs before history.NextFrame(), while history.used is still as the last frame left it. The
    // counters are reset only when printed.
    if (ZovStats::enabled && frame % kPruneFrames == 0 && history.stats.draws != 0) {
        const auto& h = history.stats;
        const auto& r = index_ranges.stats;
        std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, "
                    "%llu capacity skips, %llu invalid, %llu still (600 frames); last frame "
                    "%u/%u vertices; index ranges %llu reused, %llu scanned (%llu found "
                    "changed), %zu cached\n",
                    static_cast<unsigned long long>(h.draws),
                    static_cast<unsigned long long>(h.stored),
                    static_cast<unsigned long long>(h.loaded),
                    static_cast<unsigned long long>(h.unmatched),
                    static_cast<unsigned long long>(h.exhausted),
                    static_cast<unsigned long long>(h.invalid),
                    static_cast<unsigned long long>(h.still), history.used,
                    Motion::History::kCapacity, static_cast<unsigned long long>(r.hits),
                    static_cast<unsigned long long>(r.scans),
                    static_cast<unsigned long long>(r.stale), index_ranges.entries.size());
        std::fflush(stdout);
        history.stats = {};
        index_ranges.stats = {};
    }
    history.NextFrame();
    ++frame;
    if (frame % kPruneFrames == 0) {
        index_ranges.Prune(frame);
    }
    // The mask works because kSlots is a power of two: frame 6 uses slot 2, and so does frame 10.
    const u32 slot = frame & (kSlots - 1);
    // The slot was last filled four frames ago and the GPU may still be reading it. Waiting for
    // the tick of its last draw makes overwriting it possible; 0 means no draw has used it since
    // the last wait.
    if (params_ticks[slot] != 0) {
        scheduler.Wait(params_ticks[slot]);
        params_ticks[slot] = 0;
    }
    params_used = 0;
    for (Target& target : targets) {
        target.written = false;
    }
    // This frame's position loads read what last frame's draws stored.
    scheduler.EndRendering();
    // Writes are named on both sides so that this frame's stores are also ordered after earlier
    // loads and stores of the same memory.
    scheduler.Record([](vk::CommandBuffer cmd) {
        constexpr auto kVertexAccess = vk::AccessFlagBits2::eShaderRead |
                                       vk::AccessFlagBits2::eShaderWrite;
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eVertexShader, kVertexAccess,
                                         vk::PipelineStageFlagBits2::eVertexShader,
                                         kVertexAccess};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier, {}, {}});
    });
}

// Returns 0 for a draw without motion, including those past the 8192 records of a frame. These
// checks come before history.Prepare, so a draw refused here does not enter the history either.
u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    if (!enabled || ZovToggle::Disabled(kNoRecords) || params_used > kSlotRecords - 1) {
        return 0;
    }
    const Motion::History::Allocation a = history.Prepare(draw);
    if (a.store == 0 && a.load == 0) {
        return 0;
    }
    const u32 slot = frame & (kSlots - 1);
    // The added 1 skips the shared record 0. The third draw of frame 6 gets 2 * 8192 + 2 + 1 =
    // 16387; the highest index, 3 * 8192 + 8191 + 1 = 32768, is the buffer's last record.
    const u32 index = slot * kSlotRecords + params_used + 1;
    ++params_used;
    // Word by word: a record assembled on the stack and copied whole stalls
    // on reading back the narrower stores that built it.
    u32* const record = params_mapped + std::size_t{index} * (sizeof(Record) / 4);
    // The words must follow the field order of Record, which the vertex code reads.
    record[0] = a.store;
    record[1] = a.load;
    record[2] = draw.vertices.count;
    record[3] = (a.store != 0 ? 1u : 0u) | (a.load != 0 ? 2u : 0u);
    record[4] = draw.vertices.first;
    record[5] = draw.first_instance;
    record[6] = draw.instances;
    record[7] = 0;
    // Overwritten by each draw, so the slot ends up with the tick of its latest one, which
    // OnFrameStart waits for.
    params_ticks[slot] = scheduler.CurrentTick();
    return index;
}

// Looks for an image of exactly this size, then an empty place, then evicts the least recently
// used one. The reference stays valid, as the array is fixed, but a later call may put another
// image behind it.
ObjectMotion::Target& ObjectMotion::GetTarget(u32 width, u32 height) {
    for (Target& target : targets) {
        if (target.Occupied() && target.width == width && target.height == height) {
            target.used_frame = frame;
            return target;
        }
    }
    Target* chosen = nullptr;
    for (Target& target : targets) {
        if (!target.Occupied()) {
            chosen = &target;
            break;
        }
    }
    if (chosen == nullptr) {
        for (Target& target : targets) {
            // The image last returned by PrepareRead is spared, since its view is in the caller's
            // hands. If the targets were last used in frames 90, 40, 70 and 95 and the one from 40
            // is being read, the one from 70 is replaced. With four targets and one spared, a
            // choice is always found.
            if (&target != read_target &&
                (chosen == nullptr || target.used_frame < chosen->used_frame)) {
                chosen = &target;
            }
        }
    }
    Target& t = *chosen;
    const bool replacing = t.width != 0;
    // The lambda's body is empty on purpose: its captures own the old image and view, which live
    // as long as the lambda does.
    if (t.Occupied()) {
        // Recorded passes may still use the old image.
        scheduler.DeferOperation([image = std::move(t.image), view = std::move(t.view)] {});
    }
    // Static, so the limit of 16 lines holds for the whole process.
    static u32 reports = 0;
    if (ZovStats::enabled && reports < 16) {
        ++reports;
        std::printf("Object motion: motion image %ux%u%s\n", width, height,
                    replacing ? " (replacing one)" : "");
        std::fflush(stdout);
    }
    const vk::Device device = instance.GetDevice();
    t.image = VideoCore::UniqueImage{device, instance.GetAllocator()};
    t.image.Create(vk::ImageCreateInfo{
        {},
        vk::ImageType::e2D,
        vk::Format::eR32G32B32A32Sfloat,
        {width, height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled |
            vk::ImageUsageFlagBits::eTransferSrc,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined});
    t.view = Check<"create object motion view">(device.createImageViewUnique(
        {{},
         *t.image,
         vk::ImageViewType::e2D,
         vk::Format::eR32G32B32A32Sfloat,
         {},
         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
    t.width = width;
    t.height = height;
    // Clearing written makes the next Attach clear the new image, whose contents are undefined
    // until then.
    t.written = false;
    t.layout = vk::ImageLayout::eUndefined;
    t.used_frame = frame;
    return t;
}

void ObjectMotion::Move(Target& t, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                        vk::AccessFlags2 access) {
    // A barrier cannot sit inside a rendering pass.
    scheduler.EndRendering();
    // The source side covers all commands and accesses, so earlier uses need no tracking apart
    // from the layout. From eUndefined the old contents may be discarded.
    const vk::ImageMemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        stage,
        access,
        t.layout,
        layout,
        VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED,
        *t.image,
        {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    scheduler.Record([barrier](vk::CommandBuffer cmd) {
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    });
    // Updated when the barrier is recorded, not when it executes, so calls must come in the order
    // the GPU is to see them.
    t.layout = layout;
}

void ObjectMotion::Attach(RenderState& state, u32 width, u32 height) {
    Target& t = GetTarget(width, height);
    RenderAttachment& attachment = state.color_attachments[kMotionAttachment];
    attachment = RenderAttachment{};
    attachment.image_view = *t.view;
    attachment.image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    // Later passes of a frame skip the barrier and so do not break up rendering. If PrepareRead
    // moved the image to eGeneral in mid-frame, it is moved back here without a clear, keeping the
    // motion already written.
    if (!t.written || t.layout != vk::ImageLayout::eColorAttachmentOptimal) {
        Move(t, vk::ImageLayout::eColorAttachmentOptimal,
             vk::PipelineStageFlagBits2::eColorAttachmentOutput,
             vk::AccessFlagBits2::eColorAttachmentRead |
                 vk::AccessFlagBits2::eColorAttachmentWrite);
        // The first pass of a frame at this size starts from zero motion.
        attachment.is_clear = t.written ? 0 : 1;
        t.written = true;
    }
    // The count must reach attachment 7, so it becomes 8 even for a draw with a single colour
    // target; the entries between keep what the state held.
    state.num_color_attachments = kMotionAttachment + 1;
}

// Returns a view in every case, so the caller can always bind something. Without an exact match it
// takes the most recently used image, and valid tells whether the contents may be used.
vk::ImageView ObjectMotion::PrepareRead(u32 width, u32 height, bool& valid) {
    Target* t = nullptr;
    for (Target& target : targets) {
        if (target.Occupied() && target.width == width && target.height == height) {
            t = &target;
            break;
        }
    }
    if (t == nullptr) {
        for (Target& target : targets) {
            if (target.Occupied() && (t == nullptr || target.used_frame > t->used_frame)) {
                t = &target;
            }
        }
    }
    if (t == nullptr) {
        // Reached only when no target exists yet. The tiny image is never written here, so valid
        // comes out false even for a 1x1 request.
        t = &GetTarget(1, 1);
    }
    // Asking for 1920x1080 when only a 1280x720 image exists gives false, as does a matching image
    // that no pass was attached to this frame.
    valid = t->written && t->width == width && t->height == height;
    Move(*t, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
         vk::AccessFlagBits2::eShaderRead);
    // Protects this image from eviction in GetTarget until the next PrepareRead.
    read_target = t;
    return *t->view;
}

} // namespace Vulkan
