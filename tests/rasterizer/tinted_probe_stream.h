#pragma once

// The tinted probe as a draw command buffer and a constant-engine buffer:
// three textured triangles, each multiplied by a 16-byte tint that reaches
// memory a different way (the CPU before the stream, a WRITE_DATA packet, a
// constant-engine RAM dump). The first two triangles' vertices are copied
// into place by dispatches of one GCN copy loop: once under the program hash
// the runtime replaces with transfers, once under its own hash, translated.

#include <array>
#include <vector>

#include "draw_probe_stream.h"
#include "tinted_probe_scene.h"
#include "tinted_probe_shaders.h"

namespace TintedProbeStream {

using namespace DrawProbeStream;
using AmdGpu::TestSupport::Packet3Header;

// Clear of the draw probe's pages and its display buffer.
constexpr VAddr kBase = kGpu + (16ULL << 20);
constexpr VAddr kPixelShader = kBase;
constexpr VAddr kReplacedLoop = kBase + 0x200;
constexpr VAddr kTranslatedLoop = kBase + 0x400;
constexpr VAddr kTables = kBase + 0x800;    // the three vertex tables, 16 bytes each
constexpr VAddr kTints = kBase + 0x900;     // the three tints, 16 bytes each
constexpr VAddr kControlA = kBase + 0xA00;  // the replaced loop's copies
constexpr VAddr kControlB = kBase + 0xB00;  // the translated loop's copies
constexpr VAddr kVerticesA = kBase + 0xC00; // where the replaced loop copies to
constexpr VAddr kVerticesB = kBase + 0xD00; // where the translated loop copies to
constexpr VAddr kVerticesC = kBase + 0xE00; // the third triangle's, written by the CPU
constexpr VAddr kSourceB = kBase + 0x1000;
constexpr VAddr kSourceA = kBase + 0x10000;
constexpr u64 kBytes = 0x30000;
static_assert(sizeof(tinted_probe_ps) <= kReplacedLoop - kPixelShader);
static_assert(sizeof(copy_loop_replaced) <= kTranslatedLoop - kReplacedLoop);
static_assert(sizeof(copy_loop) <= kTables - kTranslatedLoop);

constexpr u32 kVertexWords = 12;
// The replaced loop's source: the first eight words near its start, the
// last four 96 KiB further on, so that the copies form batches of 8 and 4
// under the default merge limit and one batch of 12 under 128 KiB.
constexpr u32 kNearWords = 8;
constexpr u32 kFarWord = 96 * 1024 / 4;
static_assert(kSourceA + (kFarWord + kVertexWords) * 4 <= kBase + kBytes);

// Vertex word j of the first triangle sits at this word of the replaced
// loop's source: in reverse order within each group.
constexpr u32 SourceWordA(u32 j) {
    return j < kNearWords ? kNearWords - 1 - j : kFarWord + (kVertexWords - 1 - j);
}

constexpr std::array<u32, 4> kOnes = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};

inline VAddr Table(u32 triangle) {
    return kTables + triangle * 16;
}
inline VAddr Tint(u32 triangle) {
    return kTints + triangle * 16;
}

// Compute registers of one dispatch of the copy loop at `program`: one lane
// per group, twelve user registers (control, source and destination V#s),
// the group's index after them; then the dispatch of `groups` groups.
inline std::vector<u32> CopyDispatch(VAddr program, VAddr control, VAddr source, u32 source_words,
                                     VAddr destination, u32 groups) {
    std::vector<u32> dcb = Sh(0x2E04, {0, 0, 0, 1, 1, 1});
    Append(dcb, Sh(0x2E0C, {static_cast<u32>(program >> 8), 0}));
    Append(dcb, Sh(0x2E12, {0x81, (12u << 1) | (1u << 7)}));
    std::vector<u32> user_data;
    for (const auto& sharp : {FloatBuffer(control, 12, groups), FloatBuffer(source, 4, source_words),
                              FloatBuffer(destination, 4, kVertexWords)}) {
        user_data.insert(user_data.end(), sharp.begin(), sharp.end());
    }
    Append(dcb, Sh(0x2E40, user_data));
    Append(dcb, Packet3(PM4ItOpcode::DispatchDirect, {groups, 1, 1, 1}));
    return dcb;
}

// One triangle: its vertex table for the vertex shader, its tint's V# in
// the pixel shader's user data 12-15, three vertices.
inline std::vector<u32> TintedDraw(u32 triangle) {
    std::vector<u32> dcb = VertexUserData(Table(triangle));
    const std::array<u32, 4> tint = FloatBuffer(Tint(triangle), 16, 1);
    Append(dcb, Sh(0x2C18, std::vector<u32>(tint.begin(), tint.end())));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    return dcb;
}

// The draw engine's stream: the two copies, then the three draws, the
// second after a WRITE_DATA of its tint, the third after waiting for the
// constant engine's dump of its tint.
inline std::vector<u32> DrawCommands() {
    std::vector<u32> dcb = CopyDispatch(kReplacedLoop, kControlA, kSourceA,
                                        kFarWord + kVertexWords, kVerticesA, kVertexWords);
    Append(dcb, CopyDispatch(kTranslatedLoop, kControlB, kSourceB, kVertexWords, kVerticesB, 3));
    Append(dcb, SceneState());
    Append(dcb, PixelProgram(kPixelShader, 16));
    Append(dcb, TextureUserData());
    Append(dcb, TintedDraw(0));
    std::vector<u32> write = {Packet3Header(PM4ItOpcode::WriteData, 2 + 4), (5u << 8) | (1u << 20),
                              Low(Tint(1)), High(Tint(1))};
    write.insert(write.end(), std::begin(tinted_tints[1]), std::end(tinted_tints[1]));
    Append(dcb, write);
    Append(dcb, TintedDraw(1));
    Append(dcb, Packet3(PM4ItOpcode::WaitOnCeCounter, {0}));
    Append(dcb, TintedDraw(2));
    Append(dcb, Packet3(PM4ItOpcode::IncrementDeCounter, {0}));
    return dcb;
}

// The constant engine's stream: the third tint into its RAM, dumped to
// memory, then the counter the draw engine waits on.
inline std::vector<u32> ConstantCommands() {
    std::vector<u32> ccb = {Packet3Header(PM4ItOpcode::WriteConstRam, 4), 0};
    ccb.insert(ccb.end(), std::begin(tinted_tints[2]), std::end(tinted_tints[2]));
    Append(ccb, Packet3(PM4ItOpcode::DumpConstRam, {0, 4, Low(Tint(2)), High(Tint(2))}));
    Append(ccb, Packet3(PM4ItOpcode::IncrementCeCounter, {0}));
    return ccb;
}

// The memory a run changes or must find: the copies' destinations empty,
// the first tint, the other two all ones (the packets overwrite them), the
// display buffer the background. `store` writes guest memory.
template <typename Store>
void ResetScene(Store&& store) {
    const std::array<u32, kVertexWords> zeros{};
    store(kVerticesA, zeros.data(), sizeof(zeros));
    store(kVerticesB, zeros.data(), sizeof(zeros));
    store(Tint(0), tinted_tints[0], 16);
    store(Tint(1), kOnes.data(), 16);
    store(Tint(2), kOnes.data(), 16);
    std::vector<u8> background(kPixelBytes);
    for (u64 i = 0; i < kPixelBytes; i += 4) {
        std::memcpy(&background[i], scene_background, 4);
    }
    store(kDisplay, background.data(), kPixelBytes);
}

// Maps the tinted probe's memory over the draw probe's scene: its programs,
// the copy tables and sources, the vertex tables and the third triangle.
inline void LoadScene() {
    DrawProbeStream::LoadScene();
    GuestPages::Map(kBase, kBytes);
    mprotect(reinterpret_cast<void*>(kBase), kBytes, PROT_READ | PROT_WRITE);
    Put(kPixelShader, tinted_probe_ps, sizeof(tinted_probe_ps));
    Put(kReplacedLoop, copy_loop_replaced, sizeof(copy_loop_replaced));
    Put(kTranslatedLoop, copy_loop, sizeof(copy_loop));
    // Control entries {destination, source, count - 1} in dwords.
    const auto* words_a = &tinted_vertices[0][0][0];
    std::array<u32, 3 * kVertexWords> control_a{};
    for (u32 j = 0; j < kVertexWords; ++j) {
        Put(kSourceA + u64{SourceWordA(j)} * 4, &words_a[j], 4);
        control_a[j * 3] = j;
        control_a[j * 3 + 1] = SourceWordA(j);
    }
    Put(kControlA, control_a.data(), sizeof(control_a));
    // The second triangle's vertices in reverse order, one copy each.
    std::array<u32, 9> control_b{};
    for (u32 v = 0; v < 3; ++v) {
        Put(kSourceB + (2 - v) * 16, tinted_vertices[1][v], 16);
        control_b[v * 3] = v * 4;
        control_b[v * 3 + 1] = (2 - v) * 4;
        control_b[v * 3 + 2] = 3;
    }
    Put(kControlB, control_b.data(), sizeof(control_b));
    Put(kVerticesC, tinted_vertices[2], sizeof(tinted_vertices[2]));
    for (u32 t = 0; t < 3; ++t) {
        const VAddr vertices[] = {kVerticesA, kVerticesB, kVerticesC};
        const std::array<u32, 4> table = FloatBuffer(vertices[t], 16, 3);
        Put(Table(t), table.data(), sizeof(table));
    }
    ResetScene(Put);
}

} // namespace TintedProbeStream
