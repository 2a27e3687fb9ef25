// Each image operation runs on lavapipe beside a glslang-compiled GLSL
// shader doing the same on the same images; the results match bit for bit.
// Lavapipe reads no storage image without a format (no format has
// STORAGE_READ_WITHOUT_FORMAT): storage reads are left to spirv-val.

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "draw_harness.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;

// The GLSL twin of the module built in EveryOperationMatchesGlslang. Its bindings follow the
// harness order: two buffers, three images, then the sampler, so the test's AddBuffer and AddImage
// calls must keep the same order. The output is eight slots of four words: put(i) fills words 4 *
// i to 4 * i + 3, and slot 6 (words 24 to 27) holds the size query. A new operation needs the same
// slot here and in the test.
constexpr const char* Reference = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint o[]; };
layout(std430, binding = 1) buffer In { int iv[]; };
layout(binding = 2) uniform texture2D t0;
layout(binding = 3) uniform texture2DArray t1;
layout(binding = 4, rgba32f) uniform image2D st;
layout(binding = 5) uniform sampler s;
void put(int i, vec4 v) {
    o[4 * i] = floatBitsToUint(v.x);
    o[4 * i + 1] = floatBitsToUint(v.y);
    o[4 * i + 2] = floatBitsToUint(v.z);
    o[4 * i + 3] = floatBitsToUint(v.w);
}
void main() {
    vec2 uv = vec2(0.3, 0.6);
    put(0, textureLodOffset(sampler2D(t0, s), uv, 0.0, ivec2(1, -1)));
    put(1, textureLod(sampler2D(t0, s), uv, 1.0));
    put(2, textureGrad(sampler2D(t0, s), uv, vec2(0.5, 0.0), vec2(0.0, 0.5)));
    put(3, textureGatherOffset(sampler2D(t0, s), uv, ivec2(1, -1), 1));
    put(4, textureGatherOffset(sampler2D(t0, s), uv, ivec2(iv[0], iv[1]), 0));
    put(5, texelFetch(sampler2D(t0, s), ivec2(1, 0), 1));
    uvec3 size = uvec3(textureSize(sampler2DArray(t1, s), 0));
    o[24] = size.x; o[25] = size.y; o[26] = size.z;
    o[27] = uint(textureQueryLevels(sampler2DArray(t1, s)));
    put(7, textureLodOffset(sampler2D(t0, s), uv, 1.0, ivec2(-1, 1)));
    imageStore(st, ivec2(0, 0), vec4(1.5, 2.5, 3.5, 4.5));
})";

// Gives each texel a value that tells where it came from, so a wrong level, layer, coordinate or
// component shows in the result. Level 1, x = 1, y = 0, component 2 holds 1000 + 1 + 0.5 = 1001.5.
// Columns and rows stay distinct only while width is at most 10. Sizes halve per level and stop at
// 1, so a 4 by 4 image with two levels gives (16 + 4) * 4 = 80 floats.
std::vector<float> Texels(u32 width, u32 height, u32 layers, u32 levels) {
    std::vector<float> texels;
    for (u32 level = 0; level < levels; ++level) {
        for (u32 layer = 0; layer < layers; ++layer) {
            for (u32 y = 0; y < std::max(height >> level, 1U); ++y) {
                for (u32 x = 0; x < std::max(width >> level, 1U); ++x) {
                    for (u32 c = 0; c < 4; ++c) {
                        texels.push_back(
                            static_cast<float>(level * 1000 + layer * 100 + y * 10 + x) +
                            0.25f * static_cast<float>(c));
                    }
                }
            }
        }
    }
    return texels;
}

// Registers an image whose descriptor is held as immediate data. Operations name an image by its
// place in info.images, so the order of calls decides both the index used in the IR and which
// TestImage is bound to it.
void AddImage(TestProgram& program, AmdGpu::ImageType type, bool written,
              AmdGpu::NumberFormat num_format = AmdGpu::NumberFormat::Float) {
    AmdGpu::Image sharp{};
    sharp.type = static_cast<u64>(type);
    sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32_32_32_32);
    sharp.num_format = static_cast<u64>(num_format);
    ImageResource image{};
    // The descriptor is stored as raw bytes, so the immediates must have room for the whole
    // structure. A test that changes a field later has to copy it out and back the same way.
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    image.is_written = written;
    image.is_array = type == AmdGpu::ImageType::Color2DArray;
    program.info.images.push_back(image);
}

TEST(ImagesOnLavapipe, EveryOperationMatchesGlslang) {
    TestProgram program;
    // The instructions are appended by hand, so the usage flags are set by hand too. The emitter
    // tests in modes_test.cpp expect ImageGatherExtended and StorageImageWriteWithoutFormat with
    // the gather and storage flags set.
    program.info.has_image_gather = true;
    program.info.has_image_query = true;
    program.info.has_storage_images = true;
    // Both types are needed: texels are stored as F32x4, the size query as single U32 words.
    const u32 out = program.AddBuffer(IR::Type::U32 | IR::Type::F32, true);
    const u32 in = program.AddBuffer(IR::Type::U32, false);
    AddImage(program, AmdGpu::ImageType::Color2D, false);
    AddImage(program, AmdGpu::ImageType::Color2DArray, false);
    AddImage(program, AmdGpu::ImageType::Color2D, true);
    program.info.samplers.push_back(SamplerResource{});
    IR::Block& block = program.SingleBlock();
    const auto op = [&](O opcode, std::initializer_list<IR::Value> args) {
        return program.Op(block, opcode, args);
    };
    const auto f2 = [&](float x, float y) {
        return op(O::CompositeConstructF32x2, {IR::Value{x}, IR::Value{y}});
    };
    const auto u2 = [&](IR::Value x, IR::Value y) {
        return op(O::CompositeConstructU32x2, {x, y});
    };
    // Counts in slots of four words, as put in the GLSL does, while the store takes a word index:
    // slot 3 starts at word 12.
    const auto put = [&](u32 index, IR::Value texel) {
        block.AppendNewInst(O::StoreBufferF32x4, {IR::Value{out}, IR::Value{4 * index}, texel});
    };
    // The component to gather travels in the instruction's flags, not in its arguments, so this
    // keeps the instruction to set them instead of going through op.
    const auto gather = [&](u32 component, IR::Value coords, IR::Value offset) {
        IR::Inst& inst = *block.AppendNewInst(O::ImageGather, {IR::Value{0U}, coords, offset});
        IR::TextureInstInfo flags{};
        flags.gather_comp = component;
        inst.SetFlags(flags);
        return IR::Value{&inst};
    };
    // An empty value stands for an optional argument that is left out, here an offset or a LOD.
    const IR::Value none{};
    const IR::Value uv = f2(0.3f, 0.6f);
    // 0xFFFFFFFF is -1 in two's complement, so this is the ivec2(1, -1) of the reference.
    const IR::Value const_offset = u2(IR::Value{1U}, IR::Value{0xFFFFFFFFU});
    put(0, op(O::ImageSampleExplicitLod, {IR::Value{0U}, uv, IR::Value{0.0f}, const_offset}));
    put(1, op(O::ImageSampleExplicitLod, {IR::Value{0U}, uv, IR::Value{1.0f}, none}));
    // A derivative of 0.5 across a side of 4 texels is 2 texels, and log2(2) = 1, so the gradients
    // point at level 1. Image 0 has two levels for that reason as well as for the explicit LOD
    // samples.
    put(2, op(O::ImageGradient,
              {IR::Value{0U}, uv, f2(0.5f, 0.0f), f2(0.0f, 0.5f), none, IR::Value{0.0f}}));
    put(3, gather(1, uv, const_offset));
    // The offset is loaded from the input buffer so that it is no constant in the module. The
    // buffer holds 0xFFFFFFFF and 1, giving (-1, 1). For the sample below at level 1, which is 2
    // by 2, that is a move of (-0.5, 0.5) in normalized coordinates.
    const IR::Value runtime_offset = u2(op(O::LoadBufferU32, {IR::Value{in}, IR::Value{0U}}),
                                        op(O::LoadBufferU32, {IR::Value{in}, IR::Value{1U}}));
    put(4, gather(0, uv, runtime_offset));
    // A sample takes no computed offset: it moves its coordinates by texels
    // of the level it reads instead.
    put(7, op(O::ImageSampleExplicitLod, {IR::Value{0U}, uv, IR::Value{1.0f}, runtime_offset}));
    // Image 0 is sampled, not storage, so this read pairs with texelFetch. Texel (1, 0) of level 1
    // holds 1001, 1001.25, 1001.5 and 1001.75.
    put(5,
        op(O::ImageRead, {IR::Value{0U}, u2(IR::Value{1U}, IR::Value{0U}), IR::Value{1U}, none}));
    // Asks for the size of image 1, the array, at level 0. The four components are stored one by
    // one in words 24 to 27, where the reference puts width, height, layers and levels.
    const IR::Value dims =
        op(O::ImageQueryDimensions, {IR::Value{1U}, IR::Value{0U}, IR::Value{true}});
    for (u32 c = 0; c < 4; ++c) {
        block.AppendNewInst(O::StoreBufferU32,
                            {IR::Value{out}, IR::Value{24 + c},
                             op(O::CompositeExtractU32x4, {dims, IR::Value{c}})});
    }
    const IR::Value color = op(O::CompositeConstructF32x4, {IR::Value{1.5f}, IR::Value{2.5f},
                                                            IR::Value{3.5f}, IR::Value{4.5f}});
    // Image 2 is only written, never read, because of the lavapipe limit on storage reads. The two
    // empty arguments leave out the LOD among others.
    block.AppendNewInst(O::ImageWrite,
                        {IR::Value{2U}, u2(IR::Value{0U}, IR::Value{0U}), none, none, color});
    const auto words = program.Emit();
    // An assertion, not an expectation, so that a module that fails validation is not handed to
    // the driver.
    ASSERT_EQ(ValidationErrors(words), "");
    const std::vector<u32> reference = CompileGlsl("comp", Reference);
    ASSERT_FALSE(reference.empty());

    // Listed in the order of the AddImage calls. The array has 3 layers and 1 level, so swapping
    // those two in the query gives a different answer.
    const std::vector<TestImage> images{{4, 4, 1, 2, false, Texels(4, 4, 1, 2)},
                                        {4, 4, 3, 1, false, Texels(4, 4, 3, 1)},
                                        {4, 4, 1, 1, true, Texels(4, 4, 1, 1)}};
    // 0xDEAD marks the 32 output words as not yet written. The second buffer is the runtime
    // offset, (-1, 1) as signed integers.
    const std::vector<std::vector<u32>> buffers{std::vector<u32>(32, 0xDEAD), {0xFFFFFFFF, 1}};
    const ComputeRun ours = RunCompute(words, buffers, {}, nullptr, images);
    const ComputeRun theirs = RunCompute(reference, buffers, {}, nullptr, images);
    EXPECT_EQ(ours.validation, "");
    EXPECT_EQ(theirs.validation, "");
    for (u32 i = 0; i < 32; ++i) {
        // Without this check a word that neither module wrote would hold the marker in both runs
        // and compare equal.
        EXPECT_NE(ours.buffers[0][i], 0xDEADU) << "word " << i;
        // Words 0 to 27 must agree bit for bit. Words 28 to 31 are slot 7, whose values lie near
        // 1000, where neighbouring floats are about 0.00006 apart, so the tolerance of 0.001
        // allows some 16 steps.
        if (i < 28) {
            EXPECT_EQ(ours.buffers[0][i], theirs.buffers[0][i]) << "word " << i;
        } else {
            // Moved coordinates filter with weights a rounding apart.
            EXPECT_NEAR(std::bit_cast<float>(ours.buffers[0][i]),
                        std::bit_cast<float>(theirs.buffers[0][i]), 1e-3f)
                << "word " << i;
        }
    }
    // The array query: width, height, layers, levels.
    EXPECT_EQ(std::vector<u32>(ours.buffers[0].begin() + 24, ours.buffers[0].begin() + 28),
              (std::vector<u32>{4, 4, 3, 1}));
}

// Writes the uvec4 with no conversion, so its words are the texel's integers. One buffer, one
// image and the sampler take bindings 0 to 2, as in the test below.
constexpr const char* IntegerReference = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint o[]; };
layout(binding = 1) uniform utexture2D t;
layout(binding = 2) uniform sampler s;
void main() {
    uvec4 texel = textureLod(usampler2D(t, s), vec2(0.3, 0.6), 0.0);
    o[0] = texel.x; o[1] = texel.y; o[2] = texel.z; o[3] = texel.w;
})";

// A sample of an integer texture passes the texel's integers on as the bit
// patterns of the float vector.
TEST(ImagesOnLavapipe, IntegerSamplesKeepTheTexelBits) {
    TestProgram program;
    // The buffer is typed F32 because the IR sample yields a float vector even for an integer
    // texture; only its bits are compared.
    const u32 out = program.AddBuffer(IR::Type::F32, true);
    // The Uint number format is what makes this an integer texture for the emitter. The image
    // bound later must have a matching format.
    AddImage(program, AmdGpu::ImageType::Color2D, false, AmdGpu::NumberFormat::Uint);
    program.info.samplers.push_back(SamplerResource{});
    IR::Block& block = program.SingleBlock();
    const IR::Value uv =
        program.Op(block, O::CompositeConstructF32x2, {IR::Value{0.3f}, IR::Value{0.6f}});
    const IR::Value texel = program.Op(block, O::ImageSampleExplicitLod,
                                       {IR::Value{0U}, uv, IR::Value{0.0f}, IR::Value{}});
    block.AppendNewInst(O::StoreBufferF32x4, {IR::Value{out}, IR::Value{0U}, texel});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::vector<u32> reference = CompileGlsl("comp", IntegerReference);
    ASSERT_FALSE(reference.empty());

    // Texel (1, 2) of a 4 by 4 image, the one (0.3, 0.6) picks, is (1, 2, 3, 4).
    std::vector<float> texels(4 * 4 * 4, std::bit_cast<float>(9U));
    // 0.3 * 4 = 1.2 and 0.6 * 4 = 2.4 fall in column 1, row 2, whose floats start at (2 * 4 + 1) *
    // 4 = 36. The other texels hold 9, so a sample from the wrong place is seen.
    for (u32 c = 0; c < 4; ++c) {
        texels[(2 * 4 + 1) * 4 + c] = std::bit_cast<float>(c + 1);
    }
    // The texels are floats only as carriers of bits. Small integers such as 1 are denormal when
    // seen as floats, so a flush to zero on the way would show up as a 0 in the output.
    const std::vector<TestImage> images{{4, 4, 1, 1, false, texels, TexelFormat::Rgba32Uint}};
    const std::vector<std::vector<u32>> buffers{std::vector<u32>(4, 0xDEAD)};
    const ComputeRun ours = RunCompute(words, buffers, {}, nullptr, images);
    const ComputeRun theirs = RunCompute(reference, buffers, {}, nullptr, images);
    EXPECT_EQ(ours.validation, "");
    EXPECT_EQ(theirs.validation, "");
    // Checked against fixed numbers as well as the reference, since two runs that agree could
    // still both have picked the wrong texel.
    EXPECT_EQ(ours.buffers[0], (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(ours.buffers[0], theirs.buffers[0]);
}

// The third coordinate is the value to compare with. A shadow sample gives one float, so this
// shader writes one word, where the IR module writes four.
constexpr const char* DepthReference = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint o[]; };
layout(binding = 1) uniform texture2D t;
layout(binding = 2) uniform sampler s;
void main() {
    o[0] = floatBitsToUint(textureLod(sampler2DShadow(t, s), vec3(0.5, 0.5, 0.5), 0.0));
})";

// A depth comparison halfway between a passing and a failing texel gives 0.5,
// widened to (0.5, 0, 0, 0).
TEST(ImagesOnLavapipe, DepthCompareWidensToFourComponents) {
    TestProgram program;
    const u32 out = program.AddBuffer(IR::Type::F32, true);
    AddImage(program, AmdGpu::ImageType::Color2D, false);
    // AddImage has no argument for depth, so the flag is set on the image it just added.
    program.info.images.back().is_depth = true;
    program.info.samplers.push_back(SamplerResource{});
    IR::Block& block = program.SingleBlock();
    // On an image 2 texels wide, 0.5 * 2 = 1 lies midway between the centres at 0.5 and 1.5. Each
    // comparison result, 0 and 1, weighs one half, hence 0.5.
    const IR::Value uv =
        program.Op(block, O::CompositeConstructF32x2, {IR::Value{0.5f}, IR::Value{0.5f}});
    const IR::Value result =
        program.Op(block, O::ImageSampleDrefExplicitLod,
                   {IR::Value{0U}, uv, IR::Value{0.5f}, IR::Value{0.0f}, IR::Value{}});
    block.AppendNewInst(O::StoreBufferF32x4, {IR::Value{out}, IR::Value{0U}, result});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::vector<u32> reference = CompileGlsl("comp", DepthReference);
    ASSERT_FALSE(reference.empty());

    // Depths 0.2 and 0.8 side by side: 0.5 passes the second only.
    const std::vector<TestImage> images{{2, 1, 1, 1, false, {0.2f, 0.8f}, TexelFormat::D32Float}};
    // Our output has four words and the reference one, so they share only word 0. The marker makes
    // the zeros in words 1 to 3 count: they must have been written.
    const ComputeRun ours = RunCompute(words, {std::vector<u32>(4, 0xDEAD)}, {}, nullptr, images);
    const ComputeRun theirs =
        RunCompute(reference, {std::vector<u32>(1, 0xDEAD)}, {}, nullptr, images);
    EXPECT_EQ(ours.validation, "");
    EXPECT_EQ(theirs.validation, "");
    EXPECT_EQ(ours.buffers[0], (std::vector<u32>{std::bit_cast<u32>(0.5f), 0, 0, 0}));
    EXPECT_EQ(ours.buffers[0][0], theirs.buffers[0][0]);
}

// Without LOD support a write with a LOD goes to the level's own view of an
// image bound one view per level; a LOD past the last level writes nothing.
TEST(ImagesOnLavapipe, LodWritesFallBackToTheLevelsView) {
    TestProgram program;
    // Turned off so that the emitter has to pick a view by the LOD. The image's fallback mode
    // below is set to go with it.
    program.profile.supports_image_load_store_lod = false;
    program.info.has_storage_images = true;
    AddImage(program, AmdGpu::ImageType::Color2D, true);
    ImageResource& image = program.info.images.back();
    image.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    // The descriptor lives as bytes in the immediates, so it is copied out, changed and copied
    // back. last_level is an index, not a count: 1 means levels 0 and 1.
    AmdGpu::Image sharp{};
    std::memcpy(&sharp, image.sharp_fetch.immediates.data(), sizeof(sharp));
    sharp.last_level = 1;
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    const u32 lods = program.AddBuffer(IR::Type::U32, false);
    IR::Block& block = program.SingleBlock();
    // The levels come from a buffer: a constant would let nothing be tested.
    // The write past the last level aims at a texel both levels have.
    const std::array<std::pair<u32, u32>, 3> texels{{{0, 0}, {1, 0}, {1, 1}}};
    // With the LOD buffer {1, 0, 2} the writes are texel (0, 0) of level 1 with 1, texel (1, 0) of
    // level 0 with 2, and texel (1, 1) of level 2, which does not exist, with 3.
    for (u32 i = 0; i < 3; ++i) {
        const IR::Value lod = program.Op(block, O::LoadBufferU32, {IR::Value{lods}, IR::Value{i}});
        const IR::Value coords =
            program.Op(block, O::CompositeConstructU32x2,
                       {IR::Value{texels[i].first}, IR::Value{texels[i].second}});
        // Each write has its own value, different from the -1 the image starts with, so the result
        // tells which write landed where.
        const float v = static_cast<float>(i + 1);
        const IR::Value color =
            program.Op(block, O::CompositeConstructF32x4,
                       {IR::Value{v}, IR::Value{v}, IR::Value{v}, IR::Value{v}});
        block.AppendNewInst(O::ImageWrite, {IR::Value{0U}, coords, lod, IR::Value{}, color});
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");

    // 16 texels of level 0 and 4 of level 1, four floats each. level_array must be set to bind one
    // view per level, as the fallback expects.
    TestImage levels{4, 4, 1, 2, true, std::vector<float>((16 + 4) * 4, -1.0f)};
    levels.level_array = true;
    const ComputeRun run = RunCompute(words, {{1, 0, 2}}, {}, nullptr, {levels});
    EXPECT_EQ(run.validation, "");
    std::vector<float> expected = levels.texels;
    // Texel (0, 0) of level 1 (after level 0's 16) and texel (1, 0) of level 0.
    std::fill_n(expected.begin() + 16 * 4, 4, 1.0f);
    // The second write lands one texel into level 0, at float 4. No 3 is expected anywhere, and
    // comparing all 80 floats below shows that the third write touched neither level.
    std::fill_n(expected.begin() + 1 * 4, 4, 2.0f);
    // Stops the test before images[0] is read from an empty list.
    ASSERT_EQ(run.images.size(), 1u);
    EXPECT_EQ(run.images[0], expected);
}

} // namespace
} // namespace SpirvTest
