// Shared memory, atomics, subgroup operations, user data and the clock run
// on lavapipe in compute dispatches.

#include <bit>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;

// The constructor argument's type becomes the immediate's type, so this helper keeps offsets,
// indices and data at 32 bits. Floats and 64-bit data are passed as IR::Value{1.0f} or
// IR::Value{u64{1}} instead.
IR::Value U(u32 value) {
    return IR::Value{value};
}

// Floats enter and leave the buffers as bit patterns, so expected values are compared word for
// word: F(0.0f) is 0 while F(-0.0f) is 0x80000000, two values that a float comparison would call
// equal.
u32 F(float value) {
    return std::bit_cast<u32>(value);
}

// One invocation: out[index] = value.
void Store(TestProgram&, IR::Block& block, u32 buffer, u32 index, IR::Value value) {
    // The index counts dwords, not bytes: index 3 here is element 3 of the buffer that RunCompute
    // hands back.
    block.AppendNewInst(O::StoreBufferU32, {U(buffer), U(index), value});
}

// Splits the 64-bit value and stores its low word at index and its high word at index + 1, so
// callers step the index by 2. The value 0x100000000 stored at index 2 leaves 0 in element 2 and 1
// in element 3.
void Store64(TestProgram& program, IR::Block& block, u32 buffer, u32 index, IR::Value value) {
    const IR::Value words = program.Op(block, O::UnpackUint2x32, {value});
    block.AppendNewInst(O::StoreBufferU32x2, {U(buffer), U(index), words});
}

TEST(EmittersOnLavapipe, SharedMemoryAddressesBytesAndDropsAccessesPastTheEnd) {
    TestProgram program;
    program.info.shared_types = IR::Type::U32;
    program.runtime_info.hw.cs.shared_memory_size = 16; // dwords 0-3
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    for (u32 dword = 0; dword < 4; ++dword) {
        // Shared offsets are in bytes, hence 4 * dword. The dwords start as 10, 11, 12 and 13, all
        // different, so a result shows which dword an access reached.
        block.AppendNewInst(O::WriteSharedU32, {U(4 * dword), U(10 + dword)});
    }
    // Byte 6 is in dword 1; the low bits of the offset are dropped.
    Store(program, block, out, 0, program.Op(block, O::SharedAtomicIAdd32, {U(6), U(5)}));
    // Past the end: the write and the atomic leave dword 3 alone, both read 0.
    block.AppendNewInst(O::WriteSharedU32, {U(16), U(77)});
    // Offset 400 lies far beyond the 16 bytes, while the write before it starts exactly at the
    // end; the bound has to hold for both.
    Store(program, block, out, 1, program.Op(block, O::SharedAtomicIAdd32, {U(400), U(1)}));
    Store(program, block, out, 2, program.Op(block, O::LoadSharedU32, {U(64)}));
    Store(program, block, out, 3, program.Op(block, O::LoadSharedU32, {U(4)}));
    Store(program, block, out, 4, program.Op(block, O::LoadSharedU32, {U(12)}));
    // The new value comes before the comparand: dword 0 holds 10, which matches the last operand,
    // so 9 is written. Swapping the two operands would leave 10 in place and fail the load that
    // follows.
    Store(program, block, out, 5, program.Op(block, O::SharedAtomicCmpSwap32, {U(0), U(9), U(10)}));
    Store(program, block, out, 6, program.Op(block, O::LoadSharedU32, {U(0)}));
    // Offset 8 is dword 2, which holds 12. That is below the wrap limit of 100, so the increment
    // returns 12 and leaves 13.
    Store(program, block, out, 7, program.Op(block, O::SharedAtomicInc32, {U(8), U(100)}));
    Store(program, block, out, 8, program.Op(block, O::LoadSharedU32, {U(8)}));
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    // The 0xDEAD fill makes a result that was not stored visible; with a zero fill, the reads past
    // the end would pass even if their stores were missing.
    const ComputeRun run = RunCompute(words, {std::vector<u32>(9, 0xDEAD)});
    EXPECT_EQ(run.validation, "");
    // In order: the old dword 1 (11), two zeros from past the end, dword 1 after adding 5 (16),
    // dword 3 untouched (13), the old dword 0 (10) and its swapped value (9), then dword 2 before
    // and after the increment (12, 13).
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{11, 0, 0, 16, 13, 10, 9, 12, 13}));
}

TEST(EmittersOnLavapipe, SharedQwordsAreAddressedInBytes) {
    TestProgram program;
    program.info.shared_types = IR::Type::U64;
    program.info.uses_shared_int64_atomics = true;
    program.profile.supports_shared_int64_atomics = true;
    program.runtime_info.hw.cs.shared_memory_size = 16;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    block.AppendNewInst(O::WriteSharedU64, {U(0), IR::Value{u64{1}}});
    // All low bits are set so that adding 1 must carry into the high word. An atomic that worked
    // on 32 bits would leave 0 in both words instead of 0x100000000.
    block.AppendNewInst(O::WriteSharedU64, {U(8), IR::Value{u64{0xFFFFFFFF}}});
    // Byte 12 is in qword 1.
    Store64(program, block, out, 0,
            program.Op(block, O::SharedAtomicIAdd64, {U(12), IR::Value{u64{1}}}));
    Store64(program, block, out, 2, program.Op(block, O::LoadSharedU64, {U(8)}));
    // Two qwords fill the 16 bytes, so offset 16 is the first one past the end and must read 0 in
    // both words.
    Store64(program, block, out, 4, program.Op(block, O::LoadSharedU64, {U(16)}));
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const ComputeRun run = RunCompute(words, {std::vector<u32>(6, 0xDEAD)});
    EXPECT_EQ(run.validation, "");
    // Low word first in each pair: the old qword 1, the same qword after the carry (0, 1), and the
    // zero read from past the end.
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{0xFFFFFFFF, 0, 0, 1, 0, 0}));
}

// Decides whether RunFloatMinMax sets up an image or a buffer. An image opcode that is not listed
// here would be handed a buffer binding, so extend this when testing another one.
bool IsImageOp(O op) {
    return op == O::ImageAtomicFMin32 || op == O::ImageAtomicFMax32;
}

// A 32-bit float image of `width` texels in a row, reached by atomics.
void AddAtomicFloatImage(TestProgram& program) {
    // The size fields of the descriptor stay zero here; the row's real extent is given by the
    // TestImage that RunFloatMinMax passes to RunCompute.
    AmdGpu::Image sharp{};
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32);
    sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Float);
    ImageResource image{};
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    image.is_written = true;
    image.is_atomic = true;
    // RunFloatMinMax addresses this image as handle 0, which holds only while it is the first
    // image added to the program.
    program.info.images.push_back(image);
    program.info.has_storage_images = true;
}

// Each pair is (memory, value), memory being a buffer word or an image
// texel; the results are (old value, memory after).
std::vector<u32> RunFloatMinMax(bool native, O op, const std::vector<std::pair<u32, u32>>& pairs) {
    // Gives each pair its own element or texel and one atomic instruction, so no pair can affect
    // another. Old values go to the first n words of the output buffer. The memory afterwards is
    // taken from the returned buffer or, for an image, read by the shader into the next n words.
    const bool image = IsImageOp(op);
    TestProgram program;
    // Both support flags follow the one parameter, so the same opcode and pairs can be run through
    // either path and the results compared.
    program.profile.supports_buffer_fp32_atomic_min_max = native;
    program.profile.supports_image_fp32_atomic_min_max = native;
    (image ? program.info.uses_image_atomic_float_min_max
           : program.info.uses_buffer_atomic_float_min_max) = true;
    IR::Block& block = program.SingleBlock();
    // The order of AddBuffer calls fixes the binding numbers. For a buffer op, memory is binding 0
    // and the output is 1; for an image op, the output is the sole buffer and so becomes 0.
    const u32 memory = image ? 0 : program.AddBuffer(IR::Type::U32 | IR::Type::F32, true);
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    if (image) {
        AddAtomicFloatImage(program);
    }
    // The image is a single row, so the pair's index is the x coordinate and y stays 0.
    const auto texel = [&](u32 x) {
        return program.Op(block, O::CompositeConstructU32x2, {U(x), U(0)});
    };
    const u32 n = static_cast<u32>(pairs.size());
    std::vector<u32> contents;
    for (u32 i = 0; i < n; ++i) {
        const IR::Value value{std::bit_cast<float>(pairs[i].second)};
        const IR::Value old = program.Op(block, op, {U(memory), image ? texel(i) : U(i), value});
        // The atomic returns a float, but the output buffer takes words; the bit cast keeps the
        // exact pattern, including the sign of a zero.
        Store(program, block, out, i, program.Op(block, O::BitCastU32F32, {old}));
        contents.push_back(pairs[i].first);
    }
    // The loop does nothing for buffers, whose final contents come back in run.buffers. It stands
    // apart from the loop above so that the reads are placed after the atomics.
    for (u32 i = 0; image && i < n; ++i) {
        const IR::Value read = program.Op(block, O::ImageRead, {U(0), texel(i), {}, {}});
        const IR::Value x = program.Op(block, O::CompositeExtractF32x4, {read, U(0)});
        Store(program, block, out, n + i, program.Op(block, O::BitCastU32F32, {x}));
    }
    const auto words = program.Emit();
    EXPECT_EQ(ValidationErrors(words), "");
    std::vector<TestImage> images;
    // Room for old values and image read-backs; a buffer op uses just the first half.
    std::vector<std::vector<u32>> buffers{std::vector<u32>(2 * n)};
    if (image) {
        std::vector<float> texels;
        for (const u32 bits : contents) {
            texels.push_back(std::bit_cast<float>(bits));
        }
        // Without native float atomics the image is bound as unsigned words.
        images.push_back({n, 1, 1, 1, true, texels,
                          native ? TexelFormat::R32Float : TexelFormat::R32Uint});
    } else {
        // The memory goes in front of the output buffer, to match the binding order set by the
        // AddBuffer calls.
        buffers.insert(buffers.begin(), contents);
    }
    const ComputeRun run = RunCompute(words, buffers, {}, nullptr, images);
    EXPECT_EQ(run.validation, "");
    const std::vector<u32>& results_buffer = run.buffers[image ? 0 : 1];
    std::vector<u32> results;
    for (u32 i = 0; i < n; ++i) {
        results.push_back(results_buffer[i]);
        // Puts the two halves side by side: pair i ends up at results[2 * i] (old) and results[2 *
        // i + 1] (after), the layout the expected tables use.
        results.push_back(image ? results_buffer[n + i] : run.buffers[0][i]);
    }
    return results;
}

TEST(EmittersOnLavapipe, SignSplitFloatMinimumAndMaximum) {
    // The pairs cover two positives, two negatives in both orders, and a negative against a
    // positive. Negatives are the hard part, because their bit patterns sort backwards as unsigned
    // words: -3.0 is 0xC0400000 and -1.0 is 0xBF800000, so the smaller float is the larger word.
    const std::vector<std::pair<u32, u32>> pairs{
        {F(1.0f), F(2.0f)}, {F(-1.0f), F(-3.0f)}, {F(-3.0f), F(-2.0f)}, {F(5.0f), F(-1.0f)}};
    // Two entries per pair, the old value and the memory afterwards. For the second pair, memory
    // -1.0 with data -3.0 gives (-1.0, -3.0) here and (-1.0, -1.0) for the maximum.
    const std::vector<u32> min{F(1.0f),  F(1.0f),  F(-1.0f), F(-3.0f),
                               F(-3.0f), F(-3.0f), F(5.0f),  F(-1.0f)};
    const std::vector<u32> max{F(1.0f),  F(2.0f),  F(-1.0f), F(-1.0f),
                               F(-3.0f), F(-2.0f), F(5.0f),  F(5.0f)};
    EXPECT_EQ(RunFloatMinMax(false, O::BufferAtomicFMin32, pairs), min);
    EXPECT_EQ(RunFloatMinMax(false, O::BufferAtomicFMax32, pairs), max);
    EXPECT_EQ(RunFloatMinMax(false, O::ImageAtomicFMin32, pairs), min);
    EXPECT_EQ(RunFloatMinMax(false, O::ImageAtomicFMax32, pairs), max);
}

TEST(EmittersOnLavapipe, SignSplitAgreesWithNativeFloatAtomics) {
    // A fixed seed keeps the random pairs the same from run to run, so a mismatch can be
    // reproduced.
    std::mt19937 random{31};
    std::uniform_real_distribution<float> value{-100.0f, 100.0f};
    // Zeros of both signs are set against nonzero values, including a positive value on a negative
    // zero. None of these four sets +0.0 against -0.0, where a float minimum may return either
    // zero and the two paths could rightly differ.
    std::vector<std::pair<u32, u32>> pairs{
        {F(0.0f), F(1.0f)}, {F(-0.0f), F(-1.0f)}, {F(0.0f), F(-2.0f)}, {F(-0.0f), F(3.0f)}};
    for (int i = 0; i < 60; ++i) {
        pairs.emplace_back(F(value(random)), F(value(random)));
    }
    for (const O op : {O::BufferAtomicFMin32, O::BufferAtomicFMax32, O::ImageAtomicFMin32,
                       O::ImageAtomicFMax32}) {
        // A failure shows the opcode as its number in the enum, since four opcodes share the
        // comparison below.
        SCOPED_TRACE(static_cast<int>(op));
        // The old values are compared as well as the final memory, so both paths must return the
        // same thing, not just store it.
        EXPECT_EQ(RunFloatMinMax(false, op, pairs), RunFloatMinMax(true, op, pairs));
    }
}

TEST(EmittersOnLavapipe, BufferAtomics) {
    TestProgram program;
    IR::Block& block = program.SingleBlock();
    const u32 memory = program.AddBuffer(IR::Type::U32 | IR::Type::F32, true);
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    // The arguments after the binding and the element index.
    const auto atomic = [&](u32 index, O op, std::initializer_list<IR::Value> values) {
        // The same index picks the memory element and the output slot, so each call needs an index
        // of its own.
        std::vector<IR::Value> args{U(memory), U(index)};
        args.insert(args.end(), values);
        IR::Value old;
        // The operands are written out as a braced list for each count. The last case passes four,
        // so a call with more than two values after the index would lose the rest.
        switch (args.size()) {
        case 2:
            old = program.Op(block, op, {args[0], args[1]});
            break;
        case 3:
            old = program.Op(block, op, {args[0], args[1], args[2]});
            break;
        default:
            old = program.Op(block, op, {args[0], args[1], args[2], args[3]});
            break;
        }
        // The float compare-and-swap returns a float, which must become a word before
        // StoreBufferU32 can take it.
        if (IR::TypeOf(op) == IR::Type::F32) {
            old = program.Op(block, O::BitCastU32F32, {old});
        }
        Store(program, block, out, index, old);
    };
    // -0.0 does not match +0.0 bit for bit: no swap.
    atomic(0, O::BufferAtomicFCmpSwap32, {IR::Value{1.0f}, IR::Value{-0.0f}});
    // New value first, comparand second: element 1 holds 2.0, so it becomes 1.0. The integer form
    // below has the same order and turns 7 into 8.
    atomic(1, O::BufferAtomicFCmpSwap32, {IR::Value{1.0f}, IR::Value{2.0f}});
    atomic(2, O::BufferAtomicCmpSwap32, {U(8), U(7)});
    // The old value already equals the data, so this increment wraps to 0.
    atomic(3, O::BufferAtomicInc32, {U(0xFFFFFFFF)});
    atomic(4, O::BufferAtomicSwap32, {U(3)});
    // As a signed number the data is -1, which is below 5 and gets stored; an unsigned minimum
    // would keep 5.
    atomic(5, O::BufferAtomicSMin32, {U(0xFFFFFFFF)});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const ComputeRun run =
        RunCompute(words, {{F(0.0f), F(2.0f), 7, 0xFFFFFFFF, 1, 5}, std::vector<u32>(6)});
    EXPECT_EQ(run.validation, "");
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{F(0.0f), F(1.0f), 8, 0, 3, 0xFFFFFFFF}));
    // Each atomic returns what was there before it, so the output must equal the initial contents
    // of the memory.
    EXPECT_EQ(run.buffers[1], (std::vector<u32>{F(0.0f), F(2.0f), 7, 0xFFFFFFFF, 1, 5}));
}

// The GPU's increment wraps to 0 once the old value reaches the data; its
// decrement wraps to the data from 0 and from above it. Each row runs on its
// own buffer element and on its own shared dword.
TEST(EmittersOnLavapipe, IncrementAndDecrementWrapAtTheirData) {
    struct Row {
        bool is_inc;
        u32 old_value;
        u32 data;
        u32 result;
    };
    // The rows sit on both sides of each boundary. An increment at 10 takes 9 to 10, but 10 and 11
    // to 0; a decrement at 10 takes 10 to 9, but 0 and 11 to 10. With data 0 the result is 0
    // whatever the old value.
    const std::vector<Row> rows{
        {true, 5, 10, 6},  {true, 9, 10, 10},   {true, 10, 10, 0},
        {true, 11, 10, 0}, {true, 0xFFFFFFFF, 0xFFFFFFFF, 0}, {true, 3, 0, 0},
        {false, 5, 10, 4}, {false, 0, 10, 10},  {false, 10, 10, 9},
        {false, 11, 10, 10}, {false, 1, 0, 0},  {false, 0, 0, 0},
    };
    const u32 count = static_cast<u32>(rows.size());
    TestProgram program;
    program.info.shared_types = IR::Type::U32;
    // One dword per row: the twelve rows take 48 bytes, and a smaller size would put the last rows
    // past the end.
    program.runtime_info.hw.cs.shared_memory_size = 4 * count;
    IR::Block& block = program.SingleBlock();
    const u32 memory = program.AddBuffer(IR::Type::U32, true);
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    for (u32 i = 0; i < count; ++i) {
        const Row& row = rows[i];
        const O buffer_op = row.is_inc ? O::BufferAtomicInc32 : O::BufferAtomicDec32;
        const O shared_op = row.is_inc ? O::SharedAtomicInc32 : O::SharedAtomicDec32;
        // The output has three runs of count words: old values from the buffer, old values from
        // shared memory, and shared memory afterwards. The buffer's own final contents come back
        // as run.buffers[0].
        Store(program, block, out, i, program.Op(block, buffer_op, {U(memory), U(i), U(row.data)}));
        // Shared memory gets its starting value from the shader, so this write must come before
        // the atomic; the buffer element is filled from initial instead.
        block.AppendNewInst(O::WriteSharedU32, {U(4 * i), U(row.old_value)});
        Store(program, block, out, count + i,
              program.Op(block, shared_op, {U(4 * i), U(row.data)}));
        Store(program, block, out, 2 * count + i, program.Op(block, O::LoadSharedU32, {U(4 * i)}));
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    std::vector<u32> initial;
    for (const Row& row : rows) {
        initial.push_back(row.old_value);
    }
    const ComputeRun run = RunCompute(words, {initial, std::vector<u32>(3 * count)});
    EXPECT_EQ(run.validation, "");
    for (u32 i = 0; i < count; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(testing::Message() << (row.is_inc ? "inc " : "dec ") << row.old_value
                                        << " at " << row.data);
        EXPECT_EQ(run.buffers[0][i], row.result);
        EXPECT_EQ(run.buffers[1][i], row.old_value);
        EXPECT_EQ(run.buffers[1][count + i], row.old_value);
        EXPECT_EQ(run.buffers[1][2 * count + i], row.result);
    }
}

// Eight invocations, one subgroup on lavapipe; each writes its row of results.
TEST(EmittersOnLavapipe, SubgroupOperations) {
    // The expected values rely on all eight invocations sharing a subgroup: with a narrower one,
    // lanes could not see each other's values or ballot bits.
    constexpr u32 Lanes = 8;
    // Must equal the number of store calls below. One store more would write into the first column
    // of the next lane's row.
    constexpr u32 Row = 12;
    TestProgram program;
    program.runtime_info.hw.cs.workgroup_size = {Lanes, 1, 1};
    program.info.uses_lane_id = true;
    program.info.uses_group_ballot = true;
    program.info.uses_group_quad = true;
    program.info.uses_group_shuffle = true;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    const IR::Value lane = program.Op(block, O::LaneId);
    const IR::Value row = program.Op(block, O::IMul32, {lane, U(Row)});
    u32 column = 0;
    // The column advances while the program is built, not when it runs, so each call gets a
    // constant offset. The order of the calls must match the expected list: in lane 2, column 3 is
    // word 27.
    const auto store = [&](IR::Value value) {
        const IR::Value address = program.Op(block, O::IAdd32, {row, U(column++)});
        block.AppendNewInst(O::StoreBufferU32, {U(out), address, value});
    };
    const auto select = [&](IR::Value condition) {
        return program.Op(block, O::SelectU32, {condition, U(1), U(0)});
    };
    // Lane times ten differs in each lane, so a result tells which lane it came from.
    const IR::Value value = program.Op(block, O::IMul32, {lane, U(10)});
    const IR::Value in_0_or_5 = program.Op(block, O::LogicalOr,
                                           {program.Op(block, O::IEqual32, {lane, U(0)}),
                                            program.Op(block, O::IEqual32, {lane, U(5)})});
    // Lanes 0 and 5 vote true, which sets bits 0 and 5 of the mask: 0x21 in the low word and 0 in
    // the high one.
    const IR::Value ballot = program.Op(block, O::Ballot, {in_0_or_5});
    const IR::Value ballot_words = program.Op(block, O::UnpackUint2x32, {ballot});
    store(program.Op(block, O::CompositeExtractU32x2, {ballot_words, U(0)}));
    store(program.Op(block, O::CompositeExtractU32x2, {ballot_words, U(1)}));
    store(program.Op(block, O::BallotFindLsb, {IR::Value{u64{1} << 5}}));
    store(select(program.Op(block, O::InverseBallot, {ballot})));
    // Lane l reads from lane 7 - l, so lane 2 gets 50. The exclusive-or with 1 below swaps
    // neighbours instead, and lane 2 gets 30.
    store(program.Op(block, O::Shuffle, {value, program.Op(block, O::ISub32, {U(7), lane})}));
    store(program.Op(block, O::ShuffleXor, {value, U(1)}));
    // Quads are groups of four consecutive lanes, and index 2 is counted within the quad: lanes
    // 0-3 get 20 from lane 2, lanes 4-7 get 60 from lane 6.
    store(program.Op(block, O::QuadBroadcast, {value, U(2)}));
    store(program.Op(block, O::ReadFirstLane, {value}));
    store(program.Op(block, O::ReadLane, {value, U(3)}));
    // Only lane 3 takes the 99; the others keep their own value.
    store(program.Op(block, O::WriteLane, {value, U(99), U(3)}));
    store(select(program.Op(block, O::GroupAny, {program.Op(block, O::IEqual32, {lane, U(6)})})));
    store(lane);
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const ComputeRun run = RunCompute(words, {std::vector<u32>(Lanes * Row, 0xDEAD)});
    EXPECT_EQ(run.validation, "");
    for (u32 l = 0; l < Lanes; ++l) {
        SCOPED_TRACE(l);
        const std::vector<u32> expected{0x21,
                                        0,
                                        5,
                                        l == 0 || l == 5 ? 1U : 0U,
                                        (7 - l) * 10,
                                        (l ^ 1) * 10,
                                        ((l & ~3U) + 2) * 10,
                                        0,
                                        30,
                                        l == 3 ? 99 : l * 10,
                                        1,
                                        l};
        const std::vector<u32> got(run.buffers[0].begin() + l * Row,
                                   run.buffers[0].begin() + (l + 1) * Row);
        EXPECT_EQ(got, expected);
    }
}

TEST(EmittersOnLavapipe, UserDataSlotsFollowTheMaskAndTheStageOffset) {
    TestProgram program;
    // Three registers are in use, and each takes the next slot in register order after the stage
    // offset of 3: S0 gets 3, S2 gets 4 and S5 gets 5. S2 is not read, yet it still takes up its
    // slot.
    program.info.ud_mask.mask = (1U << 0) | (1U << 2) | (1U << 5);
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    Store(program, block, out, 0,
          program.Op(block, O::GetUserData, {IR::Value{IR::ScalarReg::S5}}));
    Store(program, block, out, 1,
          program.Op(block, O::GetUserData, {IR::Value{IR::ScalarReg::S0}}));
    Backend::Bindings bindings{};
    bindings.user_data = 3;
    const auto words = program.Emit(bindings);
    ASSERT_EQ(ValidationErrors(words), "");
    // Emit moves the offset past the three registers, from 3 to 6, which is where another stage
    // sharing these bindings would go on.
    EXPECT_EQ(bindings.user_data, 6u);
    const std::string text = Disassemble(words);
    EXPECT_NE(text.find("%ud_5 = OpLoad"), std::string::npos) << text;
    std::array<u32, 32> push{};
    for (u32 slot = 0; slot < 16; ++slot) {
        push[4 + slot] = 100 + slot; // ud_regs0..3 follow the four floats
    }
    const ComputeRun run = RunCompute(words, {std::vector<u32>(2)}, push);
    EXPECT_EQ(run.validation, "");
    // Each slot holds 100 plus its number, so S5 from slot 5 reads 105 and S0 from slot 3 reads
    // 103.
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{105, 103}));
}

TEST(EmittersOnLavapipe, MemtimeReadsTheClockOrAConstant) {
    for (const bool clock : {true, false}) {
        SCOPED_TRACE(clock);
        TestProgram program;
        program.info.uses_shader_clock = true;
        program.profile.supports_shader_subgroup_clock = clock;
        IR::Block& block = program.SingleBlock();
        const u32 out = program.AddBuffer(IR::Type::U32, true);
        Store64(program, block, out, 0, program.Op(block, O::Memtime));
        Store64(program, block, out, 2, program.Op(block, O::Memtime));
        const auto words = program.Emit();
        ASSERT_EQ(ValidationErrors(words), "");
        if (clock) {
            // The validation layer rejects the subgroup clock on this device
            // although the instance enables it: spirv-val judges this form.
            continue;
        }
        const ComputeRun run = RunCompute(words, {std::vector<u32>(4)});
        EXPECT_EQ(run.validation, "");
        const auto& r = run.buffers[0];
        // Store64 put the low word first, so the halves are joined in that order.
        const u64 first = r[0] | (u64{r[1]} << 32);
        const u64 second = r[2] | (u64{r[3]} << 32);
        // Without the clock both reads return the constant 1, so a shader that subtracts two
        // readings gets 0.
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(second, 1u);
    }
}

// Without direct memory access every constant read is a flat-buffer load,
// one that was not flattened (flags 0) reading dword 0.
TEST(EmittersOnLavapipe, ConstantReadsWithoutDirectAccessUseTheFlatBuffer) {
    TestProgram program;
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    program.AddBuffer(IR::Type::U32, false);
    // Marks the buffer added just before, so this must directly follow that call. The read-only
    // buffer is binding 1, behind the output.
    program.info.buffers.back().buffer_type = BufferType::Flatbuf;
    IR::Block& block = program.SingleBlock();
    const IR::Value base = program.Op(block, O::CompositeConstructU32x2, {U(0x30000), U(0)});
    // The flags carry the dword to read: 3 selects the word 13 and 0 selects 10. Following the
    // offset operand of 1 instead would give 11, so the result also shows that base and offset are
    // not used.
    for (const u32 flags : {3U, 0U}) {
        // AppendNewInst is called directly because the flags go in as its last argument; it
        // returns an iterator, which is turned into a pointer to wrap the instruction as a value.
        const IR::Value value{&*block.AppendNewInst(O::ReadConst, {base, U(1)}, flags)};
        Store(program, block, out, flags == 0 ? 1 : 0, value);
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const ComputeRun run = RunCompute(words, {std::vector<u32>(2), {10, 11, 12, 13}});
    EXPECT_EQ(run.validation, "");
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{13, 10}));
}

} // namespace
} // namespace SpirvTest
