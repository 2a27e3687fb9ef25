// Image emitters, the auxiliary tessellation stages and the clip-distance
// discard shader in modules that spirv-val checks, read back with
// spirv-dis where the operands matter.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "child_process.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_tools.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;
using Backend::SPIRV::AuxShaderType;

// Modules are built from hand-made IR, or by calling the emitters directly, then checked by the
// validator and read back as text. The image tests describe resources with ImageSpec, register
// them through AddImage and pass the returned handle to the image instructions. The auxiliary
// tessellation and discard shaders need no IR: they are generated from fragment inputs or from an
// output map. Cases that must stop run in a child process and are judged by exit code 23 and the
// message.
IR::Value U(u32 value) {
    return IR::Value{value};
}

IR::Value F(float value) {
    return IR::Value{value};
}

// The defaults describe a sampled, single-level 2D float image, so a test names only what differs.
// It does so with designated initializers, which C++ accepts only in declaration order, so moving
// a field here can break the callers.
struct ImageSpec {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    AmdGpu::NumberFormat num_format = AmdGpu::NumberFormat::Float;
    bool is_written = false;
    u32 last_level = 0;
    MipStorageFallbackMode fallback = MipStorageFallbackMode::None;
    bool is_array = false;
};

// Adds an image (and, when sampled, a sampler); returns the handle.
u32 AddImage(TestProgram& program, const ImageSpec& spec) {
    AmdGpu::Image sharp{};
    sharp.type = static_cast<u64>(spec.type);
    sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32_32_32_32);
    sharp.num_format = static_cast<u64>(spec.num_format);
    sharp.last_level = spec.last_level;
    ImageResource image{};
    // The descriptor is copied bit for bit into the immediate words of the resource's sharp_fetch,
    // so the image's properties come from these words and not from user data.
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    image.is_written = spec.is_written;
    image.mip_fallback_mode = spec.fallback;
    image.is_array = spec.is_array;
    program.info.images.push_back(image);
    // Or-ing keeps the flag set by an earlier storage image when a sampled one is added after it.
    program.info.has_storage_images |= spec.is_written;
    const u32 index = static_cast<u32>(program.info.images.size() - 1);
    // A storage image gets no sampler, so its handle is the bare image index.
    if (spec.is_written) {
        return index;
    }
    program.info.samplers.push_back(SamplerResource{});
    // The image index sits in the low 16 bits and the sampler index above it. The second sampled
    // image of a program gets image 1 and sampler 1, which makes the handle 0x10001. The two
    // numbers part ways once a storage image has been added, since that takes an image index but
    // no sampler index.
    return index | (static_cast<u32>(program.info.samplers.size() - 1) << 16);
}

// The type of x alone picks the opcode, and anything but F32 counts as U32, so both components
// must have the same type.
IR::Value Vec2(TestProgram& program, IR::Block& block, IR::Value x, IR::Value y) {
    const O op =
        x.Type() == IR::Type::F32 ? O::CompositeConstructF32x2 : O::CompositeConstructU32x2;
    return program.Op(block, op, {x, y});
}

TEST(ImageModules, SamplingGathersAndQueriesInAFragmentShader) {
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    program.info.has_image_gather = true;
    program.info.has_image_query = true;
    IR::Block& block = program.SingleBlock();
    const u32 color = AddImage(program, {});
    const u32 integer = AddImage(program, {.num_format = AmdGpu::NumberFormat::Uint});
    const u32 array = AddImage(program, {.type = AmdGpu::ImageType::Color2DArray});
    const u32 msaa = AddImage(program, {.type = AmdGpu::ImageType::Color2DMsaa});
    const IR::Value coords = Vec2(program, block, F(0.5f), F(0.5f));
    const IR::Value icoords = Vec2(program, block, U(1), U(1));
    // 0xFFFFFFFF is -1 when read as signed, so this immediate offset must come out as the constant
    // (1, -1).
    const IR::Value const_offset = Vec2(program, block, U(1), U(0xFFFFFFFF));
    // The sample index is known only when the shader runs, so an offset built from it cannot be
    // folded into a constant.
    const IR::Value loaded =
        program.Op(block, O::GetAttributeU32, {IR::Value{IR::Attribute::SampleIndex}, U(0)});
    // The input is declared from this mask, so it has to be set before Emit, though not before the
    // instruction that reads it.
    program.info.loads.Set(IR::Attribute::SampleIndex, 0);
    const IR::Value runtime_offset = Vec2(program, block, loaded, U(0));
    // A braced list is evaluated from left to right, so the instructions enter the block in the
    // order written here. The operands vary on purpose: empty values stand for absent ones, and
    // offsets are constant in some calls and computed in others.
    std::vector<IR::Value> results{
        program.Op(block, O::ImageSampleImplicitLod, {U(color), coords, IR::Value{}, IR::Value{}}),
        program.Op(block, O::ImageSampleImplicitLod, {U(color), coords, F(1.0f), runtime_offset}),
        program.Op(block, O::ImageSampleExplicitLod, {U(color), coords, F(0.0f), const_offset}),
        program.Op(block, O::ImageSampleDrefImplicitLod,
                   {U(color), coords, F(0.5f), IR::Value{}, IR::Value{}}),
        program.Op(block, O::ImageSampleDrefExplicitLod,
                   {U(color), coords, F(0.5f), F(0.0f), IR::Value{}}),
        program.Op(block, O::ImageGradient,
                   {U(color), coords, coords, IR::Value{}, IR::Value{}, F(0.0f)}),
        program.Op(block, O::ImageGather, {U(color), coords, runtime_offset}),
        program.Op(block, O::ImageGatherDref, {U(color), coords, const_offset, F(0.5f)}),
        program.Op(block, O::ImageSampleExplicitLod, {U(integer), coords, F(0.0f), IR::Value{}}),
        program.Op(block, O::ImageRead, {U(msaa), icoords, IR::Value{}, U(5)}),
        program.Op(block, O::ImageRead, {U(color), icoords, U(0), IR::Value{}}),
    };
    program.Op(block, O::ImageQueryDimensions, {U(array), U(0), IR::Value{true}});
    program.Op(block, O::ImageQueryDimensions, {U(msaa), U(0), IR::Value{true}});
    program.Op(block, O::ImageQueryLod, {U(color), coords});
    program.info.stores.Set(IR::Attribute::RenderTarget0, 0);
    // The first component of each texel is stored to a render target, so every result in the list
    // has a user.
    for (const IR::Value& texel : results) {
        block.AppendNewInst(O::SetAttribute,
                            {IR::Value{IR::Attribute::RenderTarget0},
                             program.Op(block, O::CompositeExtractF32x4, {texel, U(0)}), U(0)});
    }
    const auto words = program.Emit();
    // A module that fails validation ends the test here, before its text is searched.
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // No operands still writes the mask word; a computed offset is dropped
    // from a sample and kept on a gather; immediates become (1, -1).
    EXPECT_NE(LineWith(text, "OpImageSampleImplicitLod").find(" None"), std::string::npos) << text;
    // Only the second sample was given a bias, so this word picks out the sample with the computed
    // offset.
    const std::string biased = LineWith(text, " Bias ");
    ASSERT_NE(biased, "");
    EXPECT_EQ(biased.find("Offset"), std::string::npos) << biased;
    EXPECT_NE(LineWith(text, "OpImageGather").find(" Offset %"), std::string::npos) << text;
    EXPECT_NE(text.find("OpConstantComposite %i32vec2_id %i32_id_1 %i32_id_n1"), std::string::npos)
        << text;
    EXPECT_NE(LineWith(text, "OpImageDrefGather").find("ConstOffset"), std::string::npos);
    // One derivative only: no Grad.
    EXPECT_EQ(CountLines(text, " Grad "), 0u);
    // Sample 5 wraps by the image's count; a one-sample fetch has no Sample.
    EXPECT_EQ(CountLines(text, "OpUMod"), 1u);
    // The single query supplies the divisor for that wrap. Asking for the dimensions of the
    // multisampled image adds none.
    EXPECT_EQ(CountLines(text, "OpImageQuerySamples"), 1u);
    EXPECT_EQ(CountLines(text, "Sample %"), 1u);
}

// A computed offset on a sample moves its coordinates by texels of the level
// it reads; a gather keeps it as an operand. Neither warns.
TEST(ImageModules, ARuntimeOffsetOnASampleMovesItsCoordinates) {
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    program.info.has_image_gather = true;
    program.info.has_image_query = true;
    program.info.loads.Set(IR::Attribute::SampleIndex, 0);
    IR::Block& block = program.SingleBlock();
    const u32 color = AddImage(program, {});
    const IR::Value coords = Vec2(program, block, F(0.5f), F(0.5f));
    const IR::Value loaded =
        program.Op(block, O::GetAttributeU32, {IR::Value{IR::Attribute::SampleIndex}, U(0)});
    // One loaded component is enough to make the whole offset a computed one, although the other
    // is the constant 0.
    const IR::Value offset = Vec2(program, block, loaded, U(0));
    program.Op(block, O::ImageSampleImplicitLod, {U(color), coords, F(1.0f), offset});
    program.Op(block, O::ImageGather, {U(color), coords, offset});
    const std::vector<u32> words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // The level query tells which level the implicit sample will read, and the size query gives
    // that level's extent. Texels divided by the extent are a shift in normalized coordinates: one
    // texel on a level 64 wide moves x by 1/64. The gather needs neither query, hence one of each.
    EXPECT_EQ(CountLines(text, "OpImageQueryLod"), 1u) << text;
    EXPECT_EQ(CountLines(text, "OpImageQuerySizeLod"), 1u) << text;
    EXPECT_EQ(LineWith(text, "OpImageSampleImplicitLod").find("Offset"), std::string::npos);
    EXPECT_NE(LineWith(text, "OpImageGather").find(" Offset "), std::string::npos);
}

// A multisampled array answers (width, height, layers) from the level-less
// size query and one level.
TEST(ImageModules, MultisampledArraySizeIsWidthHeightLayersAndOneLevel) {
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    program.info.has_image_query = true;
    IR::Block& block = program.SingleBlock();
    const u32 msaa_array =
        AddImage(program, {.type = AmdGpu::ImageType::Color2DMsaaArray, .is_array = true});
    const IR::Value size =
        program.Op(block, O::ImageQueryDimensions, {U(msaa_array), U(0), IR::Value{true}});
    program.info.stores.Set(IR::Attribute::RenderTarget0, 0);
    // All four words of the answer are used. They are integers, and the attribute store takes
    // floats, so each is reinterpreted bit for bit and not converted.
    for (u32 c = 0; c < 4; ++c) {
        const IR::Value word = program.Op(block, O::CompositeExtractU32x4, {size, U(c)});
        block.AppendNewInst(O::SetAttribute, {IR::Value{IR::Attribute::RenderTarget0},
                                              program.Op(block, O::BitCastF32U32, {word}), U(c)});
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    EXPECT_EQ(CountLines(text, "OpImageQuerySizeLod"), 0u) << text;
    EXPECT_EQ(CountLines(text, "OpImageQueryLevels"), 0u) << text;
    // The space at the end keeps OpImageQuerySizeLod from matching.
    const std::string query = LineWith(text, "OpImageQuerySize ");
    ASSERT_NE(query, "") << text;
    EXPECT_NE(query.find("%u32vec3_id"), std::string::npos) << query;
    // Cuts the result id out of the line: from "%42 = OpImageQuerySize ..." it takes "%42". The id
    // is then looked for in the construction of the answer, where the three-component size fills
    // the first places and the constant 1 fills the level count.
    const size_t start = query.find('%');
    const std::string result = query.substr(start, query.find(" = ") - start);
    EXPECT_NE(text.find("OpCompositeConstruct %u32vec4_id " + result + " %u32_id_1"),
              std::string::npos)
        << text;
}

// The view types without a size form (a cube view, here) stop.
TEST(ImageModules, DimensionsOfAnUnsizedViewTypeStop) {
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        TestProgram program{HwStage::Fragment, SwStage::Fragment};
        const u32 handle = AddImage(program, {});
        Backend::Bindings bindings{};
        Backend::SPIRV::EmitContext ctx{program.profile, program.runtime_info, program.info,
                                        bindings};
        // The context is built from a valid 2D image and the view type is replaced afterwards, so
        // construction succeeds and only the emitter called below meets the cube type. Its value
        // is the 11 in the message.
        ctx.images[0].view_type = AmdGpu::ImageType::Cube;
        (void)Backend::SPIRV::EmitImageQueryDimensions(ctx, nullptr, handle, ctx.u32_zero_value,
                                                       true);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Dimensions of an image of view type 11"), std::string::npos)
        << exit.err;
}

// The same program is emitted with and without support for a level operand on storage images. The
// results are chained, each texel read being written to another image, so reads and writes both
// appear in the module.
TEST(ImageModules, StorageReadsWritesAndTheLevelFallback) {
    for (const bool lod_support : {true, false}) {
        SCOPED_TRACE(lod_support);
        TestProgram program;
        program.profile.supports_image_load_store_lod = lod_support;
        IR::Block& block = program.SingleBlock();
        const u32 plain = AddImage(program, {.is_written = true});
        // A last level of 2 means levels 0, 1 and 2. The fallback mode is what lets an access
        // choose among them when the device takes no level operand.
        const u32 levels = AddImage(program, {.is_written = true,
                                              .last_level = 2,
                                              .fallback = MipStorageFallbackMode::DynamicIndex});
        const u32 integer =
            AddImage(program, {.num_format = AmdGpu::NumberFormat::Sint, .is_written = true});
        const IR::Value coords = Vec2(program, block, U(1), U(2));
        const IR::Value texel =
            program.Op(block, O::ImageRead, {U(plain), coords, IR::Value{}, IR::Value{}});
        block.AppendNewInst(O::ImageWrite, {U(levels), coords, U(1), IR::Value{}, texel});
        const IR::Value level_texel =
            program.Op(block, O::ImageRead, {U(levels), coords, U(2), IR::Value{}});
        block.AppendNewInst(O::ImageWrite,
                            {U(integer), coords, IR::Value{}, IR::Value{}, level_texel});
        program.Op(block, O::ImageQueryDimensions, {U(plain), U(0), IR::Value{false}});
        const auto words = program.Emit();
        ASSERT_EQ(ValidationErrors(words), "");
        const std::string text = Disassemble(words);
        // Without level support each of the three levels is tested with a
        // constant index, for the write and for the read.
        EXPECT_EQ(CountLines(text, "OpSelectionMerge"), lod_support ? 0u : 6u);
        // One write and one read name a level, both on the same image. The accesses without a
        // level must not gain the operand.
        EXPECT_EQ(CountLines(text, " Lod %"), lod_support ? 2u : 0u);
        EXPECT_EQ(CountLines(text, "OpImageQuerySize "), 1u);
    }
}

TEST(ImageModules, CubeFaceIndexImportsTheGcnSetOnce) {
    TestProgram program;
    program.profile.supports_native_cube_calc = true;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::F32, true);
    const IR::Value cube =
        program.Op(block, O::CompositeConstructF32x3, {F(1.0f), F(0.0f), F(0.0f)});
    // Two uses are needed to show that the second one shares the import made for the first.
    for (u32 i = 0; i < 2; ++i) {
        block.AppendNewInst(O::StoreBufferF32,
                            {U(out), U(i), program.Op(block, O::CubeFaceIndex, {cube})});
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    EXPECT_EQ(CountLines(Disassemble(words), "OpExtInstImport \"SPV_AMD_gcn_shader\""), 1u);
}

// The first number of each entry is the one the tests look for as a location. The entry that is
// not carried has number 1, so a decoration with Location 1 would show that it slipped through.
HwFragmentRuntimeInfo ThreeInputs() {
    HwFragmentRuntimeInfo fs{};
    fs.num_inputs = 3;
    fs.inputs[0] = {0, false, false, 0};
    fs.inputs[1] = {1, true, false, 0}; // not carried
    fs.inputs[2] = {5, true, true, 0};  // carried
    return fs;
}

TEST(AuxiliaryShaders, EveryKindValidatesAndCarriesTheInputs) {
    for (const AuxShaderType type :
         {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
        SCOPED_TRACE(static_cast<int>(type));
        for (const u32 num_inputs : {0U, 3U}) {
            HwFragmentRuntimeInfo fs = ThreeInputs();
            // The entries stay filled in even when the count is 0, so the run without inputs shows
            // that the count decides and not the contents.
            fs.num_inputs = num_inputs;
            const auto words = Backend::SPIRV::EmitAuxilaryTessShader(type, fs);
            ASSERT_EQ(SiritTest::Validate(words, "vulkan1.2").output, "");
            const std::string text = Disassemble(words);
            // Two carried inputs, each on the input and the output side.
            EXPECT_EQ(CountLines(text, "Location"), num_inputs == 0 ? 0u : 4u);
            // The second carried input must keep its number 5. Were the carried inputs closed up,
            // it would move to 1 and be caught here.
            EXPECT_EQ(CountLines(text, "Location 1"), 0u);
            const bool tcs = type != AuxShaderType::PassthroughTES;
            // The outer and the inner level are both declared by the control shaders. The
            // evaluation shader passes vertices through and declares neither.
            EXPECT_EQ(CountLines(text, "BuiltIn TessLevel"), tcs ? 2u : 0u);
        }
    }
}

TEST(AuxiliaryShaders, MoreThan32InputsStop) {
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        HwFragmentRuntimeInfo fs{};
        fs.num_inputs = 33;
        (void)Backend::SPIRV::EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, fs);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Fragment shader has 33 inputs"), std::string::npos) << exit.err;
}

// The value 3 is none of the kinds tested above, and the message must repeat it.
TEST(AuxiliaryShaders, AnUnknownKindStops) {
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        (void)Backend::SPIRV::EmitAuxilaryTessShader(static_cast<AuxShaderType>(3),
                                                     HwFragmentRuntimeInfo{});
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Unreachable code!\nAuxiliary shader type 3"), std::string::npos)
        << exit.err;
}

using OutputMap = std::array<std::array<Output, 4>, 3>;

// Relies on the clip distance enumerators following one another from ClipDist0, so that
// ClipDist(3) is the fourth.
Output ClipDist(u32 n) {
    return static_cast<Output>(static_cast<u32>(Output::ClipDist0) + n);
}

TEST(DiscardShader, ReadsTheEmulatedDistancesAtLocationZero) {
    OutputMap map{};
    for (auto& row : map) {
        row.fill(Output::None);
    }
    // Row 0 is the miscellaneous vector; the distances follow in row 1.
    map[0][0] = Output::PointSize;
    // Three clip distances share the row with a cull distance in component 2. The place in the row
    // is the component of the vector that is read.
    map[1] = {ClipDist(0), ClipDist(1), Output::CullDist0, ClipDist(3)};
    const auto words = Backend::SPIRV::EmitDiscardFragmentShader(map);
    ASSERT_EQ(SiritTest::Validate(words, "vulkan1.2").output, "");
    const std::string text = Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %ccdist0_in Location 0"), std::string::npos) << text;
    // One discard for each clip distance; the cull distance gets none.
    EXPECT_EQ(CountLines(text, "OpDemoteToHelperInvocation"), 3u);
    // The plane keeps its component number. Counting clip distances only would have made the last
    // one plane 2, reading the cull distance's value.
    EXPECT_NE(text.find("%plane3 = OpCompositeExtract %float %ccdist0 3"), std::string::npos)
        << text;

    // A value-initialized map names no clip distance, so the shader is still a valid module but
    // discards nothing.
    OutputMap empty{};
    const auto none = Backend::SPIRV::EmitDiscardFragmentShader(empty);
    ASSERT_EQ(SiritTest::Validate(none, "vulkan1.2").output, "");
    EXPECT_EQ(CountLines(Disassemble(none), "OpDemoteToHelperInvocation"), 0u);
}

TEST(DiscardShader, DistancesTheVectorCannotHoldStop) {
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        OutputMap map{};
        // The shader reads a single vector, whose components 0 to 3 hold the first four distances.
        // Number 4 would need a fifth component, so it must be refused and not dropped silently.
        map[2][0] = ClipDist(4);
        (void)Backend::SPIRV::EmitDiscardFragmentShader(map);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("ClipDist4 has no component"), std::string::npos) << exit.err;
}

} // namespace
} // namespace SpirvTest
