// Offscreen draws on lavapipe: the auxiliary tessellation stages against the
// same shapes drawn as two triangles, the clip-distance discard shader, and
// fragment coordinates and colour exports of an emitted fragment shader.

#include <cmath>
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

} // namespace
} // namespace SpirvTest
