#include "v07_toy.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "fsr3_device.h"

namespace V07Test {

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

Weights::Weights() : initializer(kInitializerBytes / 4), pre(kPreWeightBytes / 4) {
    for (uint32_t i = 0; i < initializer.size(); ++i) {
        initializer[i] = 3 * i + 1;
    }
    for (uint32_t i = 0; i < pre.size(); ++i) {
        pre[i] = i + 5;
    }
}

FfxFsr4VkCreateInfo CreateInfo(const ToyShaders& shaders, const Weights& weights,
                               std::vector<uint8_t>& scratch) {
    FfxFsr4VkCreateInfo info{};
    info.device = Fsr3Test::Device().device;
    info.physicalDevice = Fsr3Test::Device().physical;
    for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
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
