// Resource discovery and patching: where descriptors come from, the slots
// they get, the element addresses of buffer accesses, the typed image
// operands and the global data share buffer.

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "ir_eval.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/passes/resource_patching.h"
#include "shader_recompiler/profile.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;
using Optimization::ResourceDiscoveryList;

// A 64 by 32 Format8_8_8_8 Unorm T# of the given type, at a distinct address.
std::array<u32, 8> ImageWords(u32 address, AmdGpu::ImageType type = AmdGpu::ImageType::Color2D) {
    // Word 2 holds the size less one, 63 and 31 for 64 by 32, with the height from bit 14. The
    // type fills the top four bits of word 3, and 0xFAC holds the selects 4, 5, 6, 7 in three bits
    // each, which is X, Y, Z, W unchanged.
    return {address, 0x00A00000, 63 | (31 << 14), static_cast<u32>(type) << 28 | 0xFAC, 0, 0, 0, 0};
}

// Emits one immediate per word, so two calls with equal words yield separate instructions. Tests
// of slot sharing build on this: descriptors must be compared by their contents.
Value Composite(IR::IREmitter& ir, std::span<const u32> words) {
    std::vector<Value> values;
    for (const u32 word : words) {
        values.push_back(ir.Imm32(word));
    }
    return ir.CompositeConstruct(values);
}

// The handle takes its eight words as two vectors of four. A descriptor of four words leaves the
// second one empty.
Value ImageHandle(IR::IREmitter& ir, const std::array<u32, 8>& words) {
    return ir.ImageHandle(Composite(ir, std::span{words}.first(4)),
                          Composite(ir, std::span{words}.last(4)));
}

// Coordinates as the front end leaves them: four address registers.
Value Point(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.0f), ir.Imm32(0.0f));
}

// Fixes the order of the address parts: index, voffset, soffset. Whether index and voffset count
// is decided by the enable bits in the instruction's flags, not by this vector.
Value Address(IR::IREmitter& ir, Value index, Value voffset, Value soffset) {
    return ir.CompositeConstruct(index, voffset, soffset);
}

// Enables the index only. A voffset passed along with these flags has no part in the address.
IR::BufferInstInfo Indexed(u32 inst_offset = 0) {
    IR::BufferInstInfo info{};
    info.index_enable = 1;
    info.inst_offset = inst_offset;
    return info;
}

// V# words: base, stride, swizzle and the fields of word 3.
std::array<u32, 4> BufferWords(u32 base, u32 stride, bool swizzle = false, u32 word3 = 0) {
    // The stride starts at bit 16 of word 1 and the swizzle flag is bit 31, so a stride of 16 with
    // swizzling gives 0x80100000. The record count is fixed, as these tests do not depend on it.
    return {base, stride << 16 | (swizzle ? 1u << 31 : 0), 0x1000, word3};
}

// Discovery must trace each descriptor word back to the value it came from, and take known
// adjustments out of the words into a separate post-operation. The list keeps program order, which
// the indices below rely on.
TEST(ResourceDiscoverTest, RecordsTheSourcesOfEachDescriptor) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U32 s4 = ir.GetUserData(IR::ScalarReg::S4);
    const IR::U32 s5 = ir.GetUserData(IR::ScalarReg::S5);
    const IR::U32 s6 = ir.GetUserData(IR::ScalarReg::S6);
    // Word 0 through ReadFirstLane, word 1 with forced stride bits.
    const Value vsharp =
        ir.CompositeConstruct(ir.ReadFirstLane(s4), ir.BitwiseOr(s5, ir.Imm32(0x40000u)), s6, s6);
    (void)ir.LoadBufferU32(1, vsharp, Address(ir, s4, s4, ir.Imm32(0u)), Indexed());
    // A table inside the program's code: (pc + 0x40 + 0x10, anything).
    const Value inline_sharp = ir.CompositeConstruct(
        ir.IAdd(ir.GetPcLo(ir.Imm32(0x40u)), ir.Imm32(0x10u)), s5, s6, s6);
    (void)ir.LoadBufferU32(1, inline_sharp, Address(ir, s4, s4, ir.Imm32(0u)), Indexed());
    // A T# with four words and one with eight; two uses of the same one.
    const std::array<u32, 8> words = ImageWords(0x1000);
    // The empty second half marks a descriptor of four words; discovery must report 4 dwords for
    // it and 8 for the full handle below.
    const Value short_image = ir.ImageHandle(Composite(ir, std::span{words}.first(4)), {});
    (void)ir.ImageQueryLod(short_image, Point(ir), {});
    const Value image = ImageHandle(ir, words);
    (void)ir.ImageQueryLod(image, Point(ir), {});
    (void)ir.ImageQueryLod(image, Point(ir), {});
    // Local shared memory takes no entry, the counters always do.
    (void)ir.LoadShared(32, false, ir.Imm32(0u), false);
    (void)ir.LoadShared(32, false, ir.Imm32(0u), true);
    (void)ir.DataAppend(ir.Imm32(0u));
    p.Finish();

    const ResourceDiscoveryList list = Optimization::ResourceDiscoverPass(p.program, Profile{});
    // Seven entries: two buffers, three image queries and two accesses to the global share. A
    // handle that is used twice gets one entry per use, and the load from local memory gets none.
    ASSERT_EQ(list.size(), 7u);
    const auto& first = list[0].sharps[0];
    EXPECT_EQ(first.num_dwords, 4u);
    // The source is s4 itself, with the ReadFirstLane around it looked through.
    EXPECT_EQ(first.dwords[0], s4);
    EXPECT_EQ(first.dwords[1], s5);
    // The forced bits no longer belong to the word: dword 1 is plain s5 and the immediate 0x40000
    // travels in the post-operation, to be applied when the descriptor is fetched.
    EXPECT_EQ(first.post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(first.post_op_data.dw1_mask, 0x40000u);

    const auto& inline_cbuf = list[1].sharps[0];
    EXPECT_EQ(inline_cbuf.post_op, SharpFetchPostOp::OffsetByProgramBase);
    // The two offsets are added up, 0x40 + 0x10 = 0x50, as an offset from the start of the
    // program. The high word is replaced by 0, so s5 is not kept as a source.
    EXPECT_EQ(inline_cbuf.dwords[0], Value{0x50u});
    EXPECT_EQ(inline_cbuf.dwords[1], Value{0u});

    EXPECT_EQ(list[2].sharps[0].num_dwords, 4u);
    EXPECT_EQ(list[3].sharps[0].num_dwords, 8u);
    EXPECT_EQ(list[4].user->GetOpcode(), Opcode::ImageQueryLod);
    EXPECT_EQ(list[5].user->GetOpcode(), Opcode::LoadSharedU32);
    // Accesses to the global share name no descriptor, so the entry has zero dwords and only
    // records its user.
    EXPECT_EQ(list[5].sharps[0].num_dwords, 0u);
    EXPECT_EQ(list[6].user->GetOpcode(), Opcode::DataAppend);
}

// Games adjust descriptors in shader code before use. Each such pattern must be recognised by its
// exact constants and reduced to the unmodified source word plus a post-operation that stands for
// the adjustment.
TEST(ResourceDiscoverTest, SamplerAndCubePatterns) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U32 x = ir.GetUserData(IR::ScalarReg::S8);
    const IR::U32 y = ir.GetUserData(IR::ScalarReg::S9);
    // The T# of a cube forced to a 2D array with a new depth.
    const std::array<u32, 8> words = ImageWords(0x1000);
    // Word 3 keeps the low 28 bits of x and gets 0xD in its top four bits, where the image type
    // lives.
    const Value low = ir.CompositeConstruct(
        ir.Imm32(words[0]), ir.Imm32(words[1]), ir.Imm32(words[2]),
        ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(x, ir.Imm32(0x0FFFFFFFu))));
    // Word 4 keeps y from bit 13 up, and the low 13 bits come from another register. This change
    // and the one to word 3 must be present together to count as the cube pattern.
    const Value high = ir.CompositeConstruct(
        ir.BitwiseOr(ir.GetUserData(IR::ScalarReg::S10), ir.BitwiseAnd(y, ir.Imm32(0xFFFFE000u))),
        ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value image = ir.ImageHandle(low, high);
    // The sampler patterns differ in word 0 alone, so the helper varies just that word. All
    // samples use the same image handle.
    const auto sample = [&](const IR::U32& word0) {
        const Value sampler =
            ir.CompositeConstruct(word0, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        const Value f = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f),
                                              ir.Imm32(0.5f));
        (void)ir.ImageSampleRaw(image, sampler, f, f, f, ir.Imm32(0.0f), {});
    };
    const IR::U32 d = ir.GetUserData(IR::ScalarReg::S11);
    const IR::U32 f = ir.GetUserData(IR::ScalarReg::S12);
    // Tests whether the eight bits of d from bit 12 on are all zero. The decision therefore
    // depends on a second word besides the sampler's own, which the post-operation has to
    // remember.
    const IR::U1 single_lod =
        ir.IEqual(ir.BitFieldExtract(d, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u));
    // Picks f with bits 9 to 11 cleared when the test holds, and f as it is otherwise. Both arms
    // must come from the same word for the pattern to fit.
    sample(IR::U32{ir.Select(single_lod, ir.BitwiseAnd(f, ir.Imm32(0xFFFFF1FFu)), f)});
    // The mask clears the low nine bits. This row leaves them zero, while the next one sets them
    // to 18; that difference alone selects between the two clamp operations.
    sample(IR::U32{ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x)});
    sample(IR::U32{ir.BitwiseOr(ir.Imm32(18u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), y))});
    // Clears bits 9 to 11 and 16 to 18 without any condition. Here the immediate is the second
    // argument, unlike in the two clamp patterns above.
    sample(IR::U32{ir.BitwiseAnd(x, ir.Imm32(0xFFF8F1FFu))});
    p.Finish();

    const ResourceDiscoveryList list = Optimization::ResourceDiscoverPass(p.program, Profile{});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].sharps[0].post_op, SharpFetchPostOp::ConvertCubeTo2DArray);
    // The recorded sources are the bare registers x and y, without the masks and the new type
    // bits; the post-operation covers those.
    EXPECT_EQ(list[0].sharps[0].dwords[3], x);
    EXPECT_EQ(list[0].sharps[0].dwords[4], y);
    const struct {
        SharpFetchPostOp post_op;
        Value word0;
    } expected[] = {
        {SharpFetchPostOp::DisableAnisoIfSingleLod, f},
        {SharpFetchPostOp::ForceRepeatXyzClamp, x},
        {SharpFetchPostOp::ForceLastTexelXyClamp, y},
        {SharpFetchPostOp::ClearAnisoRatioAndThreshold, x},
    };
    // The image is in sharps[0] and the sampler in sharps[1] of the same entry, since one sample
    // instruction needs both.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].sharps[1].post_op, expected[i].post_op) << i;
        EXPECT_EQ(list[i].sharps[1].dwords[0], expected[i].word0) << i;
    }
    // The word d tested for a single level is kept beside the sampler's source, because the
    // condition is evaluated again when the sampler is fetched.
    EXPECT_EQ(list[0].sharps[1].post_op_data.lod_prod, d);
}

// Shapes the patterns do not cover leave a word no source can be traced to.
TEST(ResourceDiscoverTest, UntracedWordsStop) {
    // Builds a program with the given instructions and runs discovery on it. It is called inside
    // EXPECT_EXIT, so the assertion ends the child process and the test goes on to the next shape.
    const auto discover = [](auto build) {
        HandProgram p;
        auto ir = HandProgram::At(p.NewBlock());
        build(ir);
        p.Finish();
        (void)Optimization::ResourceDiscoverPass(p.program, Profile{});
    };
    // Stride bits with the immediate first.
    EXPECT_EXIT(discover([](IR::IREmitter& ir) {
                    const IR::U32 s = ir.GetUserData(IR::ScalarReg::S4);
                    // RecordsTheSourcesOfEachDescriptor accepts this same BitwiseOr with the
                    // immediate as its second argument; only the argument order makes it fail
                    // here.
                    const Value sharp = ir.CompositeConstruct(
                        s, ir.BitwiseOr(ir.Imm32(0x40000u), s), s, s);
                    (void)ir.LoadBufferU32(1, sharp, Address(ir, s, s, s), Indexed());
                }),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // Clamp bits cleared with the immediate second.
    EXPECT_EXIT(discover([](IR::IREmitter& ir) {
                    const IR::U32 s = ir.GetUserData(IR::ScalarReg::S4);
                    // SamplerAndCubePatterns accepts this mask as the first argument of the
                    // BitwiseAnd. Whoever extends the matching to both orders has to change this
                    // expectation.
                    const Value sampler = ir.CompositeConstruct(
                        ir.BitwiseAnd(s, ir.Imm32(0xFFFFFE00u)), s, s, s);
                    const Value f = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f),
                                                          ir.Imm32(0.5f), ir.Imm32(0.5f));
                    (void)ir.ImageSampleRaw(ImageHandle(ir, ImageWords(0)), sampler, f, f, f,
                                            ir.Imm32(0.0f), {});
                }),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // ReadFirstLane is looked through for buffers only.
    EXPECT_EXIT(discover([](IR::IREmitter& ir) {
                    // The same ReadFirstLane in front of a buffer's word is accepted, so this
                    // failure belongs to the image path.
                    const IR::U32 s = ir.ReadFirstLane(ir.GetUserData(IR::ScalarReg::S4));
                    const Value words = ir.CompositeConstruct(s, s, s, s);
                    (void)ir.ImageQueryLod(ir.ImageHandle(words, {}), ir.Imm32(0.0f), {});
                }),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

// Runs the block's arithmetic alone: descriptors and image and buffer
// accesses are dropped first, so callers take the operands they check before.
void RunArithmetic(Evaluator& eval, IR::Block& block) {
    for (IR::Inst& inst : block) {
        // The range test needs the image opcodes to stand together in the opcode enumeration, from
        // ImageHandle to ImageAtomicCmpSwap32. An image opcode placed outside that range would
        // reach the evaluator.
        const auto op = static_cast<u32>(inst.GetOpcode());
        if ((op >= static_cast<u32>(Opcode::ImageHandle) &&
             op <= static_cast<u32>(Opcode::ImageAtomicCmpSwap32)) ||
            Optimization::IsBufferInstruction(inst)) {
            inst.Invalidate();
        }
    }
    eval.RunBlock(block);
}

// A program with one block and an emitter that writes to it. The members are initialised in the
// order they are declared, and block and ir are made from p, so p must stay first.
struct Patched {
    HandProgram p;
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir = HandProgram::At(block);

    // Runs the two passes as a pair: discovery collects entries that point at instructions of the
    // program, and patching consumes them. Emit all instructions before calling it, and keep the
    // program unchanged between the two passes.
    void Run(const Profile& profile = {}) {
        p.Finish();
        const ResourceDiscoveryList list =
            Optimization::ResourceDiscoverPass(p.program, profile);
        Optimization::ResourcePatchingPass(p.info, list, profile);
    }
};

// A slot belongs to the descriptor's words together with its post-operation. Equal words share one
// slot however often they are built; different forced stride bits need slots of their own.
TEST(ResourcePatchingTest, EqualDescriptorsShareASlot) {
    Patched t;
    auto& ir = t.ir;
    const IR::U32 zero = ir.Imm32(0u);
    const Value sharp = Composite(ir, BufferWords(0x1000, 4));
    (void)ir.LoadBufferU8(sharp, Address(ir, zero, zero, zero), Indexed());
    // Builds the words anew, so the handle differs from sharp as an instruction and only its
    // contents are equal.
    ir.StoreBufferU32(1, Composite(ir, BufferWords(0x1000, 4)), Address(ir, zero, zero, zero),
                      zero, Indexed());
    // The same words with forced stride bits of two kinds.
    const IR::U32 word1 = ir.Imm32(BufferWords(0x1000, 4)[1]);
    // Base, stride, records and word 3 equal those of the shared descriptor. Only the mask taken
    // out of word 1 tells these two from it and from each other.
    for (const u32 mask : {0x10000u, 0x20000u}) {
        const Value ored =
            ir.CompositeConstruct(ir.Imm32(0x1000u), ir.BitwiseOr(word1, ir.Imm32(mask)),
                                  ir.Imm32(0x1000u), ir.Imm32(0u));
        (void)ir.LoadBufferU32(1, ored, Address(ir, zero, zero, zero), Indexed());
    }
    const IR::U32 cbuf = ir.ReadConstBuffer(sharp, ir.Imm32(5u), {});
    t.Run();

    // Slot 0 serves the byte load, the store and the constant read; slots 1 and 2 go to the two
    // masks in the order of their appearance.
    ASSERT_EQ(t.p.info.buffers.size(), 3u);
    const BufferResource& shared = t.p.info.buffers[0];
    // A shared slot collects the needs of its users: U8 comes from the load, U32 and the written
    // flag from the store. Dropping the union would describe the buffer by its first access alone.
    EXPECT_EQ(shared.used_types, IR::Type::U8 | IR::Type::U32);
    EXPECT_TRUE(shared.is_written);
    EXPECT_EQ(t.p.info.buffers[1].post_op_dw1_mask, 0x10000u);
    EXPECT_EQ(t.p.info.buffers[2].post_op_dw1_mask, 0x20000u);
    // The descriptor operand has become the slot number, while the index 5 already counts dwords
    // and stays as it was.
    EXPECT_EQ(cbuf.Inst()->Arg(0), Value{0u});
    EXPECT_EQ(cbuf.Inst()->Arg(1), Value{5u});
}

TEST(ResourcePatchingTest, SampleNamesImageAndSamplerSlots) {
    Patched t;
    auto& ir = t.ir;
    // Three different addresses take image slots 0 to 2, so that the last sample gets an image
    // slot that differs from its sampler slot.
    for (u32 i = 0; i < 3; ++i) {
        (void)ir.ImageQueryLod(ImageHandle(ir, ImageWords(0x1000 * (i + 1))), Point(ir), {});
    }
    const Value f = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f),
                                          ir.Imm32(0.5f));
    (void)ir.ImageSampleRaw(ImageHandle(ir, ImageWords(0x1000)),
                            Composite(ir, std::array<u32, 4>{1, 0, 0, 0}), f, f, f,
                            ir.Imm32(0.0f), {});
    // Its image is new and gets slot 3, and its sampler is the second one and gets slot 1. The
    // sample before it reused image slot 0 and opened sampler slot 0.
    const Value sample = ir.ImageSampleRaw(ImageHandle(ir, ImageWords(0x9000)),
                                           Composite(ir, std::array<u32, 4>{2, 0, 0, 0}), f, f, f,
                                           ir.Imm32(0.0f), {});
    t.Run();
    EXPECT_EQ(t.p.info.images.size(), 4u);
    EXPECT_EQ(t.p.info.samplers.size(), 2u);
    // The sample was replaced; its typed form carries both slots.
    const IR::Inst* typed = nullptr;
    // Both samples turn into this opcode. The loop runs to the end on purpose, so that it keeps
    // the last one, which belongs to the sample named above.
    for (const IR::Inst& inst : *t.block) {
        if (inst.GetOpcode() == Opcode::ImageSampleImplicitLod) {
            typed = &inst;
        }
    }
    ASSERT_NE(typed, nullptr);
    // One operand names both resources: the image slot 3 in the low 16 bits and the sampler slot 1
    // in the high 16 bits.
    EXPECT_EQ(typed->Arg(0), Value{0x00010003u});
    // The raw sample is emptied once its uses have moved to the typed instruction.
    EXPECT_EQ(sample.Inst()->GetOpcode(), Opcode::Void);
}

// Element addresses against the ISA's addressing, written out in Python:
//   index * stride + inst_offset + soffset [+ voffset]; swizzled:
//   (index / is * stride + offset / es * es) * is + index % is * es + offset % es
//   with is = 8 << index_stride and es = 2 << element_size; then >> shift.
TEST(ResourcePatchingTest, BufferAddresses) {
    struct Case {
        const char* what;
        std::array<u32, 4> vsharp;
        // Switches the voffset on in the flags. The lane always supplies 12, so rows with false
        // also check that a disabled voffset is left out of the sum.
        bool voffset;
        u32 inst_offset;
        u32 soffset;
        u32 expected; // for index 5, voffset 12
        // Tells the paths apart where the number alone could not. An addition on top means that
        // stride and offset were divided by four beforehand; a shift on top means that the byte
        // address was summed first.
        Opcode fast_path_top; // the outermost operation
    } cases[] = {
        // (5 * 16 + 4 + 8) >> 2 on the fast path as 5 * 4 + 3.
        {"fast", BufferWords(0, 16), false, 4, 8, 23, Opcode::IAdd32},
        // (5 * 16 + (4 + 6)) >> 2: the offset is not dword aligned.
        {"general", BufferWords(0, 16), false, 4, 6, 22, Opcode::ShiftRightLogical32},
        // (5 * 16 + 4 + 6 + 12) >> 2.
        {"voffset", BufferWords(0, 16), true, 4, 6, 25, Opcode::ShiftRightLogical32},
        // index_stride field 0 (8), element_size field 1 (4), stride 16, offset 22:
        // ((0 * 16 + 5 * 4) * 8 + 5 * 4 + 2) >> 2 = 45.
        {"swizzled", BufferWords(0, 16, true, 1u << 19), true, 4, 6, 45,
         Opcode::ShiftRightLogical32},
    };
    for (const Case& c : cases) {
        Patched t;
        auto& ir = t.ir;
        IR::BufferInstInfo flags = Indexed(c.inst_offset);
        flags.voffset_enable = c.voffset;
        // Index and voffset come from user data rather than immediates, so the address arithmetic
        // remains as instructions whose outermost operation can be examined.
        const Value load = ir.LoadBufferU32(
            1, Composite(ir, c.vsharp),
            Address(ir, ir.GetUserData(IR::ScalarReg::S0), ir.GetUserData(IR::ScalarReg::S1),
                    ir.Imm32(c.soffset)),
            flags);
        t.Run();
        // After patching, the second operand is no longer the vector of address parts but one
        // element address. It is taken here because the load itself is removed before the
        // evaluation.
        const Value address = load.Inst()->Arg(1);
        EXPECT_EQ(address.Inst()->GetOpcode(), c.fast_path_top) << c.what;
        load.Inst()->Invalidate();
        Lane lane;
        // S0 reads 5 as the index and S1 reads 12 as the voffset.
        lane.user_data = {5, 12};
        Evaluator eval{lane};
        RunArithmetic(eval, *t.block);
        EXPECT_EQ(eval.Get(address), c.expected) << c.what;
    }
}

// Formatted accesses address elements of their format, so the byte address 40 is shifted by the
// element size: two bytes give 40 >> 1 = 20, one byte leaves 40, and four bytes give 40 >> 2 = 10.
TEST(ResourcePatchingTest, FormattedAccessShiftByDataFormat) {
    const struct {
        AmdGpu::DataFormat vsharp_format;
        // FormatInvalid stands for an instruction that brings no format, which leaves the choice
        // to the descriptor.
        AmdGpu::DataFormat inst_format;
        u32 expected; // byte address 40
    } cases[] = {
        {AmdGpu::DataFormat::Format16, AmdGpu::DataFormat::FormatInvalid, 20},
        {AmdGpu::DataFormat::Format8, AmdGpu::DataFormat::FormatInvalid, 40},
        {AmdGpu::DataFormat::Format10_10_10_2, AmdGpu::DataFormat::FormatInvalid, 10},
        // The instruction's own format wins.
        {AmdGpu::DataFormat::Format8, AmdGpu::DataFormat::Format16, 20},
    };
    for (const auto& c : cases) {
        Patched t;
        auto& ir = t.ir;
        IR::BufferInstInfo flags{};
        flags.voffset_enable = 1;
        flags.inst_data_fmt = static_cast<u32>(c.inst_format);
        // The data format sits from bit 15 of word 3. The stride is zero and the index is not
        // enabled, so the voffset is the whole address.
        const u32 word3 = static_cast<u32>(c.vsharp_format) << 15;
        const Value load = ir.LoadBufferFormat(
            Composite(ir, BufferWords(0, 0, false, word3)),
            Address(ir, ir.Imm32(0u), ir.GetUserData(IR::ScalarReg::S0), ir.Imm32(0u)), flags);
        t.Run();
        const Value address = load.Inst()->Arg(1);
        load.Inst()->Invalidate();
        Lane lane;
        lane.user_data = {40};
        Evaluator eval{lane};
        RunArithmetic(eval, *t.block);
        EXPECT_EQ(eval.Get(address), c.expected) << static_cast<u32>(c.vsharp_format);
    }
}

TEST(ResourcePatchingTest, ThreadIdAddressingOutsideComputeStops) {
    Patched t;
    // The stage decides the outcome here, so it has to be set before Run. Bit 23 of word 3 in the
    // descriptor below asks for thread ID addressing.
    t.p.info.sw_stage = SwStage::Fragment;
    auto& ir = t.ir;
    const IR::U32 zero = ir.Imm32(0u);
    (void)ir.LoadBufferU32(1, Composite(ir, BufferWords(0, 4, false, 1u << 23)),
                           Address(ir, zero, zero, zero), {});
    // Run is called within the assertion, so the exit with code 23 happens in the child process.
    EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23),
                "Thread ID buffer addressing is not supported outside of compute.");
}

// Guest buffers with distinct bases fill all slots, and the access to the global share then needs
// one more for its own buffer. The overflow must come out as an exception that callers can catch,
// not as a stop.
TEST(ResourcePatchingTest, FullBufferListThrows) {
    Patched t;
    auto& ir = t.ir;
    const IR::U32 zero = ir.Imm32(0u);
    for (u32 i = 0; i < MaxBuffers; ++i) {
        (void)ir.LoadBufferU32(1, Composite(ir, BufferWords(0x1000 * (i + 1), 4)),
                               Address(ir, zero, zero, zero), Indexed());
    }
    (void)ir.LoadShared(32, false, zero, true);
    // Written out with try and catch because both the exception's type and its exact text are
    // checked.
    try {
        t.Run();
        FAIL() << "no exception";
    } catch (const ResourceListFull& error) {
        EXPECT_STREQ(error.what(), "boost::container::bad_alloc thrown");
    }
    // The failed addition leaves the list full, with no partial entry behind it.
    EXPECT_EQ(t.p.info.buffers.size(), MaxBuffers);
}

TEST(ResourcePatchingTest, FmaskReadsAsIdentity) {
    Patched t;
    auto& ir = t.ir;
    std::array<u32, 8> words = ImageWords(0x1000);
    // Overwrites word 1 so that the format field holds an FMask format and the other fields are
    // zero. The size in word 2 is untouched, and the query below reads it.
    words[1] = static_cast<u32>(AmdGpu::DataFormat::FormatFmask8_S2_F1) << 20;
    const Value dims = ir.ImageQueryDimension(ImageHandle(ir, words), ir.Imm32(0u),
                                              ir.Imm1(false), {});
    const IR::U32 width{ir.CompositeExtract(dims, 0)};
    const Value coords = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value read = ir.ImageRead(ImageHandle(ir, words), coords, {}, {}, {});
    const IR::F32 fragment0{ir.CompositeExtract(read, 0)};
    t.Run();
    // FMasks are kept in a list of their own and take no image slot. The query and the read use
    // equal words and share the single entry.
    EXPECT_TRUE(t.p.info.images.empty());
    ASSERT_EQ(t.p.info.fmasks.size(), 1u);
    // Both instructions are gone and their users read constants instead, so no access to the image
    // remains for the host.
    EXPECT_EQ(dims.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(read.Inst()->GetOpcode(), Opcode::Void);
    Lane lane;
    Evaluator eval{lane};
    RunArithmetic(eval, *t.block);
    EXPECT_EQ(eval.Get(width), 63u); // as stored, without the +1
    // Digit i of the value, counted from the lowest, is i itself: sample 0 maps to fragment 0,
    // sample 1 to fragment 1 and so on up to 7.
    EXPECT_EQ(eval.Get(fragment0), 0x76543210u);
}

// The location of a descriptor word is its dword index in the flattened user data. A user data
// register gives its own number, and a constant read gives the slot that flattening assigned to
// it.
TEST(ResourcePatchingTest, SharpLocationFromTheWordsSource) {
    HandProgram p;
    auto ir = HandProgram::At(p.NewBlock());
    const Value pointer =
        ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg::S2), ir.GetUserData(IR::ScalarReg::S3));
    IR::Inst* const flattened = ir.ReadConst(pointer, ir.Imm32(1u)).Inst();
    // Sets the slot by hand, as flattening is not run here. The value 21 differs from the read's
    // own dword offset 1, so returning the wrong one would show.
    Optimization::SetFlatbufOffset(flattened, 21);
    IR::Inst* const unflattened = ir.ReadConst(pointer, ir.Imm32(2u)).Inst();
    EXPECT_EQ(Optimization::SharpLocationFromSource(ir.GetUserData(IR::ScalarReg::S5).Inst()),
              5u);
    EXPECT_EQ(Optimization::SharpLocationFromSource(flattened), 21u);
    // The read without a slot is reported in the log and by a special return value rather than by
    // stopping. The capture spans only this call, so that the text can come from nowhere else.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Optimization::SharpLocationFromSource(unflattened), NoSharpLocation);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Sharp source was not flatenned"), std::string::npos) << log;
}

// Storage writes with a level on a device without per-level storage access:
// the level is the address component after the view's coordinates.
TEST(ResourcePatchingTest, MipStorageFallbackTakesTheLevelAfterTheCoordinates) {
    const struct {
        AmdGpu::ImageType type;
        bool is_array;
        // Equals the number of coordinates with the array layer counted: one for 1D, two for 2D
        // and for a 1D array, three for a 2D array and for 3D.
        u32 level_component;
    } cases[] = {
        {AmdGpu::ImageType::Color1D, false, 1},
        {AmdGpu::ImageType::Color2D, false, 2},
        {AmdGpu::ImageType::Color1DArray, true, 2},
        {AmdGpu::ImageType::Color2DArray, true, 3},
        {AmdGpu::ImageType::Color3D, false, 3},
    };
    for (const auto& c : cases) {
        // A level known at translation time is stored as a constant; one that comes from a
        // register needs the mode that selects the level at run time.
        for (const bool dynamic : {false, true}) {
            Patched t;
            auto& ir = t.ir;
            // The other components are 1, so reading the wrong one gives level 1 instead of 3, or
            // the constant mode where the dynamic one is expected.
            std::array<Value, 4> components{ir.Imm32(1u), ir.Imm32(1u), ir.Imm32(1u),
                                            ir.Imm32(1u)};
            components[c.level_component] =
                dynamic ? Value{ir.GetUserData(IR::ScalarReg::S8)} : Value{ir.Imm32(3u)};
            IR::TextureInstInfo flags{};
            flags.has_lod = 1;
            flags.is_array = c.is_array;
            // The level operand of the write itself is 0; the level that counts must be taken from
            // the address vector.
            ir.ImageWrite(ImageHandle(ir, ImageWords(0x1000, c.type)),
                          ir.CompositeConstruct(components[0], components[1], components[2],
                                                components[3]),
                          ir.Imm32(0u), ir.Imm32(0u), Point(ir), flags);
            Profile profile{};
            // Without this setting the device takes the level directly and the fallback is not
            // needed. The same profile goes to both passes.
            profile.supports_image_load_store_lod = false;
            t.Run(profile);
            ASSERT_EQ(t.p.info.images.size(), 1u);
            const ImageResource& image = t.p.info.images[0];
            const auto what = static_cast<u32>(c.type);
            if (dynamic) {
                EXPECT_EQ(image.mip_fallback_mode, MipStorageFallbackMode::DynamicIndex) << what;
            } else {
                EXPECT_EQ(image.mip_fallback_mode, MipStorageFallbackMode::ConstantIndex) << what;
                EXPECT_EQ(image.constant_mip_index, 3u) << what;
            }
        }
    }
}

// The host has no FMask to write: stores and atomics on one stop.
TEST(ResourcePatchingTest, FmaskStorageStops) {
    std::array<u32, 8> words = ImageWords(0x1000);
    words[1] = static_cast<u32>(AmdGpu::DataFormat::FormatFmask8_S2_F1) << 20;
    using Build = void (*)(IR::IREmitter&, const Value& handle);
    // Lambdas without captures convert to plain function pointers, so each builder gets its
    // emitter and handle as arguments, and both write forms go through one loop.
    const Build builds[] = {
        [](IR::IREmitter& ir, const Value& handle) {
            ir.ImageWrite(handle, Point(ir), ir.Imm32(0u), ir.Imm32(0u), Point(ir), {});
        },
        [](IR::IREmitter& ir, const Value& handle) {
            (void)ir.ImageAtomicIAdd(handle, Point(ir), ir.Imm32(1u), {});
        },
    };
    // A fresh program per builder keeps the two stops independent; otherwise the first instruction
    // would hide whether the second one stops as well.
    for (const Build build : builds) {
        Patched t;
        build(t.ir, ImageHandle(t.ir, words));
        EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23),
                    "FMask storage instructions are not supported");
    }
}

// The sample's result: the typed instruction that replaced it.
IR::Inst* Typed(IR::Block& block, Opcode op) {
    for (IR::Inst& inst : block) {
        // The first match in block order is returned, or null when there is none. Tests use the
        // null result to check that an instruction is absent.
        if (inst.GetOpcode() == op) {
            return &inst;
        }
    }
    return nullptr;
}

TEST(ImageArgsTest, SampleWithLodAndOffset) {
    // The packed offsets are signed six-bit fields, x from bit 0 and y from bit 8. 0x3F has all
    // six bits set and means x = -1; 0x100 sets the lowest bit of y and means y = 1.
    for (const auto& [offset_word, x, y] : {std::tuple{0x3Fu, -1, 0}, std::tuple{0x100u, 0, 1}}) {
        Patched t;
        auto& ir = t.ir;
        IR::TextureInstInfo flags{};
        flags.has_lod = 1;
        flags.has_offset = 1;
        const IR::U32 s0 = ir.GetUserData(IR::ScalarReg::S0);
        // The registers are read in the order offset, x, y, level, as the flags announce them.
        // Taking the offset out must move the coordinates up by one, or 0.25 would be read as y.
        // The offset is an integer and passes through the float registers as raw bits.
        const Value regs = ir.CompositeConstruct(
            ir.BitCast<IR::F32, IR::U32>(IR::U32{ir.IAdd(s0, ir.Imm32(offset_word))}),
            ir.Imm32(0.25f), ir.Imm32(0.75f), ir.Imm32(2.0f));
        const Value zero4 = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                  ir.Imm32(0.0f), ir.Imm32(0.0f));
        (void)ir.ImageSampleRaw(ImageHandle(ir, ImageWords(0x1000)),
                                Composite(ir, std::array<u32, 4>{0, 0, 0, 0}), regs, zero4,
                                zero4, ir.Imm32(0.0f), flags);
        t.Run();
        const IR::Inst* const sample = Typed(*t.block, Opcode::ImageSampleExplicitLod);
        ASSERT_NE(sample, nullptr);
        // The operands are fetched before RunArithmetic, which drops the sample that holds them.
        const Value coords = sample->Arg(1);
        const Value lod = sample->Arg(2);
        const Value offset = sample->Arg(3);
        Lane lane;
        // S0 is zero, so the sum is the offset word itself, yet the pass cannot treat it as an
        // immediate.
        lane.user_data = {0};
        Evaluator eval{lane};
        RunArithmetic(eval, *t.block);
        // The evaluator returns raw bits, so floats are reinterpreted and not converted.
        EXPECT_EQ(std::bit_cast<f32>(static_cast<u32>(eval.Get(coords, 0))), 0.25f);
        EXPECT_EQ(std::bit_cast<f32>(static_cast<u32>(eval.Get(coords, 1))), 0.75f);
        EXPECT_EQ(std::bit_cast<f32>(static_cast<u32>(eval.Get(lod))), 2.0f);
        // The cast to a signed type is what shows the sign extension: a field extracted without it
        // would give 63 here instead of -1.
        EXPECT_EQ(static_cast<s32>(eval.Get(offset, 0)), x);
        EXPECT_EQ(static_cast<s32>(eval.Get(offset, 1)), y);
    }
}

TEST(ImageArgsTest, CubeCoordinatesAddressTheArrayLayer) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const std::array<u32, 8> words = ImageWords(0, AmdGpu::ImageType::Cube);
    AmdGpu::Image image;
    std::memcpy(&image, words.data(), sizeof(image));
    // The face coordinates come in with a bias of 1, so 1.5 and 1.25 become 0.5 and 0.25. The
    // guest counts eight layers per cube and the host six: 13 is cube 1, face 5, because 13 = 1 *
    // 8 + 5, and becomes 1 * 6 + 5 = 11.
    const Value coords =
        Optimization::FixCubeCoords(ir, image, ir.Imm32(1.5f), ir.Imm32(1.25f), ir.Imm32(13.0f));
    Lane lane;
    Evaluator eval{lane};
    eval.RunBlock(*block);
    const f32 expected[] = {0.5f, 0.25f, 11.0f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::bit_cast<f32>(static_cast<u32>(eval.Get(coords, i))), expected[i]) << i;
    }
}

// sRGB to linear on red, green and blue; alpha as it is.
TEST(ImageArgsTest, ForceDegammaCurve) {
    const auto srgb_to_linear = [](f32 c) {
        // The reference curve: a straight line up to the threshold and a power above it.
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // One value on the straight part, one exactly at the threshold, which still belongs to the
    // line, and one on the curve. The fourth is alpha, and it would change visibly if the curve
    // were applied to it.
    const f32 colour[] = {0.02f, 0.04045f, 0.5f, 0.25f};
    const Value linear = Optimization::ApplyForceDegamma(
        ir, ir.CompositeConstruct(ir.Imm32(colour[0]), ir.Imm32(colour[1]),
                                  ir.Imm32(colour[2]), ir.Imm32(colour[3])));
    Lane lane;
    Evaluator eval{lane};
    eval.RunBlock(*block);
    for (size_t i = 0; i < 4; ++i) {
        const f32 expected = i < 3 ? srgb_to_linear(colour[i]) : colour[i];
        // The tolerance scales with the expected value but does not fall below 1e-6, so the small
        // results near zero are compared absolutely.
        EXPECT_NEAR(std::bit_cast<f32>(static_cast<u32>(eval.Get(linear, i))), expected,
                    1e-6f * std::max(expected, 1.0f))
            << i;
    }
}

// The sampler's degamma bit converts the texels of images not stored as sRGB.
TEST(ImageArgsTest, ForceDegammaOnlyForImagesNotStoredAsSrgb) {
    constexpr u32 Srgb = 9;
    constexpr u32 ForceDegamma = 1u << 20;
    for (const bool srgb : {false, true}) {
        Patched t;
        auto& ir = t.ir;
        std::array<u32, 8> words = ImageWords(0x1000);
        // The number format sits from bit 26 of word 1 and is zero in ImageWords, so the bits can
        // simply be set.
        words[1] |= srgb ? Srgb << 26 : 0;
        const Value texel = ir.ImageSampleRaw(
            ImageHandle(ir, words), Composite(ir, std::array<u32, 4>{ForceDegamma, 0, 0, 0}),
            Point(ir), Point(ir), Point(ir), ir.Imm32(0.0f), {});
        t.Run();
        ASSERT_NE(texel.Inst()->GetOpcode(), Opcode::ImageSampleRaw);
        // The curve uses one power per colour channel, hence three. An image stored as sRGB is
        // already converted when sampled, and a second conversion would darken it.
        EXPECT_EQ(Count(*t.block, Opcode::FPPow), srgb ? 0u : 3u) << srgb;
    }
}

// Covers the conversions between texel and normalized coordinates. The size query must appear
// exactly when a conversion is needed: sampling wants normalized values, while multisampled images
// are read by whole texels.
TEST(ImageArgsTest, UnnormalizedAndMultisampledCoordinates) {
    const struct {
        AmdGpu::ImageType type;
        bool unnormalized;
        Opcode result;
        bool queries;
        // For the sampled row these are the bits of floats, and for the multisampled row integer
        // texels: 0.5 * 64 = 32 and 0.25 * 32 = 8.
        u32 x, y; // of (0.5, 0.25) on the 64 by 32 image
    } cases[] = {
        {AmdGpu::ImageType::Color2D, true, Opcode::ImageSampleImplicitLod, true, 0x3C000000u,
         0x3C000000u}, // 0.5 / 64 and 0.25 / 32: both 1/128
        {AmdGpu::ImageType::Color2DMsaa, false, Opcode::ImageRead, true, 32, 8},
        {AmdGpu::ImageType::Color2DMsaa, true, Opcode::ImageRead, false, 0, 0},
    };
    for (const auto& c : cases) {
        Patched t;
        auto& ir = t.ir;
        IR::TextureInstInfo flags{};
        flags.is_unnormalized = c.unnormalized;
        const Value regs = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.25f),
                                                 ir.Imm32(0.0f), ir.Imm32(0.0f));
        (void)ir.ImageSampleRaw(ImageHandle(ir, ImageWords(0x1000, c.type)),
                                Composite(ir, std::array<u32, 4>{0, 0, 0, 0}), regs, regs, regs,
                                ir.Imm32(0.0f), flags);
        t.Run();
        IR::Inst* const result = Typed(*t.block, c.result);
        ASSERT_NE(result, nullptr);
        // The third row has texel coordinates and needs texels, so there is no size to ask for.
        EXPECT_EQ(Typed(*t.block, Opcode::ImageQueryDimensions) != nullptr, c.queries);
        if (c.result == Opcode::ImageRead) {
            EXPECT_EQ(result->Arg(3), Value{0u});
        }
        if (!c.queries) {
            // Without a query the x and y of the row are only placeholders, not expected results.
            continue;
        }
        // Dimensions (64, 32) stand in for the query.
        IR::Inst* const query = Typed(*t.block, Opcode::ImageQueryDimensions);
        // The constants go in front of the query, so they are evaluated before the arithmetic that
        // uses the size.
        IR::IREmitter before = Optimization::EmitterBefore(*query);
        query->ReplaceUsesWith(before.CompositeConstruct(before.Imm32(64u), before.Imm32(32u),
                                                         before.Imm32(1u), before.Imm32(1u)));
        Lane lane;
        Evaluator eval{lane};
        // Only the coordinate arithmetic, not the image access.
        const Value coords = result->Arg(1);
        RunArithmetic(eval, *t.block);
        EXPECT_EQ(eval.Get(coords, 0), c.x);
        EXPECT_EQ(eval.Get(coords, 1), c.y);
    }
}

TEST(ImageArgsTest, StorageWriteSwizzlesBeforeConversion) {
    Patched t;
    auto& ir = t.ir;
    std::array<u32, 8> words = ImageWords(0x1000);
    // Destination select (Z, Y, X, W): 6, 5, 4, 7 in bits 0-11 of word 3.
    words[3] = (words[3] & ~0xFFFu) | 6 | 5 << 3 | 4 << 6 | 7 << 9;
    const Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u));
    // Four different values, so that a misplaced component can be told from a correct one.
    const Value colour = ir.CompositeConstruct(ir.Imm32(0.1f), ir.Imm32(0.2f), ir.Imm32(0.3f),
                                               ir.Imm32(0.4f));
    ir.ImageWrite(ImageHandle(ir, words), coords, {}, {}, colour, {});
    t.Run();
    IR::Inst* const write = Typed(*t.block, Opcode::ImageWrite);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->Arg(0), Value{0u});
    Lane lane;
    Evaluator eval{lane};
    // The stored colour is the fifth operand of the write. It is taken before the write is
    // dropped, like the coordinates.
    const Value stored = write->Arg(4);
    const Value written_coords = write->Arg(1);
    RunArithmetic(eval, *t.block);
    EXPECT_EQ(eval.Get(written_coords, 1), 2u);
    // The selects swap the first and third components: (0.1, 0.2, 0.3, 0.4) is stored as (0.3,
    // 0.2, 0.1, 0.4). This swap is its own inverse, so applying the selects in either direction
    // gives the same result.
    const f32 expected[] = {0.3f, 0.2f, 0.1f, 0.4f};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::bit_cast<f32>(static_cast<u32>(eval.Get(stored, i))), expected[i]) << i;
    }
}

TEST(GdsPatchingTest, OneBufferAfterTheGuestBuffers) {
    Patched t;
    auto& ir = t.ir;
    const IR::U32 zero = ir.Imm32(0u);
    (void)ir.LoadBufferU32(1, Composite(ir, BufferWords(0x1000, 4)), Address(ir, zero, zero, zero),
                           Indexed());
    // A 16-bit load at byte 6, so its element index differs from its byte address and from that of
    // a 32-bit load.
    const Value word = ir.LoadShared(16, false, ir.Imm32(6u), true);
    (void)ir.LoadShared(32, false, ir.Imm32(8u), true);
    (void)ir.DataAppend(ir.Imm32(0u));
    t.Run();
    // The three accesses to the global share use a single buffer, which comes after the one guest
    // buffer and therefore gets slot 1.
    ASSERT_EQ(t.p.info.buffers.size(), 2u);
    const BufferResource& gds = t.p.info.buffers[1];
    EXPECT_EQ(gds.buffer_type, BufferType::GdsBuffer);
    // The 16-bit load adds U16, and the 32-bit accesses add U32 to the same entry.
    EXPECT_EQ(gds.used_types, IR::Type::U32 | IR::Type::U16);
    EXPECT_EQ(word.Inst()->GetOpcode(), Opcode::Void);
    const IR::Inst* const load = Typed(*t.block, Opcode::LoadBufferU16);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->Arg(0), Value{1u});
    const Value address = load->Arg(1);
    // The element address is the byte address shifted by the element size, 6 >> 1 = 3. The shift
    // is still an instruction at this point, so its two operands are checked instead of the
    // result.
    EXPECT_EQ(address.Inst()->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(address.Inst()->Arg(0), Value{6u});
    EXPECT_EQ(address.Inst()->Arg(1), Value{1u});
    // The append has become one atomic addition on the buffer.
    EXPECT_EQ(Count(*t.block, Opcode::BufferAtomicIAdd32), 1u);
}

// The lane part the game adds to a counter's per-wave result.
struct LaneCount {
    IR::U32 lo;
    IR::U32 hi;
};
// Counts the active lanes below the current one and adds the accumulator. The high half of the
// mask is counted first and its result feeds the count of the low half, so lo holds the complete
// number and hi only an intermediate one.
LaneCount Mbcnt(IR::IREmitter& ir, const IR::U1& exec, const IR::U32& accumulator) {
    const Value halves = ir.UnpackUint2x32(ir.Ballot(exec));
    const IR::U32 hi =
        ir.MaskedBitCount(IR::U32{ir.CompositeExtract(halves, 1)}, accumulator, true);
    const IR::U32 lo = ir.MaskedBitCount(IR::U32{ir.CompositeExtract(halves, 0)}, hi, false);
    return {lo, hi};
}

// The guest's counter returns one value per wave, and the game adds each lane's rank to get a slot
// of its own. The host's atomic already returns a separate value for each lane, so the rank must
// be removed or it would be counted twice.
TEST(GdsPatchingTest, CounterLaneOffsetsAreRemoved) {
    {
        Patched t;
        auto& ir = t.ir;
        const IR::U32 append = ir.DataAppend(ir.Imm32(0u));
        // The lane count has to be built from the same execution mask that the counter instruction
        // carries, which ties the two together.
        const IR::U1 exec{append.Inst()->Arg(1)};
        const LaneCount lanes = Mbcnt(ir, exec, ir.Imm32(0u));
        const IR::U32 slot{ir.IAdd(append, lanes.lo)};
        t.Run();
        ASSERT_EQ(slot.Inst()->GetOpcode(), Opcode::IAdd32);
        EXPECT_EQ(slot.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::BufferAtomicIAdd32);
        // The addition itself stays; its lane part has turned into 0, so the slot is the atomic's
        // result alone.
        EXPECT_EQ(slot.Inst()->Arg(1), Value{0u});
    }
    {
        Patched t;
        auto& ir = t.ir;
        const IR::U32 append = ir.DataAppend(ir.Imm32(0u));
        const IR::U1 exec{append.Inst()->Arg(1)};
        // Here the counter's result is the accumulator, so the final count already contains it.
        // The whole chain must give way to the atomic, since putting 0 in its place would lose the
        // counter.
        const LaneCount lanes = Mbcnt(ir, exec, append);
        const IR::U32 user{ir.IAdd(lanes.lo, ir.Imm32(3u))};
        t.Run();
        EXPECT_EQ(user.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::BufferAtomicIAdd32);
    }
    {
        // The decrement constant passes for a consume only.
        Patched t;
        auto& ir = t.ir;
        const IR::U32 consume = ir.DataConsume(ir.Imm32(0u));
        const IR::U1 exec{consume.Inst()->Arg(1)};
        // Adding 0xFFFFFFFF subtracts 1 in 32 bits. The lane rank is then subtracted from the
        // result, and it is found behind this extra step.
        const IR::U32 last{ir.IAdd(consume, ir.Imm32(0xFFFFFFFFu))};
        const LaneCount lanes = Mbcnt(ir, exec, ir.Imm32(0u));
        const IR::U32 slot{ir.ISub(last, lanes.lo)};
        t.Run();
        EXPECT_EQ(slot.Inst()->Arg(1), Value{0u});
        EXPECT_EQ(Count(*t.block, Opcode::BufferAtomicISub32), 1u);
    }
    Patched t;
    auto& ir = t.ir;
    const IR::U32 append = ir.DataAppend(ir.Imm32(0u));
    const IR::U1 exec{append.Inst()->Arg(1)};
    // The same shape as the consume above but on an append, where an offset of -1 is not accepted.
    // The message prints it unsigned, as 4294967295.
    const IR::U32 last{ir.IAdd(append, ir.Imm32(0xFFFFFFFFu))};
    const LaneCount lanes = Mbcnt(ir, exec, ir.Imm32(0u));
    (void)ir.ISub(last, lanes.lo);
    EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23),
                "Unexpected constant offset 4294967295 to DataConsume result");
}

} // namespace
} // namespace Shader::Test
