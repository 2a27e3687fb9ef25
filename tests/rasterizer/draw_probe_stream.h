#pragma once

// The draw probe's triangle as a hand-built draw command buffer: its GCN
// shaders, texture, vertex buffer and display buffer laid out in guest
// memory, the packets that set the state and draw it, the run of a stream
// through a rasterizer and the display buffer's check against reference
// pixels.

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "guest_pages.h"
#include "pm4_builder.h"
#include "rasterizer_parts.h"

#include "draw_probe_scene.h"
#include ZOV_DRAW_PROBE_SHADERS

namespace DrawProbeStream {

using AmdGpu::PM4ItOpcode;
using AmdGpu::TestSupport::Append;
using AmdGpu::TestSupport::Packet3;
using AmdGpu::TestSupport::SetRegs;
// Clear of the other tests' pages.
constexpr VAddr kGpu = GuestPages::kBase + (4ULL << 30);
constexpr VAddr kFetch = kGpu;
constexpr VAddr kVs = kGpu + 0x100;
constexpr VAddr kPs = kGpu + 0x200;
constexpr VAddr kVertexTable = kGpu + 0x300;
constexpr VAddr kVertices = kGpu + 0x400;
constexpr VAddr kCommands = kGpu + 0x1000;
constexpr VAddr kTexture = kGpu + 0x10000;
constexpr u64 kGpuBytes = 0x10000 + ((SCENE_TEXTURE_BYTES + 0xFFFF) & ~0xFFFFull);
constexpr VAddr kDisplay = kGpu + 0x100000;
constexpr u64 kPixelBytes = u64{SCENE_WIDTH} * SCENE_HEIGHT * 4;
constexpr u64 kDisplayBytes = (kPixelBytes + GuestPages::kPage - 1) & ~(GuestPages::kPage - 1);

constexpr u32 kContextBase = 0xA000;
constexpr u32 kShBase = 0x2C00;

inline std::vector<u32> Context(u32 reg, const std::vector<u32>& values) {
    return SetRegs(PM4ItOpcode::SetContextReg, reg - kContextBase, values);
}
inline std::vector<u32> Sh(u32 reg, const std::vector<u32>& values) {
    return SetRegs(PM4ItOpcode::SetShReg, reg - kShBase, values);
}

inline void Put(VAddr address, const void* data, u64 size) {
    std::memcpy(reinterpret_cast<void*>(address), data, size);
}

inline u32 Low(VAddr address) {
    return static_cast<u32>(address);
}
inline u32 High(VAddr address) {
    return static_cast<u32>(address >> 32);
}

// V# of `records` records of four 32-bit floats, `stride` bytes apart.
inline std::array<u32, 4> FloatBuffer(VAddr base, u32 stride, u32 records) {
    return {Low(base), (High(base) & 0xFFFF) | (stride << 16), records,
            4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) | (14u << 15)};
}

// The probe's state: colour target 0 on the display buffer (linear 8_8_8_8
// sRGB), no depth, the full-screen viewport, the vertex shader and the pixel
// shader's one interpolated input; no pixel program or user data yet.
inline std::vector<u32> SceneState() {
    std::vector<u32> dcb;
    const u32 br = (u32{SCENE_HEIGHT} << 16) | SCENE_WIDTH;
    Append(dcb, Context(0xA318, {static_cast<u32>(kDisplay >> 8), SCENE_WIDTH / 8 - 1,
                                 SCENE_WIDTH * SCENE_HEIGHT / 64 - 1, 0, (0xAu << 2) | (6u << 8),
                                 8, 0, 0, 0, 0, 0, 0, 0}));
    Append(dcb, Packet3(PM4ItOpcode::Nop, {br})); // the target's extent, as the driver adds it
    Append(dcb, Context(0xA08E, {0xF}));                       // target mask
    Append(dcb, Context(0xA202, {(1u << 4) | (0xCCu << 16)})); // normal, copy
    Append(dcb, Context(0xA1E0, {0}));                         // no blending
    Append(dcb, Context(0xA010, {0, 0}));                      // no depth or stencil
    Append(dcb, Context(0xA200, {0}));
    Append(dcb, Context(0xA00C, {0, br}));                     // screen scissor
    Append(dcb, Context(0xA080, {0, 0x80000000u, br}));        // window
    Append(dcb, Context(0xA090, {0x80000000u, br}));           // generic scissor
    Append(dcb, Context(0xA094, {0x80000000u, br}));           // viewport scissor
    Append(dcb, Context(0xA0B4, {0x00000000u, 0x3F800000u}));  // depth range 0..1
    Append(dcb, Context(0xA10F, {scene_viewport[0], scene_viewport[1], scene_viewport[2],
                                 scene_viewport[3], 0x3F000000u, 0x3F000000u}));
    Append(dcb, Context(0xA204, {0, 0, 0x43F})); // clip, no culling, every transform on
    Append(dcb, Context(0xA191, {0}));           // parameter 0 from the vertex shader
    Append(dcb, Context(0xA2D5, {0}));           // vertex and pixel stages only
    Append(dcb, SetRegs(PM4ItOpcode::SetUconfigReg, 0x242, {4})); // triangle list
    Append(dcb, Packet3(PM4ItOpcode::NumInstances, {1}));
    // Vertex shader: 12 VGPRs, 16 SGPRs, 4 user SGPRs; a four-component position.
    Append(dcb, Sh(0x2C48, {static_cast<u32>(kVs >> 8), 0}));
    Append(dcb, Sh(0x2C4A, {0x42, 4u << 1}));
    Append(dcb, Context(0xA207, {0}));
    Append(dcb, Context(0xA1B1, {0}));
    Append(dcb, Context(0xA1C3, {4}));
    // Pixel shader: perspective centre I/J, one input, a 16-bit-float colour.
    Append(dcb, Context(0xA1C4, {0, 4}));
    Append(dcb, Context(0xA1B3, {2, 2}));
    Append(dcb, Context(0xA1B6, {1}));
    Append(dcb, Context(0xA1B8, {0}));
    Append(dcb, Context(0xA203, {0}));
    Append(dcb, Context(0xA08F, {0xF}));
    return dcb;
}

// The pixel program at `program` with `user_regs` user registers.
inline std::vector<u32> PixelProgram(VAddr program, u32 user_regs) {
    std::vector<u32> dcb = Sh(0x2C08, {static_cast<u32>(program >> 8), 0});
    Append(dcb, Sh(0x2C0A, {0x81, user_regs << 1}));
    return dcb;
}

// The vertex shader's user data: the fetch subroutine and a vertex table.
inline std::vector<u32> VertexUserData(VAddr table) {
    return Sh(0x2C4C, {Low(kFetch), High(kFetch), Low(table), High(table)});
}

// The pixel shader's user data 0-11: T#: a 2D 8_8_8_8 sRGB mip chain in the
// scene's tile mode, viewed from the sampled level on; S#: clamped, point
// sampling.
inline std::vector<u32> TextureUserData() {
    const u32 last = SCENE_TEXTURE_BASE_SIZE - 1;
    return Sh(0x2C0C, {static_cast<u32>(kTexture >> 8),
                       (static_cast<u32>(kTexture >> 40) & 0xFF) | (10u << 20) | (9u << 26),
                       last | (last << 14),
                       4u | (5u << 3) | (6u << 6) | (7u << 9) | (SCENE_SAMPLED_LEVEL << 12) |
                           ((SCENE_TEXTURE_LEVELS - 1) << 16) | (SCENE_TEXTURE_TILE_MODE << 20) |
                           (9u << 28),
                       last << 13, 0, 0, 0, 2u | (2u << 3) | (2u << 6), 0, 0, 0});
}

// The probe's draw: its state, the two shaders with their user data, three
// vertices.
inline std::vector<u32> DrawCommands() {
    std::vector<u32> dcb = SceneState();
    Append(dcb, PixelProgram(kPs, 12));
    Append(dcb, VertexUserData(kVertexTable));
    Append(dcb, TextureUserData());
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    return dcb;
}

// Maps the probe's guest memory and writes its shaders, vertices, texture
// and a display buffer filled with the background.
inline void LoadScene() {
    GuestPages::Map(kGpu, kGpuBytes);
    GuestPages::Map(kDisplay, kDisplayBytes);
    // The mappings outlive a test's rasterizer, and with them the write
    // protection its page tracking left.
    mprotect(reinterpret_cast<void*>(kGpu), kGpuBytes, PROT_READ | PROT_WRITE);
    mprotect(reinterpret_cast<void*>(kDisplay), kDisplayBytes, PROT_READ | PROT_WRITE);
    Put(kFetch, draw_probe_fetch, sizeof(draw_probe_fetch));
    Put(kVs, draw_probe_vs, sizeof(draw_probe_vs));
    Put(kPs, draw_probe_ps, sizeof(draw_probe_ps));
    Put(kVertices, scene_vertices, sizeof(scene_vertices));
    std::ifstream texture{ZOV_GUEST_DIR "/draw_probe_app0/texture.raw", std::ios::binary};
    texture.read(reinterpret_cast<char*>(kTexture), SCENE_TEXTURE_BYTES);
    EXPECT_EQ(texture.gcount(), SCENE_TEXTURE_BYTES);
    const std::array<u32, 4> table = FloatBuffer(kVertices, 16, 3);
    Put(kVertexTable, table.data(), sizeof(table));
    auto* display = reinterpret_cast<u8*>(kDisplay);
    for (u64 i = 0; i < kPixelBytes; i += 4) {
        std::memcpy(display + i, scene_background, 4);
    }
}

// Decodes the draw engine's stream and the constant engine's; what they
// record stays in the scheduler's command buffer.
inline void Submit(RasterizerTest::RasterizerParts& parts, const std::vector<u32>& dcb,
                   const std::vector<u32>& ccb = {}) {
    using namespace std::chrono_literals;
    ASSERT_LE((dcb.size() + ccb.size()) * 4, kTexture - kCommands);
    Put(kCommands, dcb.data(), dcb.size() * 4);
    const VAddr constants = kCommands + dcb.size() * 4;
    Put(constants, ccb.data(), ccb.size() * 4);
    parts.liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommands), dcb.size()},
                              {reinterpret_cast<const u32*>(constants), ccb.size()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!parts.liverpool.IsGpuIdle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
}

// Submits the streams, then reads the GPU-written images back on the command
// thread, as a flip does (which submits the command buffer).
inline void Run(RasterizerTest::RasterizerParts& parts, const std::vector<u32>& dcb,
                const std::vector<u32>& ccb = {}) {
    Submit(parts, dcb, ccb);
    parts.liverpool.SendCommand<true>([&parts] { parts.rasterizer.ProcessDownloadImages(); });
}

// The display buffer against the reference pixels in `path`: coverage
// exact, channels within 1 (the sRGB round trip).
inline void ExpectDisplay(const char* path, u32 expected_covered) {
    std::ifstream file{path, std::ios::binary};
    const std::vector<u8> expected{std::istreambuf_iterator<char>{file}, {}};
    ASSERT_EQ(expected.size(), kPixelBytes);
    const auto* drawn = reinterpret_cast<const u8*>(kDisplay);
    const auto near = [](int a, int b) { return a + 1 >= b && b + 1 >= a; };
    u32 mismatches = 0;
    u32 covered = 0;
    for (u64 i = 0; i < kPixelBytes; i += 4) {
        covered += std::memcmp(&expected[i], scene_background, 4) != 0;
        bool same = true;
        for (u32 c = 0; c < 4; ++c) {
            same = same && near(drawn[i + c], expected[i + c]);
        }
        if (!same && ++mismatches <= 8) {
            ADD_FAILURE() << "pixel " << (i / 4) % SCENE_WIDTH << "," << (i / 4) / SCENE_WIDTH
                          << ": drawn " << int{drawn[i]} << " " << int{drawn[i + 1]} << " "
                          << int{drawn[i + 2]} << " " << int{drawn[i + 3]} << ", expected "
                          << int{expected[i]} << " " << int{expected[i + 1]} << " "
                          << int{expected[i + 2]} << " " << int{expected[i + 3]};
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(covered, expected_covered);
}

} // namespace DrawProbeStream
