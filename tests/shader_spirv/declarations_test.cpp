// What the emit context declares for each stage and resource list, read
// back from spirv-dis of empty-body modules that pass spirv-val.

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "test_program.h"
#include "video_core/amdgpu/resource.h"

namespace SpirvTest {
namespace {

using IR::Attribute;

// Configures a program's stage, resources and device profile, emits it with an empty body, and
// matches the disassembled declarations as text. EmitEmpty does the emission and returns validator
// messages beside the disassembly; ExpectLines and the direct CountLines checks then look for
// fragments of lines. Everything that influences a declaration has to be set before EmitEmpty
// runs, as nothing in the body can ask for it. Tests that care about binding numbers pass their
// own counters, which emission advances.
struct Emitted {
    std::string errors;
    std::string text;
};

// Adds the program's only block itself, so callers hand in a program without a body and use it for
// one emission. Errors are returned rather than asserted, which lets a caller decide whether
// validation applies to its case. The counters in bindings are changed in place and can be read
// afterwards.
Emitted EmitEmpty(TestProgram& program, Backend::Bindings& bindings) {
    program.SingleBlock();
    const std::vector<u32> words = program.Emit(bindings);
    return {ValidationErrors(words), WithEntryNamed(Disassemble(words))};
}

// For tests that do not look at the counters: numbering starts at zero and the final counts are
// dropped.
Emitted EmitEmpty(TestProgram& program) {
    Backend::Bindings bindings{};
    return EmitEmpty(program, bindings);
}

// Requires exactly one match, so a declaration emitted twice fails just as a missing one does. The
// needles may be parts of a line, which means each must be specific enough to match a single line.
void ExpectLines(const std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_EQ(CountLines(text, line), 1u) << line << "\n" << text;
    }
}

// One row of the stage table. The setup callback runs on a freshly built program just before
// emission, and absent may be left out when a case has nothing to rule out.
struct StageCase {
    const char* name;
    HwStage hw_stage;
    SwStage sw_stage;
    std::function<void(TestProgram&)> setup;
    std::vector<std::string> lines;    // each appears exactly once
    std::vector<std::string> absent{}; // none appears
};

TEST(EmitDeclarations, LocationsOfEveryStage) {
    const StageCase cases[] = {
        {"vertex on the vertex stage",
         HwStage::Vertex,
         SwStage::Vertex,
         [](TestProgram& p) {
             // The emulated clip distance is an ordinary output at location 0 here, which moves
             // every parameter up by one: Param0 goes to 1 and Param2 to 3. The fragment case with
             // emulation below expects the same shift on its inputs, and the two must agree for
             // the stages to link.
             p.profile.needs_clip_distance_emulation = true;
             p.info.stores.Set(Attribute::ClipDistance, 0);
             p.info.stores.Set(Attribute::Param0, 0);
             p.info.stores.Set(Attribute::Param2, 1);
             p.runtime_info.hw.vs.motion_vectors = true;
         },
         {"OpDecorate %out_attr0 Location 1", "OpDecorate %out_attr2 Location 3",
          "OpDecorate %cldist_attr0 Location 0", "OpDecorate %motion_cur Location 30",
          "OpDecorate %motion_prev Location 31", "OpDecorate %motion_addresses DescriptorSet 1",
          "OpDecorate %motion_addresses Binding 0", "OpCapability DrawParameters",
          "OpCapability PhysicalStorageBufferAddresses"},
         {"BuiltIn ClipDistance"}},
        {"vertex on the local stage",
         HwStage::Local,
         SwStage::Vertex,
         [](TestProgram& p) {
             // On the local stage the parameters leave through one out_attrs variable from
             // location 0 instead of an output per parameter, so storing Param0 must not create
             // out_attr0.
             p.runtime_info.hw.ls.ls_stride = 32;
             p.info.stores.Set(Attribute::Param0, 0);
         },
         {"OpDecorate %out_attrs Location 0", "%out_attrs = OpVariable"},
         {"out_attr0"}},
        {"vertex on the local stage without a stride", HwStage::Local, SwStage::Vertex,
         [](TestProgram& p) { p.runtime_info.hw.ls.ls_stride = 0; },
         {"BuiltIn Position"}, {"out_attrs"}},
        {"vertex on the export stage",
         HwStage::Export,
         SwStage::Vertex,
         [](TestProgram& p) {
             p.info.stores.Set(Attribute::Param1, 0);
             p.info.stores.Set(Attribute::ClipDistance, 0);
             // Emulation is requested but does not apply on the export stage: the real
             // ClipDistance built-in is used and Param1 keeps location 1 without a shift.
             p.profile.needs_clip_distance_emulation = true;
         },
         {"OpDecorate %out_attr1 Location 1", "BuiltIn ClipDistance"},
         {"cldist_attr0"}},
        {"tessellation control",
         HwStage::Hull,
         SwStage::TessellationControl,
         [](TestProgram& p) {
             // The control-point stride of 48 bytes fills 48 / 16 = 3 four-component locations, so
             // patch outputs start at location 3. The output vertex count comes from num_threads,
             // 4, and not from the 3 input points.
             p.runtime_info.sw.tcs = {.hs_output_cp_stride = 48,
                                      .num_input_control_points = 3,
                                      .num_threads = 4,
                                      .tess_type = {},
                                      .offchip_lds_enable = false,
                                      .ls_stride = 32,
                                      .hs_output_base = 0};
             // A bit mask of patch slots: bits 0 and 2 give patch_out0 at 3 + 0 = 3 and patch_out2
             // at 3 + 2 = 5. The unused slot 1 leaves a hole rather than closing up, so locations
             // depend only on the slot number.
             p.info.uses_patches = 0b101;
             p.info.stores_tess_level_outer = true;
             p.info.stores_tess_level_inner = true;
         },
         {"OpDecorate %in_attrs Location 0", "OpDecorate %out_attrs Location 0",
          "OpDecorate %patch_out0 Location 3", "OpDecorate %patch_out2 Location 5",
          "OpExecutionMode %main OutputVertices 4", "BuiltIn TessLevelOuter",
          "BuiltIn TessLevelInner"}},
        {"pass-through hull",
         HwStage::Hull,
         SwStage::TessellationControl,
         [](TestProgram& p) {
             // With a single thread and equal input and output strides, the output vertex count
             // follows the 3 input control points instead of num_threads.
             p.runtime_info.sw.tcs = {.hs_output_cp_stride = 16,
                                      .num_input_control_points = 3,
                                      .num_threads = 1,
                                      .tess_type = {},
                                      .offchip_lds_enable = false,
                                      .ls_stride = 16,
                                      .hs_output_base = 0};
         },
         {"OpExecutionMode %main OutputVertices 3"}},
        {"tessellation evaluation",
         HwStage::Vertex,
         SwStage::TessellationEval,
         [](TestProgram& p) {
             // The stride must be read the same way as in the control stage: 32 / 16 = 2 locations
             // for control points, so patch slot 1 is found at 2 + 1 = 3.
             p.runtime_info.sw.tes = {.hs_output_cp_stride = 32,
                                      .tess_type = AmdGpu::TessellationType::Triangle,
                                      .tess_topology = AmdGpu::TessellationTopology::TriangleCcw,
                                      .tess_partitioning =
                                          AmdGpu::TessellationPartitioning::FracOdd};
             p.info.uses_patches = 0b10;
             p.info.stores.Set(Attribute::Param0, 0);
         },
         {"OpDecorate %in_attrs Location 0", "OpDecorate %patch_in1 Location 3",
          "OpDecorate %out_attr0 Location 0", "OpExecutionMode %main Triangles",
          "OpExecutionMode %main SpacingFractionalOdd", "OpExecutionMode %main VertexOrderCcw"}},
        {"geometry",
         HwStage::Geometry,
         SwStage::Geometry,
         [](TestProgram& p) {
             // A rectangle list has no input mode of its own in SPIR-V and is taken in as
             // triangles.
             p.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::RectList;
             // A vertex data size of 12 yields two input attributes, and the absent list makes
             // sure no third one is declared. The outputs are counted separately, by num_attrs
             // below.
             p.runtime_info.hw.gs.in_vertex_data_size = 12;
             p.runtime_info.hw.gs.output_vertices = 3;
             p.runtime_info.hw.gs.num_invocations = 1;
             p.runtime_info.hw.gs.out_primitive[0] = AmdGpu::GsOutputPrimitiveType::TriangleStrip;
             p.info.gs_copy_data.num_attrs = 2;
         },
         {"OpDecorate %gs_in_attr0 Location 0", "OpDecorate %gs_in_attr1 Location 1",
          "OpDecorate %out_attr0 Location 0", "OpDecorate %out_attr1 Location 1",
          "OpExecutionMode %main Triangles", "OpExecutionMode %main OutputTriangleStrip",
          "%gl_in = OpVariable"},
         {"gs_in_attr2"}},
        {"geometry without attributes", HwStage::Geometry, SwStage::Geometry,
         [](TestProgram& p) {
             p.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
             // Zero vertex data has to give no attribute inputs at all, not a count that wraps
             // around.
             p.runtime_info.hw.gs.in_vertex_data_size = 0;
             p.runtime_info.hw.gs.output_vertices = 1;
             p.runtime_info.hw.gs.num_invocations = 1;
         },
         {"OpExecutionMode %main InputPoints"}, {"gs_in_attr"}},
        {"fragment with clip distances and motion vectors",
         HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p) {
             auto& fs = p.runtime_info.hw.fs;
             // Takes location 0 for the clip distance, so parameter index i is read from location
             // i + 1, matching the outputs of the vertex case.
             fs.clip_distance_emulation = true;
             fs.num_inputs = 4;
             for (u8 i = 0; i < 3; ++i) {
                 fs.inputs[i].param_index = i;
             }
             fs.motion_vectors = true;
             // Input 0 keeps its default and gets no check for a qualifier, while inputs 1 and 2
             // cover flat, and a primary qualifier combined with an auxiliary one.
             p.info.fs_interpolation[1].primary = Qualifier::Flat;
             p.info.fs_interpolation[2].primary = Qualifier::NoPerspective;
             p.info.fs_interpolation[2].auxiliary = Qualifier::Centroid;
             p.info.stores.Set(Attribute::RenderTarget0, 0);
         },
         {"OpDecorate %fs_in_attr0 Location 1", "OpDecorate %fs_in_attr1 Location 2",
          "OpDecorate %fs_in_attr2 Location 3", "OpDecorate %cldist_attr0 Location 0",
          "OpDecorate %fs_in_attr1 Flat", "OpDecorate %fs_in_attr2 NoPerspective",
          "OpDecorate %fs_in_attr2 Centroid", "OpDecorate %motion_vector Location 7",
          "OpDecorate %frag_color0 Location 0", "Location 30", "Location 31",
          "OpExecutionMode %main OriginUpperLeft"}},
        {"fragment with dual-source blending and depth",
         HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p) {
             auto& fs = p.runtime_info.hw.fs;
             // Both blend sources must share location 0 and differ only in Index, so the second
             // render target does not get location 1.
             fs.dual_source_blending = true;
             // The shader also stores depth below. Early tests would decide on the depth before
             // that store, so DepthReplacing is expected and EarlyFragmentTests is not.
             fs.depth_before_shader = true;
             fs.motion_vectors = true;
             // The component type of an output follows its color buffer's number format, which
             // makes frag_color1 a vector of unsigned words.
             fs.color_buffers[1].num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
             fs.num_inputs = 2;
             // An input with a default value needs no variable, so fs_in_attr0 must be missing.
             fs.inputs[0].is_default = true;
             // A default input that is also flat is still declared, at its parameter index 4;
             // is_default alone does not decide whether a variable exists.
             fs.inputs[1] = {.param_index = 4, .is_default = true, .is_flat = true, .default_value = 0};
             p.info.stores.Set(Attribute::RenderTarget0, 0);
             p.info.stores.Set(Attribute::RenderTarget1, 0);
             p.info.stores.Set(Attribute::Depth, 0);
         },
         {"OpDecorate %frag_color0 Index 0", "OpDecorate %frag_color1 Index 1",
          "OpDecorate %frag_color1 Location 0", "OpDecorate %fs_in_attr1 Location 4",
          "BuiltIn FragDepth", "OpExecutionMode %main DepthReplacing",
          "%frag_color1 = OpVariable %_ptr_Output_u32vec4_id"},
         {"EarlyFragmentTests", "fs_in_attr0"}},
        {"fragment with early tests", HwStage::Fragment, SwStage::Fragment,
         [](TestProgram& p) { p.runtime_info.hw.fs.depth_before_shader = true; },
         {"OpExecutionMode %main EarlyFragmentTests"}},
        {"fragment with barycentrics and a per-vertex input",
         HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p) {
             p.profile.supports_fragment_shader_barycentric = true;
             p.runtime_info.hw.fs.num_inputs = 1;
             p.info.fs_interpolation[0].primary = Qualifier::PerVertex;
             // The smooth and the per-sample smooth loads share one BaryCoordKHR variable, hence
             // the single match. The per-sample load is what brings in SampleId and the
             // sample-rate capability.
             p.info.loads.Set(Attribute::BaryCoordSmooth, 0);
             p.info.loads.Set(Attribute::BaryCoordSmoothSample, 0);
             p.info.loads.Set(Attribute::BaryCoordNoPersp, 0);
         },
         {"OpDecorate %fs_in_attr0_p PerVertexKHR", "BuiltIn BaryCoordKHR",
          "BuiltIn BaryCoordNoPerspKHR", "BuiltIn SampleId", "OpCapability SampleRateShading",
          "OpCapability FragmentBarycentricKHR"}},
        {"fragment with a per-vertex input and no barycentrics",
         HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p) {
             // The barycentric profile flag is left alone here, so the per-vertex input falls back
             // to a plain flat input and neither the decoration nor the capability may appear.
             p.runtime_info.hw.fs.num_inputs = 1;
             p.info.fs_interpolation[0].primary = Qualifier::PerVertex;
         },
         {"OpDecorate %fs_in_attr0 Flat"},
         {"PerVertexKHR", "FragmentBarycentricKHR"}},
        {"vertex reading its lane", HwStage::Vertex, SwStage::Vertex,
         [](TestProgram& p) { p.info.uses_lane_id = true; },
         {"BuiltIn SubgroupLocalInvocationId", "OpCapability GroupNonUniform"}, {"Flat"}},
        {"compute",
         HwStage::Compute,
         SwStage::Compute,
         [](TestProgram& p) {
             p.runtime_info.hw.cs.workgroup_size = {8, 4, 2};
             // The index has no built-in of its own: it is derived from the workgroup id and the
             // number of workgroups, so both must be declared.
             p.info.loads.Set(Attribute::WorkgroupIndex, 0);
             p.info.loads.Set(Attribute::LocalInvocationIndex, 0);
         },
         {"OpExecutionMode %main LocalSize 8 4 2", "BuiltIn WorkgroupId", "BuiltIn NumWorkgroups",
          "BuiltIn LocalInvocationIndex"},
         {"Location"}},
    };
    for (const StageCase& stage : cases) {
        SCOPED_TRACE(stage.name);
        // A new program per case keeps the profile and info set by one case from leaking into the
        // next.
        TestProgram program{stage.hw_stage, stage.sw_stage};
        stage.setup(program);
        const Emitted emitted = EmitEmpty(program);
        EXPECT_EQ(emitted.errors, "");
        ExpectLines(emitted.text, stage.lines);
        for (const std::string& line : stage.absent) {
            EXPECT_EQ(CountLines(emitted.text, line), 0u) << line << "\n" << emitted.text;
        }
    }
}

// Each attribute of the fetch subroutine is an input at its semantic, of
// the class its formats give as the hardware reads them.
TEST(EmitDeclarations, FetchedVertexAttributesByClass) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    // The position in this list becomes the attribute number and location. Normalized 8- and
    // 16-bit formats arrive as floats, while 32-bit unorm and 8-bit float, which have no matching
    // Vulkan format, arrive as raw unsigned words. Scaled formats and SnormNz arrive as integers
    // of their signedness. The true on the third entry marks an instance-rate attribute, which
    // shows in its name, vs_instance_attr2.
    const FetchedLoad loads[] = {
        {DF::Format32_32, NF::Unorm},          {DF::Format16_16, NF::Unorm},
        {DF::Format32, NF::Sscaled, true},     {DF::Format8, NF::Float},
        {DF::Format8_8_8_8, NF::Snorm},        {DF::Format32_32_32_32, NF::Float},
        {DF::Format16_16_16_16, NF::Uscaled},  {DF::Format16_16, NF::SnormNz},
        {DF::Format32_32_32, NF::Sint},
    };
    // The hardware stage only changes where a vertex shader's outputs go, so its inputs must be
    // the same on all three.
    for (const HwStage hw_stage : {HwStage::Vertex, HwStage::Local, HwStage::Export}) {
        TestProgram program{hw_stage, SwStage::Vertex};
        program.CallFetchSubroutine(loads);
        const Emitted emitted = EmitEmpty(program);
        EXPECT_EQ(emitted.errors, "");
        ExpectLines(emitted.text,
                    {"%vs_in_attr0 = OpVariable %_ptr_Input_u32vec4_id Input",
                     "%vs_in_attr1 = OpVariable %_ptr_Input_f32vec4_id Input",
                     "%vs_instance_attr2 = OpVariable %_ptr_Input_i32vec4_id Input",
                     "%vs_in_attr3 = OpVariable %_ptr_Input_u32vec4_id Input",
                     "%vs_in_attr4 = OpVariable %_ptr_Input_f32vec4_id Input",
                     "%vs_in_attr5 = OpVariable %_ptr_Input_f32vec4_id Input",
                     "%vs_in_attr6 = OpVariable %_ptr_Input_u32vec4_id Input",
                     "%vs_in_attr7 = OpVariable %_ptr_Input_i32vec4_id Input",
                     "%vs_in_attr8 = OpVariable %_ptr_Input_i32vec4_id Input",
                     "OpDecorate %vs_in_attr0 Location 0",
                     "OpDecorate %vs_instance_attr2 Location 2",
                     "OpDecorate %vs_in_attr8 Location 8"});
    }
}

// Starts from a zeroed descriptor, so both level fields are 0 and the image has a single level
// unless the test changes them.
AmdGpu::Image ImageOf(AmdGpu::ImageType type, AmdGpu::DataFormat data_format,
                      AmdGpu::NumberFormat num_format) {
    AmdGpu::Image image{};
    image.type = static_cast<u64>(type);
    image.data_format = static_cast<u64>(data_format);
    image.num_format = static_cast<u64>(num_format);
    return image;
}

// Takes the resource by value because the descriptor is written into it, which lets const table
// rows be passed and reused.
void AddImage(TestProgram& program, const AmdGpu::Image& image, ImageResource resource) {
    // The raw descriptor is placed in the immediates, where the emit context finds it without any
    // guest memory to fetch from.
    std::memcpy(resource.sharp_fetch.immediates.data(), &image, sizeof(image));
    program.info.images.push_back(resource);
    // Accumulates with an or, so adding a sampled image after a storage image does not clear the
    // flag.
    program.info.has_storage_images |= resource.is_written;
}

// Buffers, images and samplers draw their binding numbers from one running counter in that order,
// and the harness lays out its descriptors the same way.
TEST(EmitDeclarations, BindingsFollowTheContract) {
    TestProgram program;
    program.AddBuffer(IR::Type::U32 | IR::Type::F32, false);
    program.AddBuffer(IR::Type::U32, true);
    AmdGpu::Image image = ImageOf(AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::Format32,
                                  AmdGpu::NumberFormat::Float);
    // Levels 2 to 5 make 5 - 2 + 1 = 4 views. With dynamic level indexing each view takes a
    // number, so the image covers bindings 5 to 8 and the sampler lands on 9.
    image.base_level = 2;
    image.last_level = 5;
    AddImage(program, image,
             {.sharp_fetch = {}, .is_written = true, .mip_fallback_mode = MipStorageFallbackMode::DynamicIndex});
    program.info.samplers.push_back({});
    // Starts as if earlier stages had used 3 bindings and 1 buffer, which makes the first buffer
    // here ssbo_2 at binding 3.
    Backend::Bindings bindings{3, 1, 0};
    const Emitted emitted = EmitEmpty(program, bindings);
    EXPECT_EQ(emitted.errors, "");
    // A bare name such as ssbo_2 matches only one view of the buffer; the disassembler gives the
    // second view a different name, so each line still appears once.
    ExpectLines(emitted.text,
                {"OpDecorate %ssbo_2 Binding 3", "OpDecorate %ssbo_3 Binding 4",
                 "OpDecorate %cs_img0 Binding 5", "OpDecorate %cs_samp0 Binding 9",
                 "OpDecorate %ssbo_2 NonWritable", "_u32_id_4 = OpTypeArray"});
    // Both views of the first buffer share its binding.
    EXPECT_EQ(CountLines(emitted.text, "Binding 3"), 2u);
    // Start 3, plus 2 buffers, 4 image levels and 1 sampler, gives 10.
    EXPECT_EQ(bindings.unified, 10u);
    // Counts buffers, not views: 1 + 2 = 3, although the first buffer has two views.
    EXPECT_EQ(bindings.buffer, 3u);
}

// Guest buffers are named after the buffer counter once it has passed them
// (index b is "ssbo_{b + 1}"); mtype 3 (bits 27-29 of the fourth word) makes a
// written buffer coherent.
TEST(EmitDeclarations, BufferViewsAndDecorations) {
    TestProgram program;
    // Four element types give this buffer four views. Its u32 and f32 arrays are different types
    // with a stride of 4 each, which accounts for both matches below; the next buffer reuses the
    // u32 array and adds only the stride of 8.
    program.AddBuffer(IR::Type::U32 | IR::Type::F32 | IR::Type::U8 | IR::Type::U16, false);
    program.AddBuffer(IR::Type::U32 | IR::Type::U64, true);
    BufferResource coherent{};
    coherent.used_types = IR::Type::U32;
    coherent.is_written = true;
    coherent.sharp_fetch.immediates[3] = 3U << 27;
    program.info.buffers.push_back(coherent);
    // Keeps the same memory type and changes only the write flag, to show that the memory type
    // alone does not make a buffer coherent.
    BufferResource read_only = coherent;
    read_only.is_written = false;
    program.info.buffers.push_back(read_only);
    const Emitted emitted = EmitEmpty(program);
    EXPECT_EQ(emitted.errors, "");
    // One stride per runtime-array type, however many buffers use it.
    EXPECT_EQ(CountLines(emitted.text, "ArrayStride 4"), 2u) << emitted.text;
    ExpectLines(emitted.text, {"ArrayStride 1", "ArrayStride 2", "ArrayStride 8",
                               "OpDecorate %ssbo_1 NonWritable", "OpDecorate %ssbo_3 Coherent",
                               "OpDecorate %ssbo_4 NonWritable"});
    EXPECT_EQ(CountLines(emitted.text, "Coherent"), 1u) << emitted.text;
}

TEST(EmitDeclarations, ImageTypes) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    using IT = AmdGpu::ImageType;
    // After the component type, the operands of OpTypeImage are dimension, depth, arrayed,
    // multisampled, sampled and format. Sampled is 2 for a storage image and 1 for a sampled one.
    // Cubes are declared as arrayed 2D images, whatever is_array says. The format stays Unknown
    // except where atomics are used, since those need a known 32-bit integer format.
    const struct {
        const char* name;
        AmdGpu::Image image;
        ImageResource resource;
        const char* type_line;
    } cases[] = {
        // Without native float atomics, float and unorm texels that integer
        // atomics reach are unsigned words.
        {"atomic float", ImageOf(IT::Color2D, DF::Format32, NF::Float),
         {.sharp_fetch = {}, .is_atomic = true, .is_written = true}, "OpTypeImage %u32_id 2D 0 0 0 2 R32ui"},
        {"atomic unorm", ImageOf(IT::Color2D, DF::Format32, NF::Unorm),
         {.sharp_fetch = {}, .is_atomic = true, .is_written = true}, "OpTypeImage %u32_id 2D 0 0 0 2 R32ui"},
        {"plain float", ImageOf(IT::Color2D, DF::Format32, NF::Float), {.sharp_fetch = {}, .is_written = true},
         "OpTypeImage %f32_id 2D 0 0 0 2 Unknown"},
        {"cube", ImageOf(IT::Cube, DF::Format8_8_8_8, NF::Unorm), {},
         "OpTypeImage %f32_id 2D 0 1 0 1 Unknown"},
        {"arrayed multisampled", ImageOf(IT::Color2DMsaaArray, DF::Format8_8_8_8, NF::Unorm),
         {.sharp_fetch = {}, .is_array = true}, "OpTypeImage %f32_id 2D 0 1 1 1 Unknown"},
        {"atomic without a format row", ImageOf(IT::Color2D, DF::Format8_8_8_8, NF::Sint),
         {.sharp_fetch = {}, .is_atomic = true, .is_written = true}, "OpTypeImage %i32_id 2D 0 0 0 2 R32i"},
        {"unsigned 3D", ImageOf(IT::Color3D, DF::Format32, NF::Uint), {},
         "OpTypeImage %u32_id 3D 0 0 0 1 Unknown"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TestProgram program;
        AddImage(program, row.image, row.resource);
        const Emitted emitted = EmitEmpty(program);
        EXPECT_EQ(emitted.errors, "");
        ExpectLines(emitted.text, {row.type_line, "OpDecorate %cs_img0 Binding 0"});
    }
    // A level range with its last level below the base takes one binding.
    AmdGpu::Image backwards = ImageOf(IT::Color2D, DF::Format32, NF::Float);
    // In unsigned arithmetic 1 - 3 + 1 would wrap to a huge view count, so this range has to be
    // treated as a single level.
    backwards.base_level = 3;
    backwards.last_level = 1;
    const ImageResource resource{.sharp_fetch = {}, .is_written = true,
                                 .mip_fallback_mode = MipStorageFallbackMode::DynamicIndex};
    TestProgram program;
    AddImage(program, backwards, resource);
    EXPECT_EQ(program.info.images[0].NumBindings(program.info), 1u);
    Backend::Bindings bindings{};
    EXPECT_EQ(EmitEmpty(program, bindings).errors, "");
    // The counter must advance by exactly what NumBindings reports, or every binding after the
    // image would be off.
    EXPECT_EQ(bindings.unified, 1u);
}

// The array length is the scratch size in bytes divided by the element size, rounded up: 10 bytes
// of u32 give 3 elements. A size of 0 still gives 1, because SPIR-V has no zero-length arrays.
// With two types, 8 bytes become 4 halfwords and 2 words over the same memory, and both views must
// be marked Aliased.
TEST(EmitDeclarations, SharedMemoryViews) {
    const struct {
        IR::Type types;
        u32 scratch;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {IR::Type::U32, 10, {"%shared_mem_u32 = OpVariable", "OpTypeArray %u32_id %u32_id_3"},
         {"Aliased"}},
        {IR::Type::U32, 0, {"OpTypeArray %u32_id %u32_id_1"}, {}},
        {IR::Type::U16 | IR::Type::U32, 8,
         {"OpDecorate %shared_mem_u16 Aliased", "OpDecorate %shared_mem_u32 Aliased",
          "ArrayStride 2", "OpTypeArray %u16_id %u32_id_4", "OpTypeArray %u32_id %u32_id_2"},
         {"SPV_KHR_workgroup_memory_explicit_layout"}},
    };
    for (const auto& row : cases) {
        TestProgram program;
        program.info.shared_types = row.types;
        program.info.shared_memory_scratch_size = row.scratch;
        const Emitted emitted = EmitEmpty(program);
        // Several views of one block need the explicit-layout extension,
        // which spirv-val then expects: checked only for the single view.
        if (row.absent.empty() || row.types == IR::Type::U32) {
            EXPECT_EQ(emitted.errors, "");
        }
        ExpectLines(emitted.text, row.lines);
        for (const std::string& line : row.absent) {
            EXPECT_EQ(CountLines(emitted.text, line), 0u) << line;
        }
    }
}

// The member offsets are pinned because the block is filled as raw words from outside the shader,
// so a moved member would silently read another one's data. Offset 124 is the last word of the
// 128-byte block.
TEST(EmitDeclarations, PushBlockAndArithmeticTypes) {
    TestProgram program;
    const Emitted emitted = EmitEmpty(program);
    EXPECT_EQ(emitted.errors, "");
    ExpectLines(emitted.text,
                {"OpMemberDecorate %AuxData 4 Offset 16", "OpMemberDecorate %AuxData 8 Offset 80",
                 "OpMemberDecorate %AuxData 10 Offset 112", "OpMemberDecorate %AuxData 12 Offset 124",
                 "OpMemberName %AuxData 10 \"buf_offsets2\"", "%push_data = OpVariable",
                 "OpConstant %f32_id 6.28318548", "OpCapability Int8", "OpCapability Int64",
                 "OpCapability StorageBuffer16BitAccess"});
    // Nothing in the empty program asks for half or double floats, so neither type may be
    // declared.
    EXPECT_EQ(CountLines(emitted.text, "OpTypeFloat 16"), 0u);
    EXPECT_EQ(CountLines(emitted.text, "OpTypeFloat 64"), 0u);

    // A device without small or wide integers gets neither type nor capability.
    TestProgram narrow;
    // These three are on by default, as the first half of the test relies on their capabilities.
    narrow.profile.support_int8 = false;
    narrow.profile.support_int16 = false;
    narrow.profile.support_int64 = false;
    const Emitted without = EmitEmpty(narrow);
    EXPECT_EQ(without.errors, "");
    // The short fragments are deliberate: 8BitAccess and 16BitAccess catch the capability for
    // every storage class, not just storage buffers.
    for (const char* line : {"Int8", "Int16", "Int64", "OpTypeInt 8", "OpTypeInt 16",
                             "OpTypeInt 64", "8BitAccess", "16BitAccess"}) {
        EXPECT_EQ(CountLines(without.text, line), 0u) << line;
    }
}

} // namespace
} // namespace SpirvTest
