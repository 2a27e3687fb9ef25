// Number conversions and the lowering of typed buffer accesses, run on the
// evaluator over byte arrays.

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/lower_buffer_format_to_raw.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "translation.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Test {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;

// Expected values are compared as bit patterns, which tells -0.0 from 0.0 and lets integers and
// floats share one type.
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
f32 Float(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// The conversion of one value, evaluated.
u32 Convert(bool read, u32 input, NumberConversion conversion) {
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    IR::IREmitter ir{*block};
    // The raw bits travel as a float immediate, even when the conversion treats them as an
    // integer: 0x80000000 enters as the pattern of -0.0. A numeric cast here would change the
    // input.
    const IR::F32 value = ir.Imm32(Float(input));
    ir.SetVectorReg(IR::VectorReg::V0,
                    read ? IR::ApplyReadNumberConversion(ir, value, conversion)
                         : IR::ApplyWriteNumberConversion(ir, value, conversion));
    Lane lane;
    Evaluator{lane}.RunBlock(*block);
    // Returns the register's bits unchanged, so a write conversion yields the integer to be stored
    // and a read conversion the bits of a float.
    return lane.vgpr[0];
}

TEST(NumberConversionTest, ReadsAndWrites) {
    struct Case {
        bool read;
        u32 input;
        NumberConversion conversion;
        u32 expected;
    };
    // The 8-bit rows pin both ends of the signed range: -128 (0xFFFFFF80) and 127 map to -1.0 and
    // 1.0 and back. The Uint32ToUnorm writes also check clamping, with 2.0 giving all ones and
    // -1.0 giving 0. The None row shows that the sign of -0.0 survives.
    const Case cases[] = {
        {true, 0x80000000, NumberConversion::Uint32ToUnorm, Bits(0.5f)},
        {true, 0xFFFFFF80, NumberConversion::Sint8ToSnormNz, Bits(-1.0f)},
        {true, 127, NumberConversion::Sint8ToSnormNz, Bits(1.0f)},
        {true, 0xFFFF8000, NumberConversion::Sint16ToSnormNz, Bits(-1.0f)},
        {true, 7, NumberConversion::UintToUscaled, Bits(7.0f)},
        {true, 0xFFFFFFFD, NumberConversion::SintToSscaled, Bits(-3.0f)},
        {true, Bits(0.0f), NumberConversion::UnormToUbnorm, Bits(-1.0f)},
        {true, Bits(-0.0f), NumberConversion::None, Bits(-0.0f)},
        // 1.0 scales to 2^32: it stores as all ones.
        {false, Bits(1.0f), NumberConversion::Uint32ToUnorm, 0xFFFFFFFF},
        {false, Bits(2.0f), NumberConversion::Uint32ToUnorm, 0xFFFFFFFF},
        {false, Bits(0.5f), NumberConversion::Uint32ToUnorm, 0x80000000},
        {false, Bits(-1.0f), NumberConversion::Uint32ToUnorm, 0},
        {false, Bits(1.0f), NumberConversion::Sint8ToSnormNz, 127},
        {false, Bits(-1.0f), NumberConversion::Sint8ToSnormNz, 0xFFFFFF80},
        {false, Bits(1.0f), NumberConversion::Sint16ToSnormNz, 32767},
        {false, Bits(7.0f), NumberConversion::UintToUscaled, 7},
        {false, Bits(-3.0f), NumberConversion::SintToSscaled, 0xFFFFFFFD},
        {false, Bits(-1.0f), NumberConversion::UnormToUbnorm, Bits(0.0f)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Convert(c.read, c.input, c.conversion), c.expected)
            << (c.read ? "read " : "write ") << static_cast<u32>(c.conversion) << " of "
            << std::hex << c.input;
    }
}

TEST(NumberConversionTest, GammaToLinear) {
    const auto linear = [](f32 s) {
        return Float(Convert(true, Bits(s), NumberConversion::SrgbToNorm));
    };
    // The comparison is strict: the threshold itself is on the linear part.
    EXPECT_EQ(linear(0.04045f), 0.04045f * Float(0x3D9E8391));
    EXPECT_NEAR(linear(1.0f), 1.0f, 1e-6f);
    // The power part is compared with a tolerance, against a reference computed in double
    // precision: 0.5 gives about 0.214.
    EXPECT_NEAR(linear(0.5f), std::pow((0.5 + 0.055) / 1.055, 2.4), 1e-6);
}

// One typed access over buffer slot 0 at byte 0, lowered.
struct Lowering {
    // The descriptor's bytes are copied into the resource's immediates, where the lowering pass
    // can find the format and swizzle. Use a new Lowering for each access: Load and Store append
    // to the same block, so a second call would run the first access again.
    explicit Lowering(AmdGpu::Buffer sharp, IR::BufferInstInfo flags_ = {})
        : program{info}, flags{flags_} {
        BufferResource resource;
        std::memcpy(resource.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        info.buffers.push_back(resource);
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        // Set on top of the caller's flags, so a test that passes its own instruction format need
        // not mark it as typed.
        flags.typed = 1;
    }

    // Loads into v0..v3.
    std::array<u32, 4> Load(std::vector<u8> bytes) {
        IR::IREmitter ir{*block};
        const IR::Value value = ir.LoadBufferFormat(ir.Imm32(0u), ir.Imm32(0u), flags);
        for (u32 i = 0; i < 4; ++i) {
            // Counts on the vector registers being numbered consecutively from V0, to match the
            // vgpr entries returned below.
            ir.SetVectorReg(static_cast<IR::VectorReg>(i), IR::F32{ir.CompositeExtract(value, i)});
        }
        // Runs after the whole access is in the block and before evaluation, so the evaluator
        // works on the lowered instructions.
        Optimization::LowerBufferFormatToRaw(program);
        Lane lane;
        lane.buffers[0] = std::move(bytes);
        Evaluator{lane}.RunBlock(*block);
        return {lane.vgpr[0], lane.vgpr[1], lane.vgpr[2], lane.vgpr[3]};
    }

    std::vector<u8> Store(std::array<f32, 4> value, size_t size) {
        IR::IREmitter ir{*block};
        ir.StoreBufferFormat(ir.Imm32(0u), ir.Imm32(0u),
                             ir.CompositeConstruct(ir.Imm32(value[0]), ir.Imm32(value[1]),
                                                   ir.Imm32(value[2]), ir.Imm32(value[3])),
                             flags);
        Optimization::LowerBufferFormatToRaw(program);
        Lane lane;
        // The buffer starts zeroed, so bytes the store leaves alone read back as 0.
        lane.buffers[0] = std::vector<u8>(size);
        Evaluator{lane}.RunBlock(*block);
        return lane.buffers[0];
    }

    // Declared before program, which is constructed from it; members are initialized in
    // declaration order.
    Info info;
    Pools pools;
    IR::Program program;
    IR::Block* block;
    IR::BufferInstInfo flags{};
};

// The default swizzle passes the four components straight through. Descriptor fields not set here
// stay zero.
AmdGpu::Buffer Sharp(DataFormat data_format, NumberFormat num_format,
                     std::array<CompSwizzle, 4> swizzle = {CompSwizzle::Red, CompSwizzle::Green,
                                                           CompSwizzle::Blue,
                                                           CompSwizzle::Alpha}) {
    AmdGpu::Buffer sharp{};
    sharp.data_format = static_cast<u32>(data_format);
    sharp.num_format = static_cast<u32>(num_format);
    sharp.dst_sel_x = static_cast<u32>(swizzle[0]);
    sharp.dst_sel_y = static_cast<u32>(swizzle[1]);
    sharp.dst_sel_z = static_cast<u32>(swizzle[2]);
    sharp.dst_sel_w = static_cast<u32>(swizzle[3]);
    return sharp;
}

// Copies the values in the host's byte order, so on a little-endian machine the u16 0x3E00 becomes
// the bytes 00 3E.
template <typename T>
std::vector<u8> Bytes(std::initializer_list<T> values) {
    std::vector<u8> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

TEST(BufferFormatTest, LoadsUnpackConvertAndSwizzle) {
    {
        // 0x3E00 and 0xC000 are the half floats 1.5 and -2.0. The last two components come from
        // the Zero and One selectors, not from memory.
        Lowering lowering{Sharp(DataFormat::Format16_16, NumberFormat::Float,
                                {CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Zero,
                                 CompSwizzle::One})};
        EXPECT_EQ(lowering.Load(Bytes<u16>({0x3E00, 0xC000})),
                  (std::array{Bits(1.5f), Bits(-2.0f), Bits(0.0f), Bits(1.0f)}));
    }
    {
        Lowering lowering{Sharp(DataFormat::Format32, NumberFormat::Float,
                                {CompSwizzle::Red, CompSwizzle::Red, CompSwizzle::Red,
                                 CompSwizzle::One})};
        EXPECT_EQ(lowering.Load(Bytes<f32>({3.25f})),
                  (std::array{Bits(3.25f), Bits(3.25f), Bits(3.25f), Bits(1.0f)}));
    }
    {
        // The results must match bit for bit: 51 / 255 has to round to the same float as 0.2.
        Lowering lowering{Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm)};
        EXPECT_EQ(lowering.Load(Bytes<u8>({0, 255, 51, 128})),
                  (std::array{Bits(0.0f), Bits(1.0f), Bits(0.2f), Bits(128.0f / 255.0f)}));
    }
    {
        // A 32-bit unorm reads through the integer and its conversion.
        Lowering lowering{Sharp(DataFormat::Format32_32, NumberFormat::Unorm)};
        // The format has two components, so the blue and alpha that the default swizzle selects
        // read as 0.
        EXPECT_EQ(lowering.Load(Bytes<u32>({0x80000000, 0})),
                  (std::array{Bits(0.5f), Bits(0.0f), Bits(0.0f), Bits(0.0f)}));
    }
}

std::vector<u8> HexBytes(const std::string& hex) {
    std::vector<u8> bytes;
    // Takes two digits per byte, so "00ff" gives {0, 255}. Testing i + 1 drops an odd last digit
    // and avoids the wraparound that size() - 1 would have on an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Every supported data and number format read and written through the
// lowering, against the formats' definitions (written by Python).
TEST(BufferFormatTest, RoundTripsMatchTheFormatDefinitions) {
    std::ifstream expected(std::string(PROGRAMS_DIR) + "/buffer_format_expected.txt");
    // Stops the test here if the file cannot be opened, since the loop would otherwise check
    // nothing.
    ASSERT_TRUE(expected.good());
    std::string line;
    size_t loads = 0, stores = 0, gammas = 0;
    while (std::getline(expected, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // A gamma line holds an 8-bit code and its linear value. Other lines go on with the data
        // and number format: a load then has the memory bytes and four expected words, a store has
        // four float patterns, the expected bytes and a NaN mask.
        if (kind == "gamma") {
            u32 encoded;
            f32 linear;
            in >> encoded >> linear;
            const f32 s = static_cast<f32>(encoded) / 255.0f;
            // The tolerance has a fixed part for values near zero and a part that grows with the
            // result.
            EXPECT_NEAR(Float(Convert(true, Bits(s), NumberConversion::SrgbToNorm)), linear,
                        2e-7f + linear * 1e-6f)
                << "sRGB " << encoded;
            ++gammas;
            continue;
        }
        u32 dfmt, nfmt;
        in >> dfmt >> nfmt;
        const auto data_format = static_cast<DataFormat>(dfmt);
        const auto num_format = static_cast<NumberFormat>(nfmt);
        Lowering lowering{Sharp(data_format, num_format)};
        if (kind == "load") {
            std::string bytes;
            in >> bytes;
            const std::array<u32, 4> got = lowering.Load(HexBytes(bytes));
            for (size_t i = 0; i < 4; ++i) {
                std::string want;
                in >> want;
                // Any NaN payload is accepted for "nan", and a "-" component is not checked.
                if (want == "nan") {
                    EXPECT_TRUE(std::isnan(Float(got[i]))) << line << " component " << i;
                } else if (want != "-") {
                    EXPECT_EQ(got[i], std::stoul(want, nullptr, 16)) << line << " component " << i;
                }
            }
            ++loads;
            continue;
        }
        // Whatever is neither gamma nor load is handled as a store.
        std::array<f32, 4> value;
        for (f32& comp : value) {
            std::string bits;
            in >> bits;
            comp = Float(static_cast<u32>(std::stoul(bits, nullptr, 16)));
        }
        std::string bytes, nan_mask;
        in >> bytes >> nan_mask;
        const std::vector<u8> want = HexBytes(bytes);
        const std::vector<u8> mask = HexBytes(nan_mask);
        const std::vector<u8> got = lowering.Store(value, want.size());
        // The mask covers the mantissa bits of a stored NaN, which may differ; the bits outside it
        // must match exactly. For a half float with expected bits 0x7C00 and mask 0x03FF, a stored
        // 0x7E00 passes, while 0x7C00 itself is infinity and leaves mantissa_set false. Without a
        // NaN the mask is zero and both flags stay false. The mask must be as long as the expected
        // bytes.
        bool mantissa_set = false, any_nan = false;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i] & ~mask[i], want[i] & ~mask[i]) << line << " byte " << i;
            mantissa_set |= (got[i] & mask[i]) != 0;
            any_nan |= mask[i] != 0;
        }
        EXPECT_EQ(mantissa_set, any_nan) << line << ": a NaN is stored as infinity";
        ++stores;
    }
    // These counts catch an empty or truncated file, which would otherwise pass. 256 is the number
    // of 8-bit gamma codes.
    EXPECT_GT(loads, 300u);
    EXPECT_GT(stores, 300u);
    EXPECT_EQ(gammas, 256u);
}

TEST(BufferFormatTest, StoresInverseSwizzleAndPack) {
    Lowering lowering{Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                            {CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red,
                             CompSwizzle::Alpha})};
    // The swizzle is applied in reverse: x (1.0) goes to blue in byte 2, y (0.2) to green as 51,
    // and z (0.0) to red in byte 0.
    EXPECT_EQ(lowering.Store({1.0f, 0.2f, 0.0f, 1.0f}, 4), Bytes<u8>({0, 51, 255, 255}));
    Lowering wide{Sharp(DataFormat::Format32_32, NumberFormat::Unorm)};
    // Only two components fit the format, so z and w are dropped.
    EXPECT_EQ(wide.Store({1.0f, 0.5f, 0.0f, 0.0f}, 8), Bytes<u32>({0xFFFFFFFF, 0x80000000}));
}

// The descriptor says one 32-bit float and the instruction says 10_10_10_2 unorm. Finding the
// unpack opcode, and no LoadBufferF32, shows that the instruction's format was used.
TEST(BufferFormatTest, InstructionFormatWinsAndIsRemapped) {
    IR::BufferInstInfo flags{};
    flags.inst_data_fmt = static_cast<u32>(DataFormat::Format10_10_10_2);
    flags.inst_num_fmt = static_cast<u32>(NumberFormat::Unorm);
    Lowering lowering{Sharp(DataFormat::Format32, NumberFormat::Float), flags};
    // The access is built by hand because this test looks at the lowered opcodes and has no need
    // to evaluate them.
    IR::IREmitter ir{*lowering.block};
    (void)ir.LoadBufferFormat(ir.Imm32(0u), ir.Imm32(0u), lowering.flags);
    Optimization::LowerBufferFormatToRaw(lowering.program);
    const std::vector<IR::Opcode> ops = Opcodes(*lowering.block);
    EXPECT_NE(std::find(ops.begin(), ops.end(), IR::Opcode::UnpackUnorm2_10_10_10), ops.end());
    EXPECT_EQ(std::find(ops.begin(), ops.end(), IR::Opcode::LoadBufferF32), ops.end());
}

// With an invalid format the load gives four zero words although the buffer is empty, and the
// store leaves its zeroed buffer as it was. The opcode check confirms that the typed store has
// been removed and did not merely write zeros.
TEST(BufferFormatTest, NullBufferIsSkipped) {
    Lowering load{Sharp(DataFormat::FormatInvalid, NumberFormat::Unorm)};
    EXPECT_EQ(load.Load({}), (std::array<u32, 4>{}));
    Lowering store{Sharp(DataFormat::FormatInvalid, NumberFormat::Unorm)};
    EXPECT_EQ(store.Store({1.0f, 1.0f, 1.0f, 1.0f}, 4), Bytes<u8>({0, 0, 0, 0}));
    const std::vector<IR::Opcode> ops = Opcodes(*store.block);
    EXPECT_EQ(std::find(ops.begin(), ops.end(), IR::Opcode::StoreBufferFormatF32), ops.end());
}

TEST(BufferFormatDeathTest, UnsupportedFormat) {
    // EXPECT_EXIT runs this in a child process, so the exit with status 23 does not end the test
    // run. The message is matched against what the child writes to stderr.
    const auto lower = [] {
        Lowering lowering{Sharp(static_cast<DataFormat>(15), NumberFormat::Unorm)};
        (void)lowering.Load(Bytes<u16>({0}));
    };
    EXPECT_EXIT(lower(), testing::ExitedWithCode(23), "Unsupported buffer data format");
}

} // namespace
} // namespace Shader::Test
