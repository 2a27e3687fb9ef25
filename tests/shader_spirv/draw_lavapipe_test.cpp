// Offscreen draws on lavapipe: the auxiliary tessellation stages against the
// same shapes drawn as two triangles, the clip-distance discard shader, and
// fragment coordinates and colour exports of an emitted fragment shader.

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "draw_harness.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using Backend::SPIRV::AuxShaderType;
using Vertex = std::array<float, 8>;

constexpr const char* PassVertex = R"(#version 450
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 extra;
layout(location = 0) out vec4 carried;
void main() {
    gl_Position = position;
    carried = extra;
})";

constexpr const char* PassFragment = R"(#version 450
layout(location = 0) in vec4 carried;
layout(location = 0) out vec4 color;
void main() {
    color = carried;
})";

// A vertex whose attribute is an affine function of its position, so any
// triangulation of a planar quad interpolates it alike.
Vertex At(float x, float y) {
    return {x, y, 0.0f, 1.0f, 0.25f * x + 0.5f, 0.5f * y - 0.125f, x + y, 1.0f};
}

DrawSetup Base() {
    DrawSetup setup;
    setup.vertex = CompileGlsl("vert", PassVertex);
    setup.fragment = CompileGlsl("frag", PassFragment);
    return setup;
}

void ExpectSamePixels(const DrawRun& aux, const DrawRun& reference) {
    EXPECT_EQ(aux.validation, "");
    EXPECT_EQ(reference.validation, "");
    ASSERT_EQ(aux.pixels.size(), reference.pixels.size());
    u32 covered = 0;
    for (size_t i = 0; i < aux.pixels.size(); ++i) {
        covered += reference.pixels[i][3] == 1.0f ? 1 : 0;
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(aux.pixels[i][c], reference.pixels[i][c], 1e-5) << "pixel " << i;
        }
    }
    EXPECT_GT(covered, 4u);
}

HwFragmentRuntimeInfo OneInput() {
    HwFragmentRuntimeInfo fs{};
    fs.num_inputs = 1;
    fs.inputs[0].param_index = 0;
    return fs;
}

TEST(DrawsOnLavapipe, RectanglesGetTheirFourthCorner) {
    const HwFragmentRuntimeInfo fs = OneInput();
    struct Rectangle {
        std::array<Vertex, 3> corners;
        // The corner the control points start at, and its weight in the made
        // fourth corner (the other two weigh 1).
        u32 first;
        float first_weight;
    };
    const std::array<Rectangle, 3> rectangles{{
        // Three corners in two orders; the right angle is vertex 1 in both.
        {{At(-0.5f, -0.5f), At(0.5f, -0.5f), At(0.5f, 0.75f)}, 1, -1.0f},
        {{At(0.5f, 0.75f), At(-0.5f, 0.75f), At(-0.5f, -0.5f)}, 1, -1.0f},
        // No corner shares an x with one neighbour and a y with the other:
        // nothing is flagged and the fourth is the sum of all three (w = 3).
        {{At(-0.5f, -0.5f), At(0.5f, -0.25f), At(0.0f, 0.75f)}, 0, 1.0f},
    }};
    for (const Rectangle& rectangle : rectangles) {
        SCOPED_TRACE(&rectangle - rectangles.data());
        DrawSetup aux = Base();
        aux.tess_control = Backend::SPIRV::EmitAuxilaryTessShader(AuxShaderType::RectListTCS, fs);
        aux.tess_eval = Backend::SPIRV::EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
        aux.patch_size = 3;
        aux.vertices.assign(rectangle.corners.begin(), rectangle.corners.end());
        std::array<Vertex, 4> points;
        for (u32 i = 0; i < 3; ++i) {
            points[i] = rectangle.corners[(rectangle.first + i) % 3];
        }
        for (u32 k = 0; k < 8; ++k) {
            points[3][k] = rectangle.first_weight * points[0][k] + points[1][k] + points[2][k];
        }
        // The quad's two triangles, split along control points 1 and 2.
        DrawSetup reference = Base();
        reference.vertices = {points[2], points[0], points[1], points[2], points[1], points[3]};
        ExpectSamePixels(RunDraw(aux), RunDraw(reference));
    }
}

TEST(DrawsOnLavapipe, QuadsAreDrawnWhole) {
    const HwFragmentRuntimeInfo fs = OneInput();
    const std::array<Vertex, 4> quad{At(-0.75f, -0.5f), At(0.5f, -0.5f), At(0.5f, 0.5f),
                                     At(-0.75f, 0.5f)};
    DrawSetup aux = Base();
    aux.tess_control = Backend::SPIRV::EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, fs);
    aux.tess_eval = Backend::SPIRV::EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
    aux.patch_size = 4;
    aux.vertices.assign(quad.begin(), quad.end());
    DrawSetup reference = Base();
    reference.vertices = {quad[0], quad[1], quad[2], quad[0], quad[2], quad[3]};
    ExpectSamePixels(RunDraw(aux), RunDraw(reference));
}

TEST(DrawsOnLavapipe, DiscardShaderDropsNegativeDistancesOnly) {
    std::array<std::array<Output, 4>, 3> map{};
    for (auto& row : map) {
        row.fill(Output::None);
    }
    map[1][0] = Output::ClipDist0;
    map[1][1] = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::array<std::pair<std::array<float, 2>, bool>, 5> cases{{
        {{-0.001f, 1.0f}, false},
        {{1.0f, -0.001f}, false},
        {{-0.0f, 0.0f}, true},
        {{nan, 1.0f}, true},
        {{0.5f, 0.5f}, true},
    }};
    for (const auto& [distances, kept] : cases) {
        SCOPED_TRACE(distances[0]);
        DrawSetup setup = Base();
        setup.fragment = Backend::SPIRV::EmitDiscardFragmentShader(map);
        setup.count_samples = true;
        for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
            setup.vertices.push_back({x, y, 0.0f, 1.0f, distances[0], distances[1], 0.0f, 0.0f});
        }
        const DrawRun run = RunDraw(setup);
        EXPECT_EQ(run.validation, "");
        EXPECT_EQ(run.samples_passed != 0, kept);
    }
}

// FragCoord on the 1920 by 1080 grid, colour squared for self-scaled
// blending, alpha never.
TEST(DrawsOnLavapipe, FragCoordFollowsTheSceneSizeAndColourIsSquared) {
    using O = IR::Opcode;
    for (const u32 width : {0U, 960U}) {
        SCOPED_TRACE(width);
        TestProgram program{HwStage::Fragment, SwStage::Fragment};
        program.runtime_info.hw.fs.color_buffers[0].blend_self_scale = 1;
        program.info.loads.Set(IR::Attribute::FragCoord, 0);
        program.info.stores.Set(IR::Attribute::RenderTarget0, 0);
        IR::Block& block = program.SingleBlock();
        const auto coord = [&](u32 comp) {
            return program.Op(
                block, O::GetAttribute,
                {IR::Value{IR::Attribute::FragCoord}, IR::Value{comp}, IR::Value{0U}});
        };
        const IR::Value x = coord(0);
        const std::array<IR::Value, 4> values{x, IR::Value{3.0f}, coord(2), x};
        for (u32 k = 0; k < 4; ++k) {
            block.AppendNewInst(O::SetAttribute,
                                {IR::Value{IR::Attribute::RenderTarget0}, values[k], IR::Value{k}});
        }
        DrawSetup setup = Base();
        setup.fragment = program.Emit();
        ASSERT_EQ(ValidationErrors(setup.fragment), "");
        setup.push_data[31] = width; // scene_size: width in the low half
        for (const auto& [x0, y0] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
            setup.vertices.push_back({x0, y0, 0.25f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        }
        const DrawRun run = RunDraw(setup);
        EXPECT_EQ(run.validation, "");
        const float scale = width == 0 ? 1.0f : 2.0f;
        for (u32 px = 0; px < setup.width; ++px) {
            const auto& pixel = run.pixels[px];
            const float fx = (static_cast<float>(px) + 0.5f) * scale;
            EXPECT_EQ(pixel[0], fx * fx) << px;
            EXPECT_EQ(pixel[1], 9.0f);
            EXPECT_EQ(pixel[2], 0.0625f);
            EXPECT_EQ(pixel[3], fx);
        }
    }
}

// A vertex shader whose position (x, y, 0.25, 1) is a full-screen triangle's
// corner chosen by the vertex index, with the motion epilogue.
std::vector<u32> MotionVertexShader() {
    using O = IR::Opcode;
    TestProgram program{HwStage::Vertex, SwStage::Vertex};
    program.runtime_info.hw.vs.motion_vectors = true;
    program.info.loads.Set(IR::Attribute::VertexId, 0);
    program.info.stores.Set(IR::Attribute::Position0, 0);
    IR::Block& block = program.SingleBlock();
    const IR::Value vertex =
        program.Op(block, O::GetAttributeU32, {IR::Value{IR::Attribute::VertexId}, IR::Value{0U}});
    const auto corner = [&](IR::Value bit) {
        const IR::Value f = program.Op(block, O::ConvertF32U32, {bit});
        return program.Op(block, O::FPFma32, {f, IR::Value{4.0f}, IR::Value{-1.0f}});
    };
    const std::array<IR::Value, 4> position{
        corner(program.Op(block, O::BitwiseAnd32, {vertex, IR::Value{1U}})),
        corner(program.Op(block, O::ShiftRightLogical32, {vertex, IR::Value{1U}})),
        IR::Value{0.25f}, IR::Value{1.0f}};
    for (u32 k = 0; k < 4; ++k) {
        block.AppendNewInst(O::SetAttribute,
                            {IR::Value{IR::Attribute::Position0}, position[k], IR::Value{k}});
    }
    block.AppendNewInst(O::Epilogue);
    const auto words = program.Emit();
    EXPECT_EQ(ValidationErrors(words), "");
    return words;
}

// The previous position of the provoking vertex (vertex 0) as the colour.
constexpr const char* PreviousFragment = R"(#version 450
layout(location = 30) flat in vec4 current;
layout(location = 31) flat in vec4 previous;
layout(location = 0) out vec4 color;
void main() {
    color = previous;
})";

// Vertex motion: the record picked by motion_param says which history slots
// the draw's vertices write and read; a vertex outside the record's ranges
// passes its own position with z = 0 and writes nothing.
TEST(DrawsOnLavapipe, VertexMotionWritesAndReadsTheHistory) {
    constexpr float Unset = -7.0f;
    using Slot = std::array<float, 4>;
    const std::array<Slot, 3> corners{{{-1, -1, 0.25f, 1}, {3, -1, 0.25f, 1}, {-1, 3, 0.25f, 1}}};
    const Slot stored{5, 6, 7, 8}; // history slot 0, read by the loading records
    struct Case {
        const char* name;
        // store, load, vertices, flags, first vertex, first instance, instances
        std::array<u32, 7> record;
        std::array<int, 3> written; // the slot each vertex writes, -1 for none
        Slot previous;              // of vertex 0
    };
    const Slot own{-1, -1, 0, 1};
    const Case cases[] = {
        {"flags 1: write only", {4, 0, 3, 1, 0, 0, 1}, {4, 5, 6}, own},
        {"flags 2: read only", {4, 0, 3, 2, 0, 0, 1}, {-1, -1, -1}, {5, 6, 1, 8}},
        {"flags 3: both", {4, 0, 3, 3, 0, 0, 1}, {4, 5, 6}, {5, 6, 1, 8}},
        // Vertex 0 lies before first_vertex 1: its index wraps past the count.
        {"vertex 0 out of range", {4, 0, 2, 3, 1, 0, 1}, {-1, 4, 5}, own},
        {"vertex 2 out of range", {4, 0, 2, 3, 0, 0, 1}, {4, 5, -1}, {5, 6, 1, 8}},
        {"no instances", {4, 0, 3, 3, 0, 0, 0}, {-1, -1, -1}, own},
        {"instance 0 before the first", {4, 0, 3, 3, 0, 1, 1}, {-1, -1, -1}, own},
    };
    const std::vector<u32> vertex = MotionVertexShader();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        DrawSetup setup = Base();
        setup.vertex = vertex;
        setup.fragment = CompileGlsl("frag", PreviousFragment);
        setup.vertices.assign(3, Vertex{});
        setup.vertex_input = false;
        MotionMemory memory;
        // Record 0 is never picked: motion_param 1 selects the case's.
        memory.params.assign(16, 0xDEAD);
        std::copy(test.record.begin(), test.record.end(), memory.params.begin() + 8);
        memory.params[15] = 0;
        memory.history.assign(8 * 4, Unset);
        std::copy(stored.begin(), stored.end(), memory.history.begin());
        setup.motion = memory;
        setup.push_data[30] = 1;
        const DrawRun run = RunDraw(setup);
        EXPECT_EQ(run.validation, "");
        ASSERT_EQ(run.history.size(), memory.history.size());
        std::vector<float> expected = memory.history;
        for (u32 v = 0; v < 3; ++v) {
            if (test.written[v] >= 0) {
                std::copy(corners[v].begin(), corners[v].end(),
                          expected.begin() + test.written[v] * 4);
            }
        }
        EXPECT_EQ(run.history, expected);
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(run.pixels[0][c], test.previous[c]) << c;
        }
    }
}

// The current and previous positions for the fragment stage, from words 4 to
// 11 of the push block (words 2 and 3 are the scales the fragment reads).
constexpr const char* MotionVertex = R"(#version 450
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 extra;
layout(push_constant) uniform Motion {
    vec4 scales;
    vec4 current;
    vec4 previous;
} motion;
layout(location = 30) out vec4 current;
layout(location = 31) out vec4 previous;
void main() {
    gl_Position = position;
    current = motion.current + extra;
    previous = motion.previous;
})";

// Fragment motion: the scaled screen-space difference, the previous z and the
// depth; either w at or below 1e-5 keeps only the depth.
TEST(DrawsOnLavapipe, FragmentMotionDropsPositionsWithTinyW) {
    using Vec4 = std::array<float, 4>;
    const float tiny = 1e-5f;
    const float above = std::nextafter(tiny, 1.0f);
    struct Case {
        Vec4 current;
        Vec4 previous;
        Vec4 expected;
    };
    const Case cases[] = {
        {{0.5f, 0.25f, 0, 1}, {2, 1, 0.75f, 2}, {2, 2, 0.75f, 0.25f}},
        {{0.5f, 0.25f, 0, 1}, {0, 0, 0.75f, above}, {-2, -2, 0.75f, 0.25f}},
        {{0.5f, 0.25f, 0, 1}, {2, 1, 0.75f, tiny}, {0, 0, 0, 0.25f}},
        {{0.5f, 0.25f, 0, tiny}, {2, 1, 0.75f, 2}, {0, 0, 0, 0.25f}},
        {{0.5f, 0.25f, 0, -1}, {2, 1, 0.75f, 2}, {0, 0, 0, 0.25f}},
    };
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    program.runtime_info.hw.fs.motion_vectors = true;
    program.SingleBlock().AppendNewInst(IR::Opcode::Epilogue);
    const std::vector<u32> fragment = program.Emit();
    ASSERT_EQ(ValidationErrors(fragment), "");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.previous[3]);
        DrawSetup setup;
        setup.vertex = CompileGlsl("vert", MotionVertex);
        setup.fragment = fragment;
        setup.target_location = MotionVectors::Output;
        for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
            setup.vertices.push_back({x, y, 0.25f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        }
        const std::array<float, 4> scales{0, 0, 4, 8};
        std::memcpy(setup.push_data.data(), scales.data(), 16);
        std::memcpy(setup.push_data.data() + 4, test.current.data(), 16);
        std::memcpy(setup.push_data.data() + 8, test.previous.data(), 16);
        const DrawRun run = RunDraw(setup);
        EXPECT_EQ(run.validation, "");
        for (const auto& pixel : run.pixels) {
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_FLOAT_EQ(pixel[c], test.expected[c]) << c;
            }
        }
    }
}

} // namespace
} // namespace SpirvTest
