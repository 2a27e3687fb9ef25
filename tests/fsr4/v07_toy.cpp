/*
 * Supplies the toy model in two forms built from the same shader and weight sources. WriteModel
 * puts it on disk under the front end's file names, while CreateInfo points a backend creation
 * record at shaders and weights held in memory. The record copies nothing, so the shaders, weights
 * and scratch passed to it must stay alive and unresized while its pointers are in use.
 */
#include "v07_toy.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07_assets.h"
#include "fsr3_device.h"

namespace V07Test {

// A file that cannot be opened gives an empty vector rather than an error. Trailing bytes short of
// a word are dropped, so 10 bytes give 2 words.
std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

ToyShaders::ToyShaders() {
    for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
        words[slot] = ReadWords(std::string(TOY_V07_DIR) + "/pass" + std::to_string(slot) + ".spv");
    }
}

// The 1024 pre-pass bytes make 256 words, the last being 255 + 5 = 260.
Weights::Weights() : initializer(kInitializerBytes / 4), pre(kPreWeightBytes / 4) {
    for (uint32_t i = 0; i < initializer.size(); ++i) {
        initializer[i] = 3 * i + 1;
    }
    for (uint32_t i = 0; i < pre.size(); ++i) {
        pre[i] = i + 5;
    }
}

void WriteModel(const std::string& dir, int preset, uint32_t width, uint32_t height,
                const Weights& weights) {
    FfxFsr4V07AssetSet set;
    EXPECT_TRUE(ffxFsr4V07BuildAssetSet(preset, width, height, &set));
    const auto write = [&](const char* name, const void* data, size_t size) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(static_cast<const char*>(data), static_cast<long>(size));
    };
    // The position is the shader slot and must agree with the number in entryN.spv: 0 pre, 1 to 12
    // the model passes, 13 to 15 the rest.
    const char* slots[kFsr4ShaderSlots] = {set.pre};
    for (uint32_t k = 0; k < 12; ++k) {
        slots[1 + k] = set.model[k];
    }
    slots[13] = set.post;
    slots[14] = set.rcas;
    slots[15] = set.spdAutoExposure;
    for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
        const std::string path = std::string(TOY_V07_DIR) + "/entry" + std::to_string(slot) + ".spv";
        const std::vector<uint32_t> words = ReadWords(path);
        // Catches a missing shader here, since ReadWords reports it only as an empty result.
        EXPECT_FALSE(words.empty()) << path;
        write(slots[slot], words.data(), words.size() * 4);
    }
    write(set.initializer, weights.initializer.data(), kInitializerBytes);
    write(set.prePassWeights, weights.pre.data(), kPreWeightBytes);
}

FfxFsr4VkCreateInfo CreateInfo(const ToyShaders& shaders, const Weights& weights,
                               std::vector<uint8_t>& scratch) {
    FfxFsr4VkCreateInfo info{};
    info.device = Fsr3Test::Device().device;
    info.physicalDevice = Fsr3Test::Device().physical;
    for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
        // The size is in bytes, hence the factor of 4.
        info.shaders[slot] = {shaders.words[slot].data(), shaders.words[slot].size() * 4, nullptr};
    }
    info.modelInitializer = weights.initializer.data();
    info.modelInitializerSize = kInitializerBytes;
    info.prePassWeights = weights.pre.data();
    info.prePassWeightsSize = kPreWeightBytes;
    info.scratchBuffer = scratch.data();
    info.scratchBufferSize = scratch.size();
    return info;
}

} // namespace V07Test
