// The FSR 4 front end's v07 model: its 18 files, the backend and the provider
// context built from them.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "ffx_vk_fsr4_v07_assets.h"
#include "video_core/renderer_vulkan/vk_fsr4_impl.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

// Both weight files must match these sizes to the byte, or CreateBackend gives up before the
// backend gets them.
constexpr size_t kInitializerSize = 89216;
constexpr size_t kPreWeightsSize = 1024;

// The SPIR-V entry point of each shader slot.
const std::array<std::string, kFsr4ShaderSlots>& Entries() {
    // Built once and kept for the process, so the c_str() pointers that CreateBackend takes from
    // it stay valid. Slots 1 to 12 get the names of the model passes, the rest keep "main".
    static const std::array<std::string, kFsr4ShaderSlots> entries = [] {
        std::array<std::string, kFsr4ShaderSlots> e;
        e.fill("main");
        for (u32 k = 1; k <= 12; ++k) {
            e[k] = "fsr4_model_v07_i8_pass" + std::to_string(k);
        }
        return e;
    }();
    return entries;
}

// Nothing comes back when the file can't be opened; an empty file gives an empty vector instead.
std::optional<std::vector<u8>> ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::vector<u8>((std::istreambuf_iterator<char>(file)), {});
}

u32 AlignUp8(u32 value) {
    // Rounds up to a multiple of 8: 1366 becomes 1373 / 8 * 8 = 1368, while 1080 stays 1080.
    return (value + 7) / 8 * 8;
}

} // namespace

bool Fsr4Upscaler::Impl::CreateBackend(int preset, u32 width, u32 height) {
    Destroy(true);
    // Each failure below is recorded as permanent, which sets the fatal flag, and whatever was
    // built so far is taken down.
    const auto fail = [&](const std::string& reason) {
        Fail(reason, true);
        Destroy(true);
        return false;
    };
    FfxFsr4V07AssetSet assets;
    if (!ffxFsr4V07BuildAssetSet(static_cast<u32>(preset), width, height, &assets)) {
        return fail("output size is not supported by the v07 model");
    }
    const std::string dir = [] {
        // An empty variable counts as unset; the default is relative to the working directory.
        const char* value = std::getenv("ZOV_FSR4_DIR");
        return std::string(value && *value ? value : "fsr4_shaders") + "/";
    }();
    const char* opt_value = std::getenv("ZOV_FSR4_OPT");
    const bool search_opt = !(opt_value && opt_value[0] == '0');

    // The order is a contract: the shader loop below pairs files[slot] with Entries()[slot], so
    // the model passes must sit at 1 to 12, and the two weight files are read back as 16 and 17.
    const char* names[18] = {assets.pre};
    for (u32 k = 0; k < 12; ++k) {
        names[1 + k] = assets.model[k];
    }
    names[13] = assets.post;
    names[14] = assets.rcas;
    names[15] = assets.spdAutoExposure;
    names[16] = assets.initializer;
    names[17] = assets.prePassWeights;
    std::vector<u8> files[18];
    u32 from_opt = 0;
    for (size_t i = 0; i < std::size(names); ++i) {
        std::optional<std::vector<u8>> bytes;
        // Chosen file by file: one that is absent from opt/ falls back to the plain directory, so
        // both can supply parts of one model.
        if (search_opt && (bytes = ReadWhole(dir + "opt/" + names[i]))) {
            ++from_opt;
        } else {
            bytes = ReadWhole(dir + names[i]);
        }
        if (!bytes) {
            return fail("missing " + dir + names[i] + " (run tools/fetch_fsr4_assets.sh)");
        }
        files[i] = std::move(*bytes);
    }
    if (files[16].size() != kInitializerSize || files[17].size() != kPreWeightsSize) {
        return fail("model weights have an unexpected size");
    }
    if (from_opt > 0) {
        std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", from_opt, dir.c_str());
    }
    FfxFsr4VkCreateInfo info{};
    info.device = instance.GetDevice();
    info.physicalDevice = instance.GetPhysicalDevice();
    for (u32 slot = 0; slot < kFsr4ShaderSlots; ++slot) {
        // SPIR-V is a stream of 32-bit words.
        if (files[slot].size() % 4 != 0) {
            return fail("invalid SPIR-V asset");
        }
        // These point into files, which therefore has to live until ffxFsr4VkCreateContext
        // returns.
        info.shaders[slot] = {reinterpret_cast<const uint32_t*>(files[slot].data()),
                              files[slot].size(), Entries()[slot].c_str()};
    }
    info.modelInitializer = files[16].data();
    info.modelInitializerSize = files[16].size();
    info.prePassWeights = files[17].data();
    info.prePassWeightsSize = files[17].size();
    scratch.assign(ffxFsr4VkGetScratchMemorySize(), 0);
    info.scratchBuffer = scratch.data();
    info.scratchBufferSize = scratch.size();
    if (const VkResult r = ffxFsr4VkCreateContext(&info, &backend); r != VK_SUCCESS) {
        backend = {};
        return fail("Vulkan backend creation failed (" + std::to_string(r) + ")");
    }
    backend_ok = true;
    ffxCreateContextDescUpscale create{};
    create.header.type = kFsr4CreateContextDescUpscale;
    create.flags = 0x21;
    create.maxRenderSize = create.maxUpscaleSize = {AlignUp8(width), AlignUp8(height)};
    // The interface is set just around the create call and cleared before the result is looked at,
    // so a failure doesn't leave it registered.
    ffxFsr4V07SetBackendInterface(&backend);
    const int32_t created = ffxFsr4V07CreateContext(&context, &create.header, nullptr);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (created != 0) {
        context = nullptr;
        return fail("provider context creation failed (" + std::to_string(created) + ")");
    }
    context_ok = true;
    // Recorded last, so these describe a context that was really created.
    model = preset;
    out_width = width;
    out_height = height;
    std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                ffxFsr4ModelPresetName(static_cast<u32>(preset)), assets.tier, width, height);
    std::fflush(stdout);
    return true;
}

} // namespace Vulkan
