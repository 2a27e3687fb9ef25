#pragma once

// The driver's own pipeline-cache data, kept per game in "<serial>.vkcache"
// under the user cache folder: a 56-byte header that ties the payload to
// one GPU and driver build and guards it with FNV-1a 64, then the payload
// of vkGetPipelineCacheData. Anything that does not match exactly is
// ignored; nothing is read or written with ZOV_PIPELINE_CACHE off.

#include <array>
#include <filesystem>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

namespace DriverCache {

struct Identity {
    u32 vendor;
    u32 device;
    u32 driver_version;
    u32 driver_id;
    std::array<u8, VK_UUID_SIZE> uuid; // the device's pipeline-cache UUID

    static Identity Of(const Instance& instance);
};

inline constexpr u32 Magic = 0x43425042; // "BPBC"
inline constexpr u32 FileVersion = 1;
inline constexpr u32 HeaderBytes = 56;
inline constexpr u64 MaxPayloadBytes = 0x10000000;

u64 Fnv1a64(std::span<const u8> bytes);

// Size within [32, MaxPayloadBytes] and a Vulkan cache header (version one)
// of this vendor, device and UUID.
bool ValidPayload(std::span<const u8> payload, const Identity& identity);

// The header for identity, then the payload.
std::vector<u8> BuildFile(std::span<const u8> payload, const Identity& identity);

// The file of this game; empty when its serial is no safe file name.
std::filesystem::path DriverCachePath();

// Reads and checks the file, then creates the pipeline cache seeded with its
// payload when usable. A driver that refuses the data gets an empty cache;
// failing to create even that is fatal.
vk::UniquePipelineCache CreateNativeCache(vk::Device device, const Identity& identity);

// Writes the cache's data to the file when it is valid for identity; the
// previous file stays on any failure.
void SaveNativeCache(vk::Device device, vk::PipelineCache cache, const Identity& identity);

} // namespace DriverCache
} // namespace Vulkan
