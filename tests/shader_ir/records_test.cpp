/*
 * Tests the records that describe a shader and the state it is compiled for. The first group
 * covers the info record: its starting values, independent copies, the per-thread snapshots that
 * take precedence over its own data, and its small query helpers. The second pins record sizes,
 * and the last checks which fields count when two runtime records are compared. Snapshots are
 * static state shared by tests on one thread, so a test that installs one has to reset the count
 * before it ends.
 */
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
namespace {

// Checks a record straight after construction, before any pass has filled it in.
TEST(ShaderInfo, FreshRecord) {
    const std::array<u32, 4> code{0xBEEB03FF, 0, 0, 0};
    std::array<u32, 16> registers{};
    // A single nonzero word at index 3 shows below that the user data arrives at its own position
    // and not merely with the right length.
    registers[3] = 77;
    const ShaderParams params{.user_data = registers, .code = code, .hash = 0xDEADBEEF};
    const Info info{HwStage::Vertex, SwStage::Vertex, params};
    // Unset locations use values no real one can have: -1 for the offset and the one-past-the-end
    // register for the pointer base.
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    EXPECT_EQ(info.tess_consts_ptr_base, IR::ScalarReg::Max);
    // The size already stands at 16 while the flattened buffer, checked below, is still empty, so
    // the two must not be taken as equal at this stage.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_TRUE(info.flattened_ud_buf.empty());
    EXPECT_EQ(info.pgm_hash, 0xDEADBEEFu);
    // The base is the address of the caller's code words themselves, so it is meaningful only
    // while that storage exists.
    EXPECT_EQ(info.pgm_base, reinterpret_cast<VAddr>(code.data()));
    EXPECT_EQ(info.user_data.size(), 16u);
    EXPECT_EQ(info.UserData()[3], 77u);
    EXPECT_TRUE(info.buffers.empty());
    EXPECT_EQ(info.readconst_types, Info::ReadConstType::None);
    EXPECT_EQ(info.fs_interpolation[31].primary, Qualifier::None);
}

// Changes the copy in two containers and then reads the original, which would show the edits if
// either container were shared.
TEST(ShaderInfo, CopyOwnsItsBuffers) {
    Info original;
    original.flattened_ud_buf = {1, 2, 3};
    original.gs_copy_data.attr_map[4] = {IR::Attribute::Param0, 1};
    Info copy = original;
    copy.flattened_ud_buf[0] = 9;
    copy.gs_copy_data.attr_map.clear();
    EXPECT_EQ(original.flattened_ud_buf[0], 1u);
    EXPECT_EQ(original.gs_copy_data.attr_map.size(), 1u);
}

TEST(ShaderInfo, SnapshotsArePerThread) {
    Info info;
    info.flattened_ud_buf = {5};
    const u32 flat[] = {6, 7};
    // An entry is keyed by the record's address, followed by a pointer and length for user data,
    // the same for flattened data, and the program base. Only flattened data and base are supplied
    // here.
    Info::ud_snapshots[0] = {&info, nullptr, 0, flat, 2, 0x1000};
    Info::num_ud_snapshots = 1;
    EXPECT_EQ(info.FlatUserData()[0], 6u);
    EXPECT_EQ(info.ProgramBase(), 0x1000u);
    // The new thread has no snapshots of its own, so the same record answers with its own buffer,
    // 5, and a base of 0.
    std::thread([&] {
        EXPECT_EQ(info.FlatUserData()[0], 5u);
        EXPECT_EQ(info.ProgramBase(), 0u);
    }).join();
    // The entry points at locals of this test. Leaving the count at 1 would let later lookups on
    // this thread follow dangling pointers.
    Info::num_ud_snapshots = 0;
    EXPECT_EQ(info.FlatUserData()[0], 5u);
}

// A pointer takes two consecutive words, and only bits 16 to 47 decide whether it is null.
TEST(ShaderInfo, UserDataPointers) {
    std::array<u32, 16> registers{};
    registers[2] = 0xFFFF;     // bits 0-15 only: null
    registers[4] = 0x10000;    // bit 16: usable
    registers[7] = 0x8000;     // bit 47 (word 7, bit 15): usable
    registers[11] = 0xFFFF0000; // bits 48-63 only: null
    registers[15] = 0xFFFFFFFF; // the last word has no partner
    const Info info{HwStage::Vertex, SwStage::Vertex, {.user_data = registers, .code = {}, .hash = 0}};
    // Index 6 is usable through its partner alone: bit 15 of word 7 is bit 32 + 15 = 47. Index 10
    // has only bits from 48 up. Index 15 has no second word, and 16 and 1000 lie outside the
    // registers; all of these count as null.
    const std::pair<u32, bool> cases[] = {{0, true},  {2, true},  {4, false}, {6, false},
                                          {10, true}, {15, true}, {16, true}, {1000, true}};
    for (const auto& [sgpr, null] : cases) {
        EXPECT_EQ(info.UdPointerNull(sgpr), null) << sgpr;
    }
    // The thread's snapshot for this record is read in place of its own words.
    const u32 snapshot[] = {0, 0, 0, 0, 0, 0};
    // Six zero words replace the sixteen. Index 4, usable from the record's own words, must now be
    // null, and index 5 is now the last word and has no partner.
    Info::ud_snapshots[0] = {&info, snapshot, 6, nullptr, 0, 0};
    Info::num_ud_snapshots = 1;
    EXPECT_TRUE(info.UdPointerNull(4));
    EXPECT_TRUE(info.UdPointerNull(5));
    Info::num_ud_snapshots = 0;
}

TEST(ShaderInfo, AttributeFlags) {
    Info::AttributeFlags flags;
    flags.Set(IR::Attribute::Param3, 2);
    EXPECT_TRUE(flags.Get(IR::Attribute::Param3, 2));
    EXPECT_FALSE(flags.Get(IR::Attribute::Param3, 1));
    EXPECT_TRUE(flags.GetAny(IR::Attribute::Param3));
    EXPECT_FALSE(flags.GetAny(IR::Attribute::Param4));
    // The count is the highest component set plus one, not the number of set flags: component 2
    // alone gives 3.
    EXPECT_EQ(flags.NumComponents(IR::Attribute::Param3), 3u);
    flags.Set(IR::Attribute::IsHelperInvocation, 0);
    EXPECT_TRUE(flags.GetAny(IR::Attribute::IsHelperInvocation));
}

TEST(ShaderInfo, SharpAvailability) {
    SharpFetch<4> fetch;
    EXPECT_TRUE(fetch.IsAvailable());
    // The marker in a single word's offset is enough to make the whole descriptor unavailable.
    fetch.offsets[2] = NoSharpLocation; // unavailable although every word is an immediate
    EXPECT_FALSE(fetch.IsAvailable());
    SharpFetch<8> r128;
    // Word 6 lies outside the first four, so the answer depends on how many words the caller asks
    // about.
    r128.offsets[6] = NoSharpLocation;
    EXPECT_TRUE(r128.IsAvailable(4)); // a 128-bit image counts its first four words
    EXPECT_FALSE(r128.IsAvailable());
}

// Pins the byte sizes, so a field that changes a record's size can't slip in without a deliberate
// edit here.
TEST(ShaderRecords, Layouts) {
    EXPECT_EQ(sizeof(InfoPersistent), 6368u);
    EXPECT_EQ(sizeof(RuntimeInfo), 280u);
    EXPECT_EQ(sizeof(Profile), 64u);
    EXPECT_EQ(sizeof(PushData), 128u);
    EXPECT_EQ(sizeof(Backend::Bindings), 12u);
    EXPECT_EQ(fmt::format("{}", HwStage::Local), "ls");
}

// Builds a record initialised for one pair of stages, the common starting point for both sides of
// a comparison.
RuntimeInfo Make(HwStage hw, SwStage sw) {
    RuntimeInfo info;
    info.Initialize(hw, sw);
    return info;
}

TEST(RuntimeInfoEquality, PerStageRules) {
    // The change is a plain function pointer, so its lambda can't capture anything; all it needs
    // comes in through the record.
    struct Case {
        const char* name;
        HwStage hw;
        SwStage sw;
        void (*change)(RuntimeInfo&);
        bool equal;
    };
    // Rows marked true change something the comparison must ignore for that stage, such as inputs
    // beyond the count or another stage's fields. Rows marked false change something that must
    // keep two records apart.
    const Case cases[] = {
        {"fragment input past num_inputs", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.hw.fs.inputs[5].param_index = 3; }, true},
        {"fragment input within num_inputs", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.hw.fs.inputs[1].is_flat = true; }, false},
        {"fragment colour-buffer bits above 17", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) {
             // Copies the first four bytes out and back, which reaches bits that have no field to
             // assign through and avoids reading the struct through an unrelated pointer type. The
             // mask 0xFFFC0000 sets bits 18 to 31.
             u32 word;
             std::memcpy(&word, &r.hw.fs.color_buffers[2], 4);
             word |= 0xFFFC0000;
             std::memcpy(&r.hw.fs.color_buffers[2], &word, 4);
         },
         true},
        {"fragment colour-buffer export format", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.hw.fs.color_buffers[7].export_format = 4; }, false},
        {"fragment swizzle", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.hw.fs.color_buffers[0].swizzle.a = AmdGpu::CompSwizzle::One; },
         false},
        {"fragment input-enable bits", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.hw.fs.en_flags.ancillary_ena = 1; }, false},
        {"geometry mode", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& r) { r.hw.gs.mode = AmdGpu::GsScenario::ScenarioG; }, true},
        {"geometry data sizes", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& r) { r.hw.gs.in_vertex_data_size = 12, r.hw.gs.out_vertex_data_size = 4; },
         true},
        {"geometry invocations", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& r) { r.hw.gs.num_invocations = 2; }, false},
        {"geometry copy-shader hash", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& r) { r.hw.gs.vs_copy_hash = 1; }, false},
        {"compute shared memory", HwStage::Compute, SwStage::Compute,
         [](RuntimeInfo& r) { r.hw.cs.shared_memory_size = 4096; }, false},
        {"compute workgroup", HwStage::Compute, SwStage::Compute,
         [](RuntimeInfo& r) { r.hw.cs.workgroup_size[2] = 2; }, false},
        {"hull hardware part", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& r) { r.hw.fs.num_inputs = 9; }, true},
        {"hull software part", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& r) { r.sw.tcs.num_threads = 3; }, false},
        {"vertex step rate", HwStage::Vertex, SwStage::Vertex,
         [](RuntimeInfo& r) { r.sw.vs.step_rate_1 = 2; }, false},
        {"vertex clip planes", HwStage::Vertex, SwStage::Vertex,
         [](RuntimeInfo& r) { r.hw.vs.user_clip_plane_mask = 1; }, false},
        {"export data size", HwStage::Export, SwStage::Vertex,
         [](RuntimeInfo& r) { r.hw.es.vertex_data_size = 4; }, false},
        {"local stride", HwStage::Local, SwStage::Vertex,
         [](RuntimeInfo& r) { r.hw.ls.ls_stride = 4; }, false},
        {"fragment with vertex software fields", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) { r.sw.vs.step_rate_0 = 5; }, true},
        {"properties", HwStage::Compute, SwStage::Compute,
         [](RuntimeInfo& r) { r.props.num_allocated_vgprs = 64; }, false},
        {"software stage", HwStage::Vertex, SwStage::Vertex,
         [](RuntimeInfo& r) { r.sw_stage = SwStage::TessellationEval; }, false},
        {"hardware stage", HwStage::Vertex, SwStage::Vertex,
         [](RuntimeInfo& r) { r.hw_stage = HwStage::Export; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeInfo a = Make(c.hw, c.sw);
        // With two inputs in use, the row that edits input 1 must make a difference and the row
        // that edits input 5 must not.
        if (c.hw == HwStage::Fragment) {
            a.hw.fs.num_inputs = 2;
        }
        // Copied before the change, so the two records differ in the edited field alone.
        RuntimeInfo b = a;
        c.change(b);
        EXPECT_EQ(a == b, c.equal);
        // Repeats the check with the sides swapped, since a rule that consults only one operand
        // could give a different answer.
        EXPECT_EQ(b == a, c.equal);
    }
}

// With one thread and equal strides the hull shader counts as passthrough, and the output points
// then follow the input count, 3, instead of the thread count, 1. With four threads the thread
// count is used.
TEST(RuntimeInfoEquality, PassthroughHull) {
    SwTessControlRuntimeInfo tcs{};
    tcs.num_input_control_points = 3;
    tcs.num_threads = 1;
    tcs.ls_stride = tcs.hs_output_cp_stride = 16;
    EXPECT_TRUE(tcs.IsPassthrough());
    EXPECT_EQ(tcs.NumOutputControlPoints(), 3u);
    tcs.num_threads = 4;
    EXPECT_EQ(tcs.NumOutputControlPoints(), 4u);
}

} // namespace
} // namespace Shader
