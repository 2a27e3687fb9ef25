#pragma once

// Per-object motion for draws rendered with motion-vector pipelines: their
// vertex shaders store every vertex position of the frame in one large GPU
// buffer and load the same draw's positions of the previous frame, reached
// through buffer device addresses in a fixed address table (set 1, binding
// 0); their fragment shaders write the per-pixel motion into an extra colour
// target (attachment 7), one per render size. Owns the draw history, the
// buffers and the targets; does not decide which draws move (the
// rasterizer's gate does). All entry points run on the thread that records
// draws.

#include <array>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

class ObjectMotion {
public:
    struct Target {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
        u32 width = 0;
        u32 height = 0;
        bool written = false; // rendered into in the current frame
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u64 used_frame = 0;

        bool Occupied() const {
            return static_cast<bool>(image.image);
        }
    };

    // One parameter record as the emitted vertex code reads it.
    struct Record {
        u32 store;
        u32 load;
        u32 vertices;
        u32 flags; // bit 0: store, bit 1: load
        u32 first_vertex;
        u32 first_instance;
        u32 instances;
        u32 zero;
    };
    static_assert(sizeof(Record) == 32);

    static constexpr u32 kSlots = 4;
    static constexpr u32 kSlotRecords = 8192;
    // Record 0 (no motion) and four slots of records.
    static constexpr vk::DeviceSize kParamsBytes = (kSlots * kSlotRecords + 1) * sizeof(Record);
    // Entry 0 and two frame halves of 16-byte positions.
    static constexpr vk::DeviceSize kPositionsBytes = (2ull * Motion::History::kCapacity + 1) * 16;
    static constexpr vk::DeviceSize kAddressBytes = 16;

    ObjectMotion(const Instance& instance, Scheduler& scheduler);
    ~ObjectMotion();

    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    // One uniform buffer at binding 0 for the vertex stage; throws
    // std::runtime_error "Cannot create object-motion address layout" on failure.
    static vk::UniqueDescriptorSetLayout CreateAddressLayout(vk::Device device);

    void BindAddresses(vk::PipelineLayout layout);
    void OnFrameStart();
    // The record index for the draw's motion_param, or 0.
    u32 PrepareDraw(const Motion::Draw& draw);
    Target& GetTarget(u32 width, u32 height);
    void Attach(RenderState& state, u32 width, u32 height);
    vk::ImageView PrepareRead(u32 width, u32 height, bool& valid);

    template <typename Scan>
    Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key& key,
                                               Scan&& scan) {
        return index_ranges.Lookup(key, frame, std::forward<Scan>(scan));
    }

    const Instance& instance;
    Scheduler& scheduler;
    bool enabled = false;
    Motion::History history;
    Motion::IndexRangeCache index_ranges;
    std::array<u64, kSlots> params_ticks{};
    vk::Buffer params_buffer;
    VmaAllocation params_allocation{};
    u32* params_mapped = nullptr;
    vk::Buffer positions_buffer;
    VmaAllocation positions_allocation{};
    vk::Buffer address_buffer;
    VmaAllocation address_allocation{};
    vk::UniqueDescriptorSetLayout address_layout;
    vk::UniqueDescriptorPool address_pool;
    vk::DescriptorSet address_set;
    u64 frame = 0;
    u32 params_used = 0;
    std::array<Target, 4> targets;
    const Target* read_target = nullptr;

private:
    void Build();
    // Whole-image barrier from any earlier use into `layout`.
    void Move(Target& target, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
              vk::AccessFlags2 access);
};

} // namespace Vulkan
