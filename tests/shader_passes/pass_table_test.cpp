// The whole pass table over programs assembled by llvm-mc, with dumping on:
// which steps each stage runs, the final dumps of a vertex, a pixel and a
// compute program against the files in golden/, and the walker's dump.
//
// After a deliberate change to the passes' output, rewrite the golden files
// with ZOV_UPDATE_GOLDEN=1 set for this test program and read their
// differences before checking them in.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <stdlib.h> // setenv, unsetenv

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "programs.h"
#include "read_file.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using TestSupport::ReadFile;

std::filesystem::path DumpDir() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
}

// The dump without the instruction addresses that open its lines; they
// change from run to run.
std::string WithoutAddresses(const std::string& text) {
    constexpr size_t AddressColumn = std::char_traits<char>::length("[0123456789abcdef] ");
    std::istringstream lines{text};
    std::string result, line;
    while (std::getline(lines, line)) {
        if (line.starts_with('[') && line.size() >= AddressColumn) {
            line.erase(0, AddressColumn);
        }
        result += line + '\n';
    }
    return result;
}

bool UpdatingGolden() {
    const char* const value = std::getenv("ZOV_UPDATE_GOLDEN");
    return value != nullptr && value[0] == '1';
}

// Compares with golden/<name>, or rewrites it when asked to.
void ExpectGolden(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path{GOLDEN_DIR} / name;
    if (UpdatingGolden()) {
        std::ofstream{path} << text;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(text, ReadFile(path)) << name;
}

// A V# (buffer descriptor) of 32-bit floats: base, stride in bytes, records.
std::array<u32, 4> BufferSharp(u32 base, u32 stride, u32 num_records, u32 components) {
    // Words 1 and 3: stride, then x, y, z, w selects with number and data
    // formats (float; 32 or 32_32_32_32).
    constexpr u32 Selects = 0xFAC;
    const u32 data_format = components == 1 ? 4 : 14;
    return {base, stride << 16, num_records, Selects | (7u << 12) | (data_format << 15)};
}

// The tables the programs' constant loads walk, in host memory.
struct Tables {
    Tables() {
        std::copy_n(BufferSharp(0x2000, 16, 1024, 4).begin(), 4, vertex_root.begin());
        Point(&vertex_root[4], vertex_constants.data());
        std::copy_n(BufferSharp(0x1000, 0, 16, 4).begin(), 4, vertex_constants.begin());
        // A 256 x 256 RGBA8 2D image, then a sampler of all-zero fields.
        pixel_root = {0x100, 10u << 20, 255u | (255u << 14), 0xFAC | (9u << 28),
                      255u << 13, 0, 0, 0, 0, 0, 0, 0};
    }
    static void Point(u32* words, const void* table) {
        const u64 address = reinterpret_cast<u64>(table);
        words[0] = static_cast<u32>(address);
        words[1] = static_cast<u32>(address >> 32);
    }

    std::array<u32, 6> vertex_root{};
    std::array<u32, 4> vertex_constants{};
    std::array<u32, 12> pixel_root{};
};

// Tessellation constants at an address a V# can hold (40 bits).
class TessConstants {
public:
    TessConstants() {
        memory = mmap(reinterpret_cast<void*>(0x48000000), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        TessellationDataConstantBuffer values{};
        values.ls_stride = 32;
        values.hs_cp_stride = 64;
        values.hs_output_base = 256;
        values.patch_const_base = 1024;
        std::memcpy(memory, &values, sizeof(values));
    }
    ~TessConstants() {
        munmap(memory, 4096);
    }
    u64 Address() const {
        return reinterpret_cast<u64>(memory);
    }

private:
    void* memory;
};

struct Stage {
    const char* program;
    HwStage hw_stage;
    SwStage sw_stage;
};

constexpr Stage Vertex{"vs_tables", HwStage::Vertex, SwStage::Vertex};
constexpr Stage Pixel{"ps_branch", HwStage::Fragment, SwStage::Fragment};
constexpr Stage Compute{"cs_loop", HwStage::Compute, SwStage::Compute};
constexpr Stage Export{"empty", HwStage::Export, SwStage::Vertex};
constexpr Stage Local{"empty", HwStage::Local, SwStage::Vertex};
constexpr Stage Geometry{"empty", HwStage::Geometry, SwStage::Geometry};
constexpr Stage Hull{"hs_output", HwStage::Hull, SwStage::TessellationControl};
constexpr Stage Domain{"ds_patch", HwStage::Vertex, SwStage::TessellationEval};

// One translation of a stage's program with the records it needs, the
// steps of the table recorded as they start.
struct TableRun {
    explicit TableRun(const Stage& stage, u64 hash = 0) {
        // Read once per process, at the first dump.
        setenv("ZOV_DUMP_SHADERS", "1", 1);
        runtime_info.Initialize(stage.hw_stage, stage.sw_stage);
        runtime_info.props.num_user_data = 16;
        info.hw_stage = stage.hw_stage;
        info.sw_stage = stage.sw_stage;
        info.pgm_hash = hash;
        switch (stage.sw_stage) {
        case SwStage::Vertex:
            Tables::Point(&user_data[2], tables.vertex_root.data());
            break;
        case SwStage::Fragment: {
            Tables::Point(&user_data[0], tables.pixel_root.data());
            runtime_info.hw.fs.addr_flags.persp_center_ena = 1;
            runtime_info.hw.fs.num_inputs = 1;
            PsColorBuffer& target = runtime_info.hw.fs.color_buffers[0];
            target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
            target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
            target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
            target.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                              AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
            break;
        }
        case SwStage::Compute: {
            runtime_info.hw.cs.workgroup_size = {64, 1, 1};
            const auto sharp = BufferSharp(0x3000, 0, 1u << 20, 1);
            std::copy(sharp.begin(), sharp.end(), user_data.begin() + 4);
            break;
        }
        case SwStage::TessellationControl:
        case SwStage::TessellationEval:
            Tables::Point(&user_data[0], reinterpret_cast<void*>(tess_constants.Address()));
            runtime_info.sw.tcs.num_threads = 3;
            runtime_info.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
            break;
        case SwStage::Geometry:
            runtime_info.hw.gs.vs_copy = Listing("pass_table").at("gs_copy");
            runtime_info.hw.gs.out_vertex_data_size = 1;
            break;
        default:
            break;
        }
        info.user_data = user_data;
    }

    IR::Program Translate(const std::string& program) {
        return TranslateProgram(Listing("pass_table").at(program), pools, info, runtime_info,
                                profile, [this](u32 step) { steps.push_back(step); });
    }

    Tables tables;
    TessConstants tess_constants;
    std::array<u32, 16> user_data{};
    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    std::vector<u32> steps;
};

bool Contains(const IR::Program& program, IR::Opcode opcode) {
    for (const IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == opcode) {
                return true;
            }
        }
    }
    return false;
}

TEST(PassTableTest, EachStageRunsExactlyItsSteps) {
    // The steps every translation runs; the conditional ones are 2 (no
    // 64-bit floats on the device), 5 (tessellation) and 31 (integer
    // interpolation fix, fragment shaders only).
    std::vector<u32> always;
    for (u32 step = 1; step <= 33; ++step) {
        if (step != 2 && step != 5 && step != 31) {
            always.push_back(step);
        }
    }
    struct Case {
        const Stage& stage;
        bool float64;
        bool interpolation_fix;
        std::vector<u32> conditional;
    };
    const Case cases[] = {
        {Vertex, false, true, {2}},
        {Vertex, true, true, {}},
        {Pixel, true, true, {31}},
        {Pixel, false, true, {2, 31}},
        {Pixel, true, false, {}},
        {Compute, true, true, {}},
        {Compute, false, false, {2}},
        {Export, true, true, {}},
        {Local, false, true, {2}},
        {Geometry, true, true, {}},
        {Hull, true, true, {5}},
        {Domain, false, true, {2, 5}},
    };
    for (const Case& c : cases) {
        TableRun run{c.stage};
        run.profile.support_float64 = c.float64;
        run.profile.needs_integer_interpolation_fix = c.interpolation_fix;
        const IR::Program program = run.Translate(c.stage.program);
        std::vector<u32> expected = always;
        expected.insert(expected.end(), c.conditional.begin(), c.conditional.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(run.steps, expected)
            << c.stage.program << " as hardware stage " << static_cast<u32>(c.stage.hw_stage)
            << ", float64 " << c.float64 << ", integer fix " << c.interpolation_fix;
        // Step 5 preprocesses, then runs the transform of its own stage.
        if (c.stage.sw_stage == SwStage::TessellationControl ||
            c.stage.sw_stage == SwStage::TessellationEval) {
            const bool hull = c.stage.sw_stage == SwStage::TessellationControl;
            EXPECT_EQ(run.info.tess_consts_dword_offset, 0);
            EXPECT_EQ(Contains(program, IR::Opcode::SetTcsGenericAttribute), hull);
            EXPECT_EQ(Contains(program, IR::Opcode::GetPatch), !hull);
        }
    }
}

TEST(PassTableTest, FinalDumpsMatchTheGoldenFiles) {
    struct Case {
        const Stage& stage;
        u64 hash;
        const char* stage_name;
    };
    const Case cases[] = {
        {Vertex, 0x7e57000000000001, "vs"},
        {Pixel, 0x7e57000000000002, "fs"},
        {Compute, 0x7e57000000000003, "cs"},
    };
    for (const Case& c : cases) {
        TableRun run{c.stage, c.hash};
        const IR::Program program = run.Translate(c.stage.program);
        // Every step but the tessellation and interpolation-fix ones.
        EXPECT_EQ(run.steps.size(), 31u) << c.stage.program;
        const std::string base = fmt::format("{}_{:#018x}.", c.stage_name, c.hash);
        // The three prefixed dumps and the final one, each an IR file and a
        // syntax-list file.
        for (const char* prefix : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
            for (const char* kind : {"irprogram.txt", "asl.txt"}) {
                EXPECT_TRUE(std::filesystem::exists(DumpDir() / (base + prefix + kind)))
                    << base << prefix << kind;
            }
        }
        ExpectGolden(std::string{c.stage.program} + ".ir.txt",
                     WithoutAddresses(ReadFile(DumpDir() / (base + "irprogram.txt"))));
        ExpectGolden(std::string{c.stage.program} + ".asl.txt",
                     ReadFile(DumpDir() / (base + "asl.txt")));
    }
}

TEST(PassTableTest, PrefixedDumpsShowTheProgramBetweenTheirSteps) {
    TableRun run{Vertex, 0x7e57000000000005};
    const IR::Program program = run.Translate(Vertex.program);
    // Before flattening no read has its slot; after it, before patching, the
    // reads have theirs and the vertex fetch still takes its V#; before the
    // phis are lowered the fetch is patched and lowered to a raw load.
    struct Case {
        const char* prefix;
        const char* present;
        const char* absent;
    };
    const Case cases[] = {
        {"pre-res-discover.", "ReadConst (flags=0x0) ", "ReadConst (flags=0x10) "},
        {"pre-res-patch.", "ReadConst (flags=0x10) ", "LoadBufferF32x4"},
        {"pre-lower-phi.", "LoadBufferF32x4 #0", "LoadBufferFormatF32"},
    };
    for (const Case& c : cases) {
        const std::string text = ReadFile(
            DumpDir() / fmt::format("vs_0x7e57000000000005.{}irprogram.txt", c.prefix));
        EXPECT_NE(text.find(c.present), std::string::npos) << c.prefix << " lacks " << c.present;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.prefix << " has " << c.absent;
    }
}

TEST(PassTableTest, WalkerDumpListsTheWalkersInstructions) {
    TableRun run{Vertex, 0x7e57000000000004};
    const IR::Program program = run.Translate(Vertex.program);
    // The root pointer in user data 2 and 3; the root table's six dwords to
    // slots 16 to 21, then the nested table's four to slots 22 to 25, entered
    // through the pointer in root dwords 4 and 5.
    const std::string expected = "push rdi\n"
                                 "mov rdi, [rdi+0x08]\n"
                                 "mov r10, 0xFFFFFFFFFFFF\n"
                                 "and rdi, r10\n"
                                 "mov r10d, [rdi]\n"
                                 "mov [rsi+0x40], r10d\n"
                                 "mov r10d, [rdi+0x04]\n"
                                 "mov [rsi+0x44], r10d\n"
                                 "mov r10d, [rdi+0x08]\n"
                                 "mov [rsi+0x48], r10d\n"
                                 "mov r10d, [rdi+0x0C]\n"
                                 "mov [rsi+0x4C], r10d\n"
                                 "mov r10d, [rdi+0x10]\n"
                                 "mov [rsi+0x50], r10d\n"
                                 "mov r10d, [rdi+0x14]\n"
                                 "mov [rsi+0x54], r10d\n"
                                 "push rdi\n"
                                 "mov rdi, [rdi+0x10]\n"
                                 "mov r10, 0xFFFFFFFFFFFF\n"
                                 "and rdi, r10\n"
                                 "mov r10d, [rdi]\n"
                                 "mov [rsi+0x58], r10d\n"
                                 "mov r10d, [rdi+0x04]\n"
                                 "mov [rsi+0x5C], r10d\n"
                                 "mov r10d, [rdi+0x08]\n"
                                 "mov [rsi+0x60], r10d\n"
                                 "mov r10d, [rdi+0x0C]\n"
                                 "mov [rsi+0x64], r10d\n"
                                 "pop rdi\n"
                                 "pop rdi\n"
                                 "ret\n";
    EXPECT_EQ(ReadFile(DumpDir() / "vs_0x7e57000000000004.srtprogram.txt"), expected);
    const std::vector<u32>& flat = run.info.flattened_ud_buf;
    ASSERT_EQ(flat.size(), 26u);
    EXPECT_TRUE(std::equal(run.tables.vertex_root.begin(), run.tables.vertex_root.end(),
                           flat.begin() + 16));
    EXPECT_TRUE(std::equal(run.tables.vertex_constants.begin(),
                           run.tables.vertex_constants.end(), flat.begin() + 22));
}

// Translates the vertex program with dumping off and exits with 0 when its
// final program is the golden one and no dump was written.
[[noreturn]] void TranslateWithoutDumping() {
    TableRun run{Vertex, 0x7e57000000000006};
    // The switch is read at the first dump, in the translation.
    unsetenv("ZOV_DUMP_SHADERS");
    const IR::Program program = run.Translate(Vertex.program);
    std::map<const IR::Inst*, size_t> inst_to_index;
    std::map<const IR::Block*, size_t> block_to_index;
    const std::string text =
        WithoutAddresses(IR::DumpProgramText(program, inst_to_index, block_to_index));
    const bool same = text == ReadFile(std::filesystem::path{GOLDEN_DIR} /
                                       (std::string{Vertex.program} + ".ir.txt"));
    const bool written = std::filesystem::exists(DumpDir());
    std::fprintf(stderr, "same %d, written %d\n", same, written);
    std::exit(same && !written ? 0 : 1);
}

// The switch is read once per process, so this runs in a fresh process.
TEST(PassTableDeathTest, WithoutDumpingNothingIsWrittenAndTheResultIsTheSame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TranslateWithoutDumping(), testing::ExitedWithCode(0), "same 1, written 0");
}

} // namespace
} // namespace Shader::Test
