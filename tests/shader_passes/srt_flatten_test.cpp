// Shader resource table flattening: slot numbering, value numbering, the
// address simplification, and walkers that run on host-memory table trees
// beside a plain gather of the same words.

#include <cstdio>
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/passes/srt_walker_validator.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using IR::Value;
using Optimization::GetFlatbufOffset;

// A table tree in host memory, its pointers in user data.
struct Tables {
    // Sixteen words, one for each register from S0 to S15. They also take the first sixteen places
    // of the flat buffer, which is why slots of reads start at 16.
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    std::deque<std::vector<u32>> tables; // references stay valid

    std::vector<u32>& Add(size_t dwords) {
        tables.emplace_back(dwords);
        for (size_t i = 0; i < dwords; ++i) {
            // The size is taken after the new table is in, so the first table counts from 0x1000
            // and the second from 0x2000. Word 5 of the second is 0x2005, so a wrong table or a
            // wrong index shows in the value.
            tables.back()[i] = 0x1000u * static_cast<u32>(tables.size()) + static_cast<u32>(i);
        }
        return tables.back();
    }
    static void Point(u32* words, const std::vector<u32>& table) {
        // This is the raw address of the vector's storage. A table may have its words changed
        // after this, but it must not be resized, or the pointer goes stale.
        const u64 address = reinterpret_cast<u64>(table.data());
        words[0] = static_cast<u32>(address);
        words[1] = static_cast<u32>(address >> 32);
    }
};

// A program with one block, an emitter at that block and the tables its reads will follow. The
// members are initialized in the order they are declared, and block and ir depend on those before
// them.
struct Flatten {
    HandProgram p;
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir = HandProgram::At(block);
    Tables tables;

    // Each call emits new instructions, even for the same register. Tests use this to build equal
    // pointers that are separate values.
    Value Pointer(ScalarReg reg) {
        return ir.CompositeConstruct(ir.GetUserData(reg), ir.GetUserData(reg + 1));
    }
    // The next two dwords of a read pointer.
    Value Pointer(const Value& base, u32 dword) {
        return ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(dword)),
                                     ir.ReadConst(base, ir.Imm32(dword + 1)));
    }
    void Run() {
        // The pass follows the tables itself through the walker it generates, so user data must be
        // in place first. Table contents and pointers therefore have to be set before Run, and the
        // flat buffer can be read after it.
        p.info.user_data = tables.user_data;
        p.Finish();
        Optimization::FlattenExtendedUserdataPass(p.program);
    }
    // Zero means the read has no slot. It cannot be mistaken for a real one, because the first
    // sixteen places belong to user data.
    u32 Slot(const Value& read) const {
        return GetFlatbufOffset(read.Inst());
    }
    u32 Flat(const Value& read) const {
        // For a read without a slot this returns word 0 of user data rather than failing, so the
        // slot has to be checked where that matters. An index past the buffer throws.
        return p.info.flattened_ud_buf.at(Slot(read));
    }
};

TEST(SrtFlattenTest, NoReadsNoWalker) {
    Flatten t;
    (void)t.ir.GetUserData(ScalarReg::S0);
    t.tables.user_data[3] = 7;
    t.Run();
    EXPECT_EQ(t.p.info.srt_info.walker_func, nullptr);
    EXPECT_EQ(t.p.info.srt_info.walker_func_size, 0u);
    // With no reads the flat buffer is just the sixteen words of user data, copied without a
    // walker.
    EXPECT_EQ(t.p.info.srt_info.flattened_bufsize_dw, 16u);
    ASSERT_EQ(t.p.info.flattened_ud_buf.size(), 16u);
    EXPECT_EQ(t.p.info.flattened_ud_buf[3], 7u);
}

// The reads are emitted in the order 8, 0, 4, so slots numbered by program order would fail the
// checks.
TEST(SrtFlattenTest, SlotsFollowOffsetsAndWalkerGathers) {
    Flatten t;
    std::vector<u32>& table = t.tables.Add(16);
    Tables::Point(&t.tables.user_data[4], table);
    const Value base = t.Pointer(ScalarReg::S4);
    const Value at8 = t.ir.ReadConst(base, t.ir.Imm32(8u));
    const Value at0 = t.ir.ReadConst(base, t.ir.Imm32(0u));
    const Value at4 = t.ir.ReadConst(base, t.ir.Imm32(4u));
    // The pointer is built again from new instructions. It shares a slot only if the pass
    // recognizes equal values, not merely the same instruction.
    const Value again = t.ir.ReadConst(t.Pointer(ScalarReg::S4), t.ir.Imm32(8u));
    t.Run();
    EXPECT_EQ(t.Slot(at0), 16u);
    EXPECT_EQ(t.Slot(at4), 17u);
    EXPECT_EQ(t.Slot(at8), 18u);
    EXPECT_EQ(t.Slot(again), 18u); // equal reads share a slot
    // Sixteen words of user data plus three different reads; the repeated one adds nothing.
    EXPECT_EQ(t.p.info.srt_info.flattened_bufsize_dw, 19u);
    EXPECT_NE(t.p.info.srt_info.walker_func, nullptr);
    for (const auto& [read, dword] : {std::pair{at0, 0}, {at4, 4}, {at8, 8}}) {
        EXPECT_EQ(t.Flat(read), table[dword]);
    }
    // The walker follows the table again when its words change.
    table[4] = 0xCAFE;
    // Runs the existing walker again without repeating the pass. The word was changed in place, so
    // the pointer in user data is still right.
    t.p.info.RefreshFlatBuf();
    EXPECT_EQ(t.Flat(at4), 0xCAFEu);
}

TEST(SrtFlattenTest, NestedTablesAfterTheirParentAndRootsAscending) {
    Flatten t;
    std::vector<u32>& outer = t.tables.Add(8);
    std::vector<u32>& inner = t.tables.Add(8);
    std::vector<u32>& other = t.tables.Add(8);
    // Overwrites words 2 and 3 of the outer table with the address of the inner one, the same two
    // dwords the nested read below takes as its base.
    Tables::Point(&outer[2], inner);
    Tables::Point(&t.tables.user_data[6], outer);
    Tables::Point(&t.tables.user_data[0], other);
    // Reads in program order: the nested table first, then a later root.
    const Value outer_base = t.Pointer(ScalarReg::S6);
    const Value nested = t.ir.ReadConst(t.Pointer(outer_base, 2), t.ir.Imm32(5u));
    const Value outer5 = t.ir.ReadConst(outer_base, t.ir.Imm32(5u));
    const Value other1 = t.ir.ReadConst(t.Pointer(ScalarReg::S0), t.ir.Imm32(1u));
    t.Run();
    // Root S0 first; in S6's table all words before the nested table's.
    EXPECT_EQ(t.Slot(other1), 16u);
    // The two pointer words of the nested table are reads as well, so the test fixes the order of
    // these slots and not their exact numbers.
    EXPECT_LT(t.Slot(outer5), t.Slot(nested));
    EXPECT_EQ(t.Flat(nested), inner[5]);
    EXPECT_EQ(t.Flat(outer5), outer[5]);
    EXPECT_EQ(t.Flat(other1), other[1]);
}

TEST(SrtFlattenTest, AddressAddMovesTheOffset) {
    // The same 16 bytes are added once as an immediate and once from S8, where the pass cannot
    // know the value.
    for (const bool computed : {false, true}) {
        Flatten t;
        std::vector<u32>& table = t.tables.Add(16);
        Tables::Point(&t.tables.user_data[2], table);
        t.tables.user_data[8] = 16;
        auto& ir = t.ir;
        const IR::U32 lo = ir.GetUserData(ScalarReg::S2);
        const IR::U32 hi = ir.GetUserData(ScalarReg::S3);
        const IR::U32 add = computed ? ir.GetUserData(ScalarReg::S8) : ir.Imm32(16u);
        const IR::U32 sum{ir.IAdd(lo, add)};
        // The carry of a 64-bit addition done in two halves: an unsigned sum smaller than one of
        // its operands has wrapped. For example 0xFFFFFFF8 + 16 gives 8, so the high word gets 1.
        const IR::U1 carry = ir.ILessThan(sum, lo, false);
        const IR::U32 high{ir.IAdd(hi, IR::U32{ir.Select(carry, ir.Imm32(1u), ir.Imm32(0u))})};
        const Value read = ir.ReadConst(ir.CompositeConstruct(sum, high), ir.Imm32(3u));
        t.Run();
        const IR::Inst* const address = read.Inst()->Arg(0).Inst();
        // The base must again be the plain pair from user data, with the addition and its carry
        // gone from the address.
        EXPECT_EQ(address->Arg(0), Value{lo});
        EXPECT_EQ(address->Arg(1), Value{hi});
        if (computed) {
            // The amount is known only at run time, so the offset stays an addition.
            EXPECT_EQ(read.Inst()->Arg(1).Inst()->GetOpcode(), Opcode::IAdd32);
        } else {
            // 16 bytes are 4 dwords, added to the read's own offset of 3.
            EXPECT_EQ(read.Inst()->Arg(1), Value{7u});
        }
        EXPECT_EQ(t.Flat(read), table[7]);
    }
}

TEST(SrtFlattenTest, UnflattenedReads) {
    Flatten t;
    std::vector<u32>& table = t.tables.Add(16);
    Tables::Point(&t.tables.user_data[0], table);
    auto& ir = t.ir;
    const Value base = t.Pointer(ScalarReg::S0);
    // Through ReadFirstLane: left alone.
    const Value lane = ir.ReadConst(
        ir.CompositeConstruct(ir.ReadFirstLane(ir.GetUserData(ScalarReg::S0)),
                              ir.GetUserData(ScalarReg::S1)),
        ir.Imm32(1u));
    // At an offset from a read that has no slot, and from a vector register.
    const IR::U32 unflattened = ir.ReadConst(
        ir.CompositeConstruct(ir.ReadFirstLane(ir.GetUserData(ScalarReg::S0)),
                              ir.GetUserData(ScalarReg::S1)),
        ir.Imm32(2u));
    // The offset would have to come from a read the walker does not perform, so this read cannot
    // be performed either.
    const Value dependent = ir.ReadConst(base, unflattened);
    const Value vector = ir.ReadConst(base, ir.GetVectorReg<IR::U32>(IR::VectorReg::V0));
    // Beyond a 32-bit displacement.
    const Value far = ir.ReadConst(base, ir.Imm32(0x20000000u));
    // An ordinary read among the others: they must not stop it from getting its slot and its
    // value.
    const Value fine = ir.ReadConst(base, ir.Imm32(4u));
    testing::internal::CaptureStderr();
    t.Run();
    const std::string log = testing::internal::GetCapturedStderr();
    // One error for each read the walker cannot reach; none for those it
    // leaves alone on purpose.
    size_t errors = 0;
    // The search resumes one character after the start of the last match, so the same message is
    // not counted twice.
    for (size_t at = 0; (at = log.find("Failed to compute offset for SRT walker", at)) !=
                        std::string::npos;
         ++at) {
        ++errors;
    }
    // One each for the dependent, the vector and the far read. The two reads through ReadFirstLane
    // are passed over without a message.
    EXPECT_EQ(errors, 3u) << log;
    // Dword 0x20000000 is byte 0x80000000, one more than a signed 32-bit displacement can hold.
    EXPECT_EQ(t.Slot(far), 0u);
    EXPECT_EQ(t.Slot(lane), 0u);
    EXPECT_EQ(t.Slot(unflattened), 0u);
    EXPECT_EQ(t.Slot(dependent), 0u);
    EXPECT_EQ(t.Slot(vector), 0u);
    EXPECT_EQ(t.Flat(fine), table[4]);
}

// Computed offsets evaluated by the walker against the same arithmetic in C++.
TEST(SrtFlattenTest, ComputedOffsets) {
    constexpr u32 x = 5;
    constexpr u32 y = 3;
    using Build = IR::U32 (*)(IR::IREmitter&, const IR::U32&, const IR::U32&);
    // Each builder makes a dword offset from the two registers, and expected is its value for x =
    // 5 and y = 3. Several operations appear with the immediate on either side or with two
    // registers, since the walker needs different code for them.
    const struct {
        const char* what;
        Build build;
        u32 expected;
    } cases[] = {
        {"x + 2", [](auto& ir, auto& a, auto&) { return IR::U32{ir.IAdd(a, ir.Imm32(2u))}; }, 7},
        {"2 + x", [](auto& ir, auto& a, auto&) { return IR::U32{ir.IAdd(ir.Imm32(2u), a)}; }, 7},
        {"x + y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.IAdd(a, b)}; }, 8},
        {"x - 1", [](auto& ir, auto& a, auto&) { return IR::U32{ir.ISub(a, ir.Imm32(1u))}; }, 4},
        {"9 - x", [](auto& ir, auto& a, auto&) { return IR::U32{ir.ISub(ir.Imm32(9u), a)}; }, 4},
        {"x - y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.ISub(a, b)}; }, 2},
        {"x * 3", [](auto& ir, auto& a, auto&) { return IR::U32{ir.IMul(a, ir.Imm32(3u))}; }, 15},
        {"x * y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.IMul(a, b)}; }, 15},
        {"1 << x",
         [](auto& ir, auto& a, auto&) { return IR::U32{ir.ShiftLeftLogical(ir.Imm32(1u), a)}; },
         32},
        {"x << 1",
         [](auto& ir, auto& a, auto&) { return IR::U32{ir.ShiftLeftLogical(a, ir.Imm32(1u))}; },
         10},
        {"x << y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.ShiftLeftLogical(a, b)}; },
         40},
        {"64 >> y",
         [](auto& ir, auto&, auto& b) { return IR::U32{ir.ShiftRightLogical(ir.Imm32(64u), b)}; },
         8},
        {"x & 6", [](auto& ir, auto& a, auto&) { return IR::U32{ir.BitwiseAnd(a, ir.Imm32(6u))}; },
         4},
        {"x | y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.BitwiseOr(a, b)}; }, 7},
        {"x ^ y", [](auto& ir, auto& a, auto& b) { return IR::U32{ir.BitwiseXor(a, b)}; }, 6},
        {"~x & 7",
         [](auto& ir, auto& a, auto&) {
             // 5 is 101 in binary; inverted and cut to three bits it is 010, or 2.
             return IR::U32{ir.BitwiseAnd(IR::U32{ir.BitwiseNot(a)}, ir.Imm32(7u))};
         },
         2},
        {"umin(x, y)", [](auto& ir, auto& a, auto& b) { return ir.UMin(a, b); }, 3},
        {"umax(x, 4)", [](auto& ir, auto& a, auto&) { return ir.UMax(a, ir.Imm32(4u)); }, 5},
        {"umin(9, x)", [](auto& ir, auto& a, auto&) { return ir.UMin(ir.Imm32(9u), a); }, 5},
        {"bfe(x, 1, 2)",
         [](auto& ir, auto& a, auto&) {
             // Two bits of 101 from bit 1 upwards are 10, or 2.
             return ir.BitFieldExtract(a, ir.Imm32(1u), ir.Imm32(2u));
         },
         2},
        {"bfe(x, 0, 32)",
         [](auto& ir, auto& a, auto&) {
             // The full width is an edge case: a mask built as (1 << count) - 1 breaks down when a
             // 32-bit shift is given a count of 32.
             return ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(32u));
         },
         5},
        {"bfe(x, y - 3, y)",
         [](auto& ir, auto& a, auto& b) {
             // Offset and count both come from registers here: 3 - 3 = 0 and 3, so the low three
             // bits of 5 are kept.
             return ir.BitFieldExtract(a, IR::U32{ir.ISub(b, ir.Imm32(3u))}, b);
         },
         5},
        {"bfe(x, 0, y + 29)",
         [](auto& ir, auto& a, auto& b) {
             // The full width again, 3 + 29 = 32, but this time the count is known only when the
             // walker runs.
             return ir.BitFieldExtract(a, ir.Imm32(0u), IR::U32{ir.IAdd(b, ir.Imm32(29u))});
         },
         5},
    };
    for (const auto& c : cases) {
        Flatten t;
        // Large enough for the highest offset in the table, 40 from x << y.
        std::vector<u32>& table = t.tables.Add(64);
        Tables::Point(&t.tables.user_data[0], table);
        t.tables.user_data[8] = x;
        t.tables.user_data[9] = y;
        const IR::U32 a = t.ir.GetUserData(ScalarReg::S8);
        const IR::U32 b = t.ir.GetUserData(ScalarReg::S9);
        const Value read = t.ir.ReadConst(t.Pointer(ScalarReg::S0), c.build(t.ir, a, b));
        t.Run();
        // Stops here if the read was not flattened, since the value check below would then look at
        // a word of user data.
        ASSERT_NE(t.Slot(read), 0u) << c.what;
        // The words of a table all differ, so a match means the walker computed the right offset;
        // for 1 << x that is word 32, or 0x1020.
        EXPECT_EQ(t.Flat(read), table[c.expected]) << c.what;
    }
}

// The bytes a walker consists of, as objdump reads them too.
TEST(SrtFlattenTest, WalkerDisassemblesWithObjdump) {
    Flatten t;
    std::vector<u32>& table = t.tables.Add(16);
    Tables::Point(&t.tables.user_data[0], table);
    // A register in the offset makes the walker compute it and use an indexed load. Here that is 2
    // + 1 = dword 3.
    t.tables.user_data[8] = 2;
    (void)t.ir.ReadConst(t.Pointer(ScalarReg::S0),
                         IR::U32{t.ir.IAdd(t.ir.GetUserData(ScalarReg::S8), t.ir.Imm32(1u))});
    t.Run();
    const auto& srt = t.p.info.srt_info;
    const auto* code = reinterpret_cast<const u8*>(srt.walker_func);
    // The generated code must also pass the validator, which is given the flat buffer size along
    // with the bytes.
    EXPECT_TRUE(Optimization::IsValidSrtWalker({code, srt.walker_func_size},
                                               srt.flattened_bufsize_dw));
    const std::string path = testing::TempDir() + "walker.bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(code, 1, srt.walker_func_size, file);
    // Closed before objdump starts, so that all buffered bytes are in the file it reads.
    std::fclose(file);
    FILE* pipe = popen(
        ("objdump -D -b binary -m i386:x86-64 -M intel " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        listing += line;
    }
    // Zero means objdump itself ran and succeeded. Its error output is merged into the listing, so
    // the messages below show it.
    EXPECT_EQ(pclose(pipe), 0);
    // This is how objdump marks bytes it cannot decode as an instruction.
    EXPECT_EQ(listing.find("(bad)"), std::string::npos) << listing;
    // The load with the computed offset: r10 holds the byte offset, is added to the address in rdi
    // and then receives the word. The match includes the spacing objdump prints.
    EXPECT_NE(listing.find("mov    r10d,DWORD PTR [rdi+r10*1]"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ret"), std::string::npos) << listing;
}

// A table pointer whose low word comes from neither user data nor constant
// memory.
TEST(SrtFlattenDeathTest, PointerOutsideConstantMemoryStops) {
    using Low = IR::U32 (*)(IR::IREmitter&);
    // A vector register and an immediate; each stands for the low word, while the high word comes
    // from user data as usual.
    const Low lows[] = {
        [](IR::IREmitter& ir) { return ir.GetVectorReg<IR::U32>(IR::VectorReg::V0); },
        [](IR::IREmitter& ir) { return ir.Imm32(0x1000u); },
    };
    for (const Low low : lows) {
        Flatten t;
        (void)t.ir.ReadConst(t.ir.CompositeConstruct(low(t.ir), t.ir.GetUserData(ScalarReg::S1)),
                             t.ir.Imm32(0u));
        // Run ends the process, so it is executed in the child, and the loop can go on to the next
        // pointer.
        EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23),
                    "ReadConst base low not from constant memory");
    }
}

// A table chain deeper than the checks allow the walker's stack: our own
// walker refused is a fatal error, not a shader left unflattened.
TEST(SrtFlattenDeathTest, RefusedGeneratedWalkerStops) {
    Flatten t;
    Value base = t.Pointer(ScalarReg::S0);
    // Each round reads the next pointer from words 0 and 1 of the table before, giving 600 tables
    // nested in each other. No such tables exist in host memory: the run has to end when the
    // generated code is checked, before it is followed.
    for (int depth = 0; depth < 600; ++depth) {
        base = t.Pointer(base, 0);
    }
    (void)t.ir.ReadConst(base, t.ir.Imm32(1u));
    EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23), "Generated SRT walker was refused");
}

// Walker code appended until not even a RET fits.
void FillWalkerArena() {
    // mov r10, imm64: ten bytes the checks accept.
    const u8 move[] = {0x49, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0};
    // Starts with 131072 moves, about 1.3 MB of code, and halves the number each round. Large
    // pieces fill most of the arena quickly and smaller ones then fill the gap that remains.
    for (size_t moves = size_t{1} << 17;; moves /= 2) {
        std::vector<u8> code;
        for (size_t i = 0; i < moves; ++i) {
            code.insert(code.end(), std::begin(move), std::end(move));
        }
        // A RET ends each piece, so with no moves left the code is this single byte.
        code.push_back(0xC3);
        // The work is done in the condition: the same piece is registered until there is no more
        // room for it and null comes back.
        while (RegisterWalkerCode(code.data(), code.size(), 16) != nullptr) {
        }
        // Half of one is zero, so the last round tries the bare RET. Once even that is refused the
        // arena is full; without this return the loop would stay at zero forever.
        if (moves == 0) {
            return;
        }
    }
}

// In a child process: a full arena would refuse every later test's walker.
TEST(SrtFlattenDeathTest, FullArenaLeavesTheShaderWithoutAWalker) {
    const auto run = [] {
        FillWalkerArena();
        // Marks the point on stderr after which the refusal is expected.
        std::fputs("arena filled\n", stderr);
        Flatten t;
        std::vector<u32>& table = t.tables.Add(8);
        Tables::Point(&t.tables.user_data[0], table);
        const Value read = t.ir.ReadConst(t.Pointer(ScalarReg::S0), t.ir.Imm32(1u));
        t.Run();
        // A refused walker must leave no half-done state: no function, no slot on the read and a
        // flat buffer of just the user data.
        const bool unflattened = t.p.info.srt_info.walker_func == nullptr &&
                                 t.Slot(read) == 0 &&
                                 t.p.info.srt_info.flattened_bufsize_dw == 16;
        // _Exit does not flush streams or run destructors, so the output the parent matches is
        // flushed by hand first.
        std::fflush(stderr);
        std::_Exit(unflattened ? 0 : 1);
    };
    // The pattern needs the marker before the message, so a refusal logged while the arena was
    // still being filled is not enough.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "arena filled\n.*Walker code arena is full");
}

} // namespace
} // namespace Shader::Test
