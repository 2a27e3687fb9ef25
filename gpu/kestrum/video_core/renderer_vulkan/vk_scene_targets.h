#pragma once

// Render-size proxies of the guest's scene targets. Each eligible guest image
// level gets a host image whose extent follows the raster size the upscaler
// chose (half of it for 960x540 targets); the rasterizer renders into and
// samples the proxy, the guest image stays the authority for every other use.
// Before a native access to a proxied guest image, dirty proxy contents are
// copied back (resolve); after a native write the proxy is stale and is
// copied again from the guest image on its next use (fill). Runs on the
// thread that records the rasterizer's work and takes no lock there; only
// the texture cache's notice of a deleted image comes from other threads.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;

namespace SceneResolution {

struct Size {
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Size&) const = default;
};

constexpr u32 Pack(Size size) {
    return size.width | (size.height << 16);
}

// Whether a proxy level has the guest level's contents (valid) and rendering
// the guest image does not have yet (dirty).
struct Coherence {
    bool valid = false;
    bool dirty = false;

    void ProxyWrite() {
        valid = dirty = true;
    }
    void CopiedToProxy() {
        valid = true;
        dirty = false;
    }
    void NativeWrite() {
        valid = dirty = false;
    }
};

} // namespace SceneResolution

class SceneTargets {
public:
    // A proxy level as callers bind it.
    struct Target {
        vk::Image image;
        vk::ImageView view;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::ImageUsageFlags usage;
    };

    struct Entry {
        VideoCore::ImageId source = VideoCore::kInvalidImageId;
        u64 uid = 0;
        u32 level = 0;
        VideoCore::UniqueImage image;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::UniqueImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        SceneResolution::Coherence state;
    };

    // The guest image in a texture-cache slot, when the slot is live and uid
    // is 0 or the image's uid; otherwise null.
    using Lookup = std::function<VideoCore::Image*(VideoCore::ImageId, u64)>;

    // The level has the low four bits: levels 0 to 15.
    static constexpr u64 Key(u64 uid, u32 level) {
        return level | (uid << 4);
    }

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                 VideoCore::TextureCache& texture_cache);
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, Lookup lookup);
    ~SceneTargets();

    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    SceneResolution::Size Size() const {
        return size;
    }
    bool Reduced() const {
        return size != SceneResolution::Size{1920, 1080};
    }

    vk::FormatFeatureFlags Features(vk::Format format);
    u32 SizeDivisor(const VideoCore::Image& image) const;
    bool Eligible(const VideoCore::Image& image);
    bool EligibleScene(const VideoCore::Image& image);
    bool ShaderResampled(const VideoCore::Image& image);
    SceneResolution::Size ProxySize(const VideoCore::Image& image, u32 level) const;

    // The proxy of a live image's level, made and filled when needed.
    Entry& Get(VideoCore::ImageId id, u32 level);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image,
                       const VideoCore::ImageViewInfo& info);
    // Always records a barrier; callers skip it themselves for an unchanged layout.
    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stages, vk::AccessFlags2 access);
    Target Attachment(VideoCore::ImageId id, const VideoCore::ImageViewInfo& info);
    // Level 0's proxy in GENERAL, whatever level the view names.
    Target Read(VideoCore::ImageId id, const VideoCore::ImageViewInfo& info,
                vk::PipelineStageFlags2 stages, vk::AccessFlags2 access);
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const;
    std::optional<Target> SampleProxy(const VideoCore::Image& image,
                                      const VideoCore::ImageViewInfo& info);
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level);
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);
    // Resolves every dirty proxy, waits for the GPU and drops all proxies;
    // false when the size is the current one.
    bool SetSize(SceneResolution::Size new_size);

    // The texture cache deleted the guest image of this uid: its proxies are
    // dropped at the next Get and destroyed once the GPU is past the work
    // recorded by then. Any thread.
    void GuestImageDeleted(u64 uid);

    // to_native: proxy into guest (resolve), else guest into proxy (fill).
    void Copy(Entry& entry, VideoCore::Image& image, bool to_native);

    bool debug = false;
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    Lookup lookup;
    SceneResolution::Size size{1920, 1080};
    tsl::robin_map<u64, std::unique_ptr<Entry>> entries;
    bool copying = false;
    bool force_stencil_bits = false;
    u64 generation = 0;
    // Image uids that have entries.
    tsl::robin_set<u64> tracked;

private:
    Entry* Find(const VideoCore::Image& image, u32 level) const;
    void DropDeleted();
    void ResolveAll();
    void CreateResampleResources();
    void Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image,
                  vk::Extent2D extent);
    vk::Pipeline ResamplePipeline(vk::Format format, bool stencil);
    void ShaderCopy(Entry& entry, VideoCore::Image& image, bool to_native);
    void BlitCopy(Entry& entry, VideoCore::Image& image, bool to_native);

    tsl::robin_map<u32, vk::FormatFeatureFlags> format_features;
    std::array<vk::FormatFeatureFlags, 256> format_table{};
    std::array<bool, 256> format_known{};
    std::array<std::pair<u64, Entry*>, 8> recent{};
    u32 recent_next = 0;
    std::mutex deleted_mutex;
    std::vector<u64> deleted_uids;
    std::atomic<bool> any_deleted{false};
    vk::UniqueShaderModule fs_tri_vert;
    vk::UniqueShaderModule depth_frag;
    vk::UniqueShaderModule depth_stencil_frag;
    vk::UniqueShaderModule stencil_bits_frag;
    vk::UniqueDescriptorSetLayout resample_set_layout;
    vk::UniquePipelineLayout resample_layout;
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::UniquePipeline>> resample_pipelines;
};

} // namespace Vulkan
