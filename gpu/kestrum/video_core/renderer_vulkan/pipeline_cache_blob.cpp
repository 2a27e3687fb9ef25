/*
 * Loads and saves the Vulkan pipeline cache as one file per game, made of a fixed header and the
 * driver's data. CreateNativeCache reads the file, checks it through Usable and seeds the new
 * cache with the payload, or starts empty. SaveNativeCache goes the other way: it fetches the
 * data, checks it with ValidPayload, and has BuildFile put the header in front before the file is
 * replaced. BuildFile and Usable must agree on each offset, and both directions do nothing with
 * the file when the setting is off.
 */
#include "video_core/renderer_vulkan/pipeline_cache_blob.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "video_core/cache_file.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::DriverCache {

namespace {

// The fixed word at offset 44.
constexpr u32 HeaderConstant = 8;
// Vulkan's own header at the front of the payload (VkPipelineCacheHeaderVersionOne).
constexpr u32 VulkanHeaderBytes = 32;

// Copies the word out because a byte buffer promises no alignment for a direct read. Nothing
// checks the bounds, so callers must know that at + 4 bytes exist.
u32 WordAt(std::span<const u8> bytes, size_t at) {
    u32 word;
    std::memcpy(&word, bytes.data() + at, sizeof(word));
    return word;
}

u64 DwordAt(std::span<const u8> bytes, size_t at) {
    u64 dword;
    std::memcpy(&dword, bytes.data() + at, sizeof(dword));
    return dword;
}

void PutWord(std::vector<u8>& bytes, size_t at, u32 word) {
    std::memcpy(bytes.data() + at, &word, sizeof(word));
}

// The payload of a whole file when, in this order, magic, version, the
// identity, the size field, the constant, the payload's own header and the
// hash all agree.
bool Usable(std::span<const u8> file, const Identity& identity) {
    // The file must hold at least HeaderBytes, or this subspan is undefined. A file of 1056 bytes
    // leaves a payload of 1000, the number the word at offset 40 must then hold.
    const std::span<const u8> payload = file.subspan(HeaderBytes);
    // The hash is compared last, so a payload of up to MaxPayloadBytes is walked only once the
    // cheap fields agree.
    return WordAt(file, 0) == Magic && WordAt(file, 4) == FileVersion &&
           WordAt(file, 8) == identity.vendor && WordAt(file, 12) == identity.device &&
           WordAt(file, 16) == identity.driver_version && WordAt(file, 20) == identity.driver_id &&
           std::equal(identity.uuid.begin(), identity.uuid.end(), file.begin() + 24) &&
           WordAt(file, 40) == payload.size() && WordAt(file, 44) == HeaderConstant &&
           ValidPayload(payload, identity) && DwordAt(file, 48) == Fnv1a64(payload);
}

// The file's bytes when they are usable; empty otherwise.
std::vector<u8> ReadUsableFile(const Identity& identity) {
    const std::filesystem::path path = DriverCachePath();
    // No file yet is the first run, not an error to report.
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        return {};
    }
    // One open, size query and read, without a stream and its buffer; a
    // file shorter than the header is read, then refused.
    std::vector<u8> bytes;
    u64 size = 0;
    // The size test has to stay ahead of Usable, which reads the header without checking that it
    // is there.
    if (!Common::FS::ReadWholeFile(path, bytes, u64{HeaderBytes} + MaxPayloadBytes, &size) ||
        size < HeaderBytes || !Usable(bytes, identity)) {
        bytes.clear();
    }
    // A refused file is reported only if a size was read for it, so an empty one is passed over
    // silently.
    if (bytes.empty() && size != 0) {
        LOG_INFO("Render.Vulkan", "Ignoring incompatible or incomplete Vulkan driver cache");
    }
    return bytes;
}

} // namespace

Identity Identity::Of(const Instance& instance) {
    Identity identity{};
    identity.vendor = instance.GetVendorID();
    identity.device = instance.GetDeviceID();
    identity.driver_version = instance.GetDriverVersion();
    identity.driver_id = static_cast<u32>(instance.GetDriverID());
    const std::span<const u8, VK_UUID_SIZE> uuid = instance.GetPipelineCacheUUID();
    std::copy(uuid.begin(), uuid.end(), identity.uuid.begin());
    return identity;
}

// The product wraps modulo 2^64 by design of FNV-1a, and an empty span returns the starting value.
// Changing either number would make Usable refuse the files already written.
u64 Fnv1a64(std::span<const u8> bytes) {
    u64 hash = 0xcbf29ce484222325;
    for (const u8 byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3;
    }
    return hash;
}

// The size is tested first because the reads after it need the 32 header bytes: four words, then
// the 16-byte UUID at offset 16. Vulkan's header has no driver version or driver ID, so those two
// are compared only in Usable.
bool ValidPayload(std::span<const u8> payload, const Identity& identity) {
    return payload.size() >= VulkanHeaderBytes && payload.size() <= MaxPayloadBytes &&
           WordAt(payload, 0) == VulkanHeaderBytes &&
           WordAt(payload, 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           WordAt(payload, 8) == identity.vendor && WordAt(payload, 12) == identity.device &&
           std::equal(identity.uuid.begin(), identity.uuid.end(), payload.begin() + 16);
}

// The fields fill the header without gaps: the UUID runs from 24 to 40, and the hash from 48 to
// 56, where the payload begins. The size is stored in 32 bits, so the caller must keep the payload
// below 4 GiB; SaveNativeCache caps it at MaxPayloadBytes.
std::vector<u8> BuildFile(std::span<const u8> payload, const Identity& identity) {
    std::vector<u8> bytes(HeaderBytes + payload.size());
    PutWord(bytes, 0, Magic);
    PutWord(bytes, 4, FileVersion);
    PutWord(bytes, 8, identity.vendor);
    PutWord(bytes, 12, identity.device);
    PutWord(bytes, 16, identity.driver_version);
    PutWord(bytes, 20, identity.driver_id);
    std::copy(identity.uuid.begin(), identity.uuid.end(), bytes.begin() + 24);
    PutWord(bytes, 40, static_cast<u32>(payload.size()));
    PutWord(bytes, 44, HeaderConstant);
    const u64 hash = Fnv1a64(payload);
    std::memcpy(bytes.data() + 48, &hash, sizeof(hash));
    std::copy(payload.begin(), payload.end(), bytes.begin() + HeaderBytes);
    return bytes;
}

std::filesystem::path DriverCachePath() {
    const std::optional<std::string> game = Storage::CacheGameName();
    if (!game) {
        return {};
    }
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / (*game + ".vkcache");
}

vk::UniquePipelineCache CreateNativeCache(vk::Device device, const Identity& identity) {
    // Declared out here because the create info points into this buffer, which must live until the
    // last create call.
    std::vector<u8> file;
    if (EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        file = ReadUsableFile(identity);
    }
    vk::PipelineCacheCreateInfo create_info{};
    if (!file.empty()) {
        create_info.initialDataSize = file.size() - HeaderBytes;
        create_info.pInitialData = file.data() + HeaderBytes;
    }
    auto created = device.createPipelineCacheUnique(create_info);
    // A retry makes sense only if data was passed; without it the second call would repeat the
    // first one exactly.
    if (created.result != vk::Result::eSuccess && create_info.initialDataSize != 0) {
        LOG_WARNING("Render.Vulkan", "Driver rejected its pipeline cache: {}",
                    vk::to_string(created.result));
        create_info.initialDataSize = 0;
        create_info.pInitialData = nullptr;
        created = device.createPipelineCacheUnique(create_info);
    }
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(created.result));
    // The unique handle cannot be copied, so ownership is moved out of the result.
    return std::move(created.value);
}

void SaveNativeCache(vk::Device device, vk::PipelineCache cache, const Identity& identity) {
    if (!cache || !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return;
    }
    const std::filesystem::path path = DriverCachePath();
    if (path.empty()) {
        return;
    }
    size_t size = 0;
    if (device.getPipelineCacheData(cache, &size, nullptr) != vk::Result::eSuccess) {
        return;
    }
    // Above the cap, the second call gets a buffer smaller than the cache and returns eIncomplete.
    size = std::min<size_t>(size, MaxPayloadBytes);
    std::vector<u8> payload(size);
    const vk::Result result = device.getPipelineCacheData(cache, &size, payload.data());
    // eIncomplete is accepted: Vulkan guarantees that the part it did write is still usable as
    // initial data. It can also come up when the cache grew between the two calls.
    if (result != vk::Result::eSuccess && result != vk::Result::eIncomplete) {
        LOG_WARNING("Render.Vulkan", "Cannot read Vulkan driver cache: {}", vk::to_string(result));
        return;
    }
    // The second call sets size to the bytes really written; cutting the zeroed tail keeps it out
    // of the stored size and hash.
    payload.resize(size);
    // The same test runs on load, so data failing it would only replace a previous file with one
    // that gets refused.
    if (!ValidPayload(payload, identity)) {
        return;
    }
    if (!Storage::ReplaceCacheFile(path, BuildFile(payload, identity))) {
        LOG_WARNING("Render.Vulkan", "Cannot save Vulkan driver cache; keeping the previous file");
    }
}

} // namespace Vulkan::DriverCache
