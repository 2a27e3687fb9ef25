// Single instructions on lavapipe: small compute programs, assembled by
// llvm-mc, translated and run, whose buffer and image afterwards must hold
// the ISA's results that gcn_rows.py wrote.

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "corpus.h"
#include "programs.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Corpus {
namespace {

// A word the run must give: exact, or any single-precision NaN.
struct Expected {
    // Left at 0 when any_nan is set, and not compared then.
    u32 bits;
    bool any_nan;
};

// The contents a run starts with, and the contents it must leave. The second list may be shorter
// than the memory, in which case the tail goes unchecked.
struct Words {
    std::vector<u32> before;
    std::vector<Expected> after;
};

// One program of the expectations file. A width of 0 means that it has no image, and the image
// descriptor, upload and comparison are then all skipped.
struct Row {
    std::string name;
    u32 lanes = 1;
    Words buffer;
    u32 width = 0;
    u32 height = 0;
    Words image;
};

// Consumes the rest of a line as hexadecimal words, with "->" dividing input from result.
// "3f800000 -> 40000000 nan" gives one word before, then an exact 0x40000000 and a word that may
// be any NaN.
Words ReadWords(std::istream& in) {
    Words words;
    bool after = false;
    for (std::string word; in >> word;) {
        if (word == "->") {
            after = true;
        } else if (!after) {
            words.before.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        } else if (word == "nan") {
            words.after.push_back({0, true});
        } else {
            words.after.push_back({static_cast<u32>(std::stoul(word, nullptr, 16)), false});
        }
    }
    return words;
}

// A "program" line opens a row and the "buffer" and "image" lines below it fill that same row, so
// "program" has to come first. Lines of another kind are skipped.
std::vector<Row> ReadRows() {
    std::ifstream file(std::string(PROGRAMS_DIR) + "/gcn_rows_expected.txt");
    std::vector<Row> rows;
    for (std::string line; std::getline(file, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "program") {
            rows.emplace_back();
            in >> rows.back().name >> rows.back().lanes;
        } else if (kind == "buffer") {
            rows.back().buffer = ReadWords(in);
        } else if (kind == "image") {
            in >> rows.back().width >> rows.back().height;
            rows.back().image = ReadWords(in);
        }
    }
    return rows;
}

// The V# of the program's buffer in s[0:3] and, with an image, the T# of a
// 2D 32-bit unsigned image in s[4:11].
std::vector<u32> UserData(const Row& row) {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 0x1000'0000;
    // The stride stays zero, which makes the record count a count of bytes: four words give 16.
    buffer.num_records = static_cast<u32>(row.buffer.before.size() * sizeof(u32));
    buffer.dst_sel_x = 4;
    buffer.dst_sel_y = 5;
    buffer.dst_sel_z = 6;
    buffer.dst_sel_w = 7;
    buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    // Four dwords hold the V#, and an image adds the eight of its T#.
    std::vector<u32> words(row.width != 0 ? 12 : 4);
    std::memcpy(words.data(), &buffer, sizeof(buffer));
    if (row.width != 0) {
        AmdGpu::Image image{};
        // A T# holds its address in units of 256 bytes, hence the shift.
        image.base_address = 0x2000'0000 >> 8;
        image.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32);
        image.num_format = static_cast<u64>(AmdGpu::NumberFormat::Uint);
        // Extents and pitch are stored less one, so a width of 4 is written as 3.
        image.width = row.width - 1;
        image.height = row.height - 1;
        image.dst_sel_x = 4;
        image.dst_sel_y = 5;
        image.dst_sel_z = 6;
        image.dst_sel_w = 7;
        image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
        image.pitch = row.width - 1;
        std::memcpy(words.data() + 4, &image, sizeof(image));
    }
    return words;
}

// The register the translation reads the VGPR count and float modes from:
// 16 registers, single-precision denormals flushed.
constexpr u32 kCsResource1 = 0xB848;
constexpr u32 kResource1 = 0xC0u << 12 | 4;

// Fails at once if the memory is too short, because the loop indexes it by the expected words.
// Mismatches inside the loop don't stop it, so one run reports them all.
void ExpectWords(const std::vector<u32>& got, const std::vector<Expected>& expected,
                 const char* what) {
    ASSERT_GE(got.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].any_nan) {
            EXPECT_TRUE(std::isnan(std::bit_cast<float>(got[i])))
                << what << " word " << i << ": " << std::hex << got[i];
        } else {
            EXPECT_EQ(got[i], expected[i].bits) << what << " word " << i;
        }
    }
}

TEST(GcnRowsOnLavapipe, InstructionsGiveTheIsaResults) {
    const std::vector<Row> rows = ReadRows();
    // Pins the number of programs, so that a missing or cut-off expectations file can't pass by
    // running nothing.
    ASSERT_EQ(rows.size(), 4u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CorpusShader shader{};
        shader.name = row.name;
        shader.stage = "cs";
        shader.user_data = UserData(row);
        // One workgroup dimension carries the lanes; the others stay at 1.
        shader.workgroup = {row.lanes, 1, 1};
        shader.code = Shader::Test::Listing("gcn_rows").at(row.name);
        shader.registers = {{kCsResource1, kResource1}};
        const Translated translated{shader};
        // An ASSERT leaves the whole test, so the rows after a failed translation don't run.
        ASSERT_FALSE(translated.info.translation_failed);
        std::vector<SpirvTest::TestImage> images;
        if (row.width != 0) {
            // The harness passes texels as floats. Casting the bits, not the values, carries the
            // integer patterns through; the results are cast back the same way below.
            std::vector<float> texels;
            for (const u32 bits : row.image.before) {
                texels.push_back(std::bit_cast<float>(bits));
            }
            images.push_back({row.width, row.height, 1, 1, true, texels,
                              SpirvTest::TexelFormat::R32Uint});
        }
        const SpirvTest::ComputeRun result =
            SpirvTest::RunCompute(
            translated.spirv, {row.buffer.before},
            PushData(translated.info, shader.user_data), nullptr, images);
        EXPECT_EQ(result.validation, "");
        ASSERT_EQ(result.buffers.size(), 1u);
        ExpectWords(result.buffers[0], row.buffer.after, "buffer");
        if (row.width != 0) {
            ASSERT_EQ(result.images.size(), 1u);
            std::vector<u32> texels;
            for (const float texel : result.images[0]) {
                texels.push_back(std::bit_cast<u32>(texel));
            }
            ExpectWords(texels, row.image.after, "image");
        }
    }
}

} // namespace
} // namespace Shader::Corpus
