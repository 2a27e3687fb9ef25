/*
 * Checks an IR emitter one call at a time, by what lands in a block. One table pairs calls with
 * the exact opcode sequence each must append to an emptied block; a second test looks closer at a
 * few instructions, at their flags word, argument order and place in the block; a third table
 * lists calls that must end the process with a given message. The tests share one fixture, which
 * builds an operand of each type they need, and table rows hold lambdas over that fixture, so
 * nothing is emitted until a loop runs the row.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

using NF = AmdGpu::NumberFormat;

// Operands of every type live in a separate block, so the block under test
// holds exactly what the method emitted.
class IrEmitter : public testing::Test {
protected:
    // Declared ahead of the rest because members are initialised in declaration order: both
    // blocks, and through them the instructions, are created from these pools and are held here
    // only by reference.
    Pools pools;
    Block& sources = *pools.block_pool.Create(pools.inst_pool);
    Block& block = *pools.block_pool.Create(pools.inst_pool);
    // Two emitters, one per block: src builds operands that need an instruction of their own, such
    // as a composite, while ir is the emitter whose output is compared. Building an operand
    // through ir would put extra opcodes in front of those a row expects.
    IREmitter src{sources};
    IREmitter ir{block};

    // Appends a bare instruction to the operand block and wraps a pointer to it. The value takes
    // its type from the opcode, so an Undef opcode is enough to get a typed operand that is not an
    // immediate, which matters where an immediate would be treated differently, as with a shift
    // count of 0.
    Value Make(Opcode op) {
        return Value{&*sources.AppendNewInst(op)};
    }

    const U1 u1{Make(Opcode::UndefU1)};
    const U8 u8v{Make(Opcode::UndefU8)};
    const U16 u16v{Make(Opcode::UndefU16)};
    const U32 u32v{Make(Opcode::UndefU32)};
    const U64 u64v{Make(Opcode::UndefU64)};
    const F32 f32v{Make(Opcode::UndefF32)};
    // The one scalar operand here that is an immediate, and so has no instruction behind it in
    // either block.
    const F64 f64v{Value{2.5}};
    // Derived operands come after the ones they are built from: this needs u16v, the F32
    // composites need f32v, and the handle needs u32x4. Moving one of them above its source would
    // read a member that is not yet initialised.
    const F16 f16v{src.BitCast<F16>(u16v)};
    const Value u32x2{Make(Opcode::UndefU32x2)};
    const Value u32x3{Make(Opcode::UndefU32x3)};
    const Value u32x4{Make(Opcode::UndefU32x4)};
    const Value f32x2{src.CompositeConstruct(f32v, f32v)};
    const Value f32x3{src.CompositeConstruct(f32v, f32v, f32v)};
    const Value f32x4{src.CompositeConstruct(f32v, f32v, f32v, f32v)};
    // Stands in as the resource for buffer rows as well as image rows, since the tests look at
    // which instruction is emitted and not at what the handle describes.
    const Value handle{src.ImageHandle(u32x4, u32x4)};

    // Walks the block from first to last instruction, so the result reflects final position in the
    // block and not merely the order of the calls.
    std::vector<Opcode> Emitted() const {
        std::vector<Opcode> result;
        for (const Inst& inst : block) {
            result.push_back(inst.GetOpcode());
        }
        return result;
    }
};

// Puts one space after each name, the last included: Prologue and Barrier become "Prologue Barrier
// ", so a literal compared with the result must end in a space too. An empty list gives an empty
// string. Comparing text makes a failed check print opcode names.
std::string Names(const std::vector<Opcode>& ops) {
    std::string result;
    for (const Opcode op : ops) {
        result += fmt::format("{} ", op);
    }
    return result;
}

// One emitter call with its expected output. The call is kept as a function because it may only
// run once the block has been emptied; an empty expected list means that the call must add nothing
// at all.
struct Row {
    const char* call;
    std::function<void()> emit;
    std::vector<Opcode> expected;
};

// Covers which opcode a call picks from operand type, bit size, signedness or component count, and
// which helper instructions it adds around it.
TEST_F(IrEmitter, MethodsEmitTheirOpcodes) {
    // Both infos keep their default fields, as this test compares opcodes alone; how an info
    // reaches an instruction is checked in the next test.
    const BufferInstInfo info{};
    const TextureInstInfo tex{};
    using O = Opcode;
    // Rows with several opcodes show the steps a call adds. Reading a scalar register as F32 is a
    // U32 read followed by a bit cast, and writing an F32 to a vector register casts first. The
    // Vccz condition reads both halves, joins them into a pair, packs that into 64 bits, takes
    // this lane's bit with InverseBallot and then negates it; Vccnz is the same chain without the
    // last step. Constant conditions and a shift by an immediate 0 expect no instruction.
    const Row rows[] = {
        // Registers, state and conditions.
        {"GetScalarReg<F32>", [&] { (void)ir.GetScalarReg<F32>(ScalarReg::S5); },
         {O::GetScalarRegister, O::BitCastF32U32}},
        {"GetVectorReg<U32>", [&] { (void)ir.GetVectorReg(VectorReg::V255); },
         {O::GetVectorRegister}},
        {"SetVectorReg F32", [&] { ir.SetVectorReg(VectorReg::V3, ir.Imm32(1.0f)); },
         {O::BitCastU32F32, O::SetVectorRegister}},
        {"SetScalarReg U32", [&] { ir.SetScalarReg(ScalarReg::S3, u32v); }, {O::SetScalarRegister}},
        {"GetGotoVariable", [&] { (void)ir.GetGotoVariable(4); }, {O::GetGotoVariable}},
        {"Discard", [&] { ir.Discard(u1); }, {O::DiscardCond}},
        {"Condition True", [&] { (void)ir.Condition(Condition::True); }, {}},
        {"Condition False", [&] { (void)ir.Condition(Condition::False); }, {}},
        {"Condition Scc0", [&] { (void)ir.Condition(Condition::Scc0); },
         {O::GetScc, O::LogicalNot}},
        {"Condition Scc1", [&] { (void)ir.Condition(Condition::Scc1); }, {O::GetScc}},
        {"Condition Vccz", [&] { (void)ir.Condition(Condition::Vccz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32,
          O::InverseBallot, O::LogicalNot}},
        {"Condition Vccnz", [&] { (void)ir.Condition(Condition::Vccnz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32,
          O::InverseBallot}},
        {"Condition Execz", [&] { (void)ir.Condition(Condition::Execz); },
         {O::GetExec, O::LogicalNot}},
        {"Condition Execnz", [&] { (void)ir.Condition(Condition::Execnz); }, {O::GetExec}},
        {"GetAttributeU32", [&] { (void)ir.GetAttributeU32(Attribute::PrimitiveId); },
         {O::GetAttributeU32}},
        {"SetPatch", [&] { ir.SetPatch(Patch::Component0, f32v); }, {O::SetPatch}},
        // Shared memory.
        {"LoadShared 16", [&] { (void)ir.LoadShared(16, true, u32v, false); }, {O::LoadSharedU16}},
        {"LoadShared 64", [&] { (void)ir.LoadShared(64, false, u32v, false); },
         {O::LoadSharedU64}},
        {"WriteShared 32", [&] { ir.WriteShared(32, u32v, u32v, false); }, {O::WriteSharedU32}},
        {"SharedAtomicIAdd U64", [&] { ir.SharedAtomicIAdd(u32v, u64v, false); },
         {O::SharedAtomicIAdd64}},
        {"SharedAtomicIMin U64 unsigned", [&] { ir.SharedAtomicIMin(u32v, u64v, false, false); },
         {O::SharedAtomicUMin64}},
        {"SharedAtomicIMin U64 signed", [&] { ir.SharedAtomicIMin(u32v, u64v, true, false); },
         {O::SharedAtomicSMin64}},
        {"SharedAtomicIMin U32 unsigned", [&] { ir.SharedAtomicIMin(u32v, u32v, false, false); },
         {O::SharedAtomicUMin32}},
        {"SharedAtomicIMax U32 signed", [&] { ir.SharedAtomicIMax(u32v, u32v, true, false); },
         {O::SharedAtomicSMax32}},
        {"SharedAtomicCmpSwap U64", [&] { ir.SharedAtomicCmpSwap(u32v, u64v, u64v, false); },
         {O::SharedAtomicCmpSwap64}},
        {"SharedAtomicDec<U64>", [&] { ir.SharedAtomicDec<U64>(u32v, u64v, false); },
         {O::SharedAtomicDec64}},
        // Buffers.
        {"LoadBufferU32 x3", [&] { (void)ir.LoadBufferU32(3, handle, u32v, info); },
         {O::LoadBufferU32x3}},
        {"LoadBufferF32 x1", [&] { (void)ir.LoadBufferF32(1, handle, u32v, info); },
         {O::LoadBufferF32}},
        {"StoreBufferF32 x4", [&] { ir.StoreBufferF32(4, handle, u32v, f32x4, info); },
         {O::StoreBufferF32x4}},
        {"StoreBufferU32 x2", [&] { ir.StoreBufferU32(2, handle, u32v, u32x2, info); },
         {O::StoreBufferU32x2}},
        {"BufferAtomicIAdd U64", [&] { ir.BufferAtomicIAdd(handle, u32v, u64v, info); },
         {O::BufferAtomicIAdd64}},
        {"BufferAtomicIMax U32 unsigned",
         [&] { ir.BufferAtomicIMax(handle, u32v, u32v, false, info); }, {O::BufferAtomicUMax32}},
        {"BufferAtomicISub U64", [&] { ir.BufferAtomicISub(handle, u32v, u64v, info); },
         {O::BufferAtomicISub32}},
        {"BufferAtomicInc", [&] { ir.BufferAtomicInc(handle, u32v, u32v, info); },
         {O::BufferAtomicInc32}},
        {"DataAppend", [&] { (void)ir.DataAppend(u32v); }, {O::GetExec, O::DataAppend}},
        {"DataConsume", [&] { (void)ir.DataConsume(u32v); }, {O::GetExec, O::DataConsume}},
        // Arithmetic.
        {"FPAdd F64", [&] { (void)ir.FPAdd(f64v, f64v); }, {O::FPAdd64}},
        {"FPSub F32", [&] { (void)ir.FPSub(f32v, f32v); }, {O::FPSub32}},
        {"FPMinTri F32", [&] { (void)ir.FPMinTri(f32v, f32v, f32v); }, {O::FPMinTri32}},
        {"FPFma F64", [&] { (void)ir.FPFma(f64v, f64v, f64v); }, {O::FPFma64}},
        {"FPFrexpExp F64", [&] { (void)ir.FPFrexpExp(f64v); }, {O::FPFrexpExp64}},
        {"FPLessThan unordered", [&] { (void)ir.FPLessThan(f32v, f32v, false); },
         {O::FPUnordLessThan32}},
        {"FPLessThan ordered", [&] { (void)ir.FPLessThan(f32v, f32v, true); },
         {O::FPOrdLessThan32}},
        {"FPGreaterThanEqual F64 unordered",
         [&] { (void)ir.FPGreaterThanEqual(f64v, f64v, false); }, {O::FPUnordGreaterThanEqual64}},
        {"ILessThan U64 unsigned", [&] { (void)ir.ILessThan(u64v, u64v, false); },
         {O::ULessThan64}},
        {"IGreaterThanEqual U32 signed", [&] { (void)ir.IGreaterThanEqual(u32v, u32v, true); },
         {O::SGreaterThanEqual32}},
        {"INotEqual U64", [&] { (void)ir.INotEqual(u64v, u64v); }, {O::INotEqual64}},
        {"ShiftLeftLogical by 0", [&] { (void)ir.ShiftLeftLogical(u32v, ir.Imm32(0u)); }, {}},
        {"ShiftLeftLogical by 1", [&] { (void)ir.ShiftLeftLogical(u32v, ir.Imm32(1u)); },
         {O::ShiftLeftLogical32}},
        {"ShiftRightArithmetic U64", [&] { (void)ir.ShiftRightArithmetic(u64v, u32v); },
         {O::ShiftRightArithmetic64}},
        {"BitFieldExtract signed", [&] { (void)ir.BitFieldExtract(u32v, u32v, u32v, true); },
         {O::BitFieldSExtract}},
        {"BitFieldExtract unsigned", [&] { (void)ir.BitFieldExtract(u32v, u32v, u32v, false); },
         {O::BitFieldUExtract}},
        {"BitFieldInsert U64", [&] { (void)ir.BitFieldInsert(u64v, u64v, u32v, u32v); },
         {O::BitFieldInsert64}},
        {"IMedTri unsigned", [&] { (void)ir.IMedTri(u32v, u32v, u32v, false); },
         {O::UMedTri32}},
        {"BitCount U64", [&] { (void)ir.BitCount(u64v); }, {O::BitCount64}},
        // Conversions.
        {"ConvertFToI signed F64", [&] { (void)ir.ConvertFToI(32, true, f64v); },
         {O::ConvertS32F64}},
        {"ConvertFToU F32", [&] { (void)ir.ConvertFToU(32, f32v); }, {O::ConvertU32F32}},
        {"ConvertUToF 32 16", [&] { (void)ir.ConvertUToF(32, 16, u16v); }, {O::ConvertF32U16}},
        {"ConvertSToF 64 32", [&] { (void)ir.ConvertSToF(64, 32, u32v); }, {O::ConvertF64S32}},
        {"UConvert 32 from U16", [&] { (void)ir.UConvert(32, u16v); }, {O::ConvertU32U16}},
        {"UConvert 16 from U32", [&] { (void)ir.UConvert(16, u32v); }, {O::ConvertU16U32}},
        {"UConvert 8 from U32", [&] { (void)ir.UConvert(8, u32v); }, {O::ConvertU8U32}},
        {"SConvert 32 from U8", [&] { (void)ir.SConvert(32, u8v); }, {O::ConvertS32S8}},
        {"FPConvert 16 from F32", [&] { (void)ir.FPConvert(16, f32v); }, {O::ConvertF16F32}},
        {"FPConvert 64 from F32", [&] { (void)ir.FPConvert(64, f32v); }, {O::ConvertF64F32}},
        {"FPConvert 32 from F16", [&] { (void)ir.FPConvert(32, f16v); }, {O::ConvertF32F16}},
        // Images, lanes and special operations.
        {"ImageQueryDimension", [&] { (void)ir.ImageQueryDimension(handle, u32v, u1, tex); },
         {O::ImageQueryDimensions}},
        {"ImageAtomicIMin unsigned",
         [&] { ir.ImageAtomicIMin(handle, u32x2, u32v, false, tex); }, {O::ImageAtomicUMin32}},
        {"ImageAtomicUMin", [&] { ir.ImageAtomicUMin(handle, u32x2, u32v, tex); },
         {O::ImageAtomicUMin32}},
        {"ImageAtomicIMax signed", [&] { ir.ImageAtomicIMax(handle, u32x2, u32v, true, tex); },
         {O::ImageAtomicSMax32}},
        {"ImageWrite", [&] { ir.ImageWrite(handle, u32x2, u32v, u32v, f32x4, tex); },
         {O::ImageWrite}},
        {"Ballot then InverseBallot", [&] { (void)ir.InverseBallot(ir.Ballot(u1)); },
         {O::Ballot, O::InverseBallot}},
        {"Memtime", [&] { (void)ir.Memtime(); }, {O::Memtime}},
        // Selection, casts, composites and packing.
        {"Select U32", [&] { (void)ir.Select(u1, u32v, u32v); }, {O::SelectU32}},
        {"Select U1", [&] { (void)ir.Select(u1, u1, u1); }, {O::SelectU1}},
        {"BitCast F32 immediate", [&] { (void)ir.BitCast<U32>(ir.Imm32(2.0f)); },
         {O::BitCastU32F32}},
        {"CompositeConstruct U32 pair", [&] { (void)ir.CompositeConstruct(u32v, u32v); },
         {O::CompositeConstructU32x2}},
        {"CompositeConstruct U32x2 pair", [&] { (void)ir.CompositeConstruct(u32x2, u32x2); },
         {O::CompositeConstructU32x2x2}},
        {"CompositeConstruct span of 3 F32",
         [&] {
             // A named array selects the overload taking a span of elements, where the opcode
             // follows from the element count: three F32 values give the x3 form.
             const Value elements[] = {f32v, f32v, f32v};
             (void)ir.CompositeConstruct(elements);
         },
         {O::CompositeConstructF32x3}},
        {"CompositeExtract F32x4", [&] { (void)ir.CompositeExtract(f32x4, 3); },
         {O::CompositeExtractF32x4}},
        {"CompositeExtract U32x3", [&] { (void)ir.CompositeExtract(u32x3, 2); },
         {O::CompositeExtractU32x3}},
        {"CompositeShuffle U32x4", [&] { (void)ir.CompositeShuffle(u32x4, u32x4, 0, 5, 2, 7); },
         {O::CompositeShuffleU32x4}},
        {"Pack2x16 Float", [&] { (void)ir.Pack2x16(NF::Float, f32x2); }, {O::PackHalf2x16}},
        {"Unpack2x16 Snorm", [&] { (void)ir.Unpack2x16(NF::Snorm, u32v); },
         {O::UnpackSnorm2x16}},
        {"Pack4x8 Sint", [&] { (void)ir.Pack4x8(NF::Sint, f32x4); }, {O::PackSint4x8}},
        {"Unpack10_11_11 Float", [&] { (void)ir.Unpack10_11_11(NF::Float, u32v); },
         {O::UnpackUfloat10_11_11}},
        {"Pack2_10_10_10 Uint", [&] { (void)ir.Pack2_10_10_10(NF::Uint, f32x4); },
         {O::PackUint2_10_10_10}},
    };
    // The block is reused for all rows, so each pass empties it, runs one call and compares.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        // Withdraws each old instruction from the use lists of its operands before the block is
        // emptied. The operands live as long as the fixture, so without this step they would go on
        // listing users from earlier rows that are no longer in the block.
        for (Inst& inst : block) {
            inst.Invalidate();
        }
        block.Instructions().clear();
        row.emit();
        // Requires the whole sequence to match, so an extra, missing or reordered instruction
        // fails as surely as a wrong opcode.
        EXPECT_EQ(Names(Emitted()), Names(row.expected));
    }
}

// Looks at what opcode names can't show: where an instruction is placed, what its flags word holds
// and which argument slot each operand takes.
TEST_F(IrEmitter, OperandsFlagsAndPlacement) {
    // Emissions land before the insertion point, in emission order.
    const Inst& x = *block.AppendNewInst(Opcode::Epilogue);
    // Gives the emitter an insertion point at x instead of the end of the block. The cast is
    // needed because x is a const reference, while iterator_to has to yield a mutable position.
    // Prologue is placed before x, then Barrier between the two, so x stays last.
    IREmitter before_x{block, block.Instructions().iterator_to(const_cast<Inst&>(x))};
    before_x.Prologue();
    before_x.Barrier();
    EXPECT_EQ(Names(Emitted()), "Prologue Barrier Epilogue ");

    // Only the low 32 bits of a buffer info reach the flags word.
    BufferInstInfo info{};
    // The first three fields sit in the low half of the info and must survive. The last two sit
    // above bit 31 and are given nonzero values on purpose: reading 0 back then proves that they
    // were cut off, not that they were never set.
    info.inst_offset = 0xABC;
    info.typed = 1;
    info.sharp_source = 1;
    info.pc = 0x1234;
    info.flatbuf_off_dw = 0x55;
    const Value load = ir.LoadBufferU32(1, handle, u32v, info);
    // Reads the flags word back in the shape of the info, so the dropped upper half shows up as
    // zero fields.
    const auto flags = load.Inst()->Flags<BufferInstInfo>();
    EXPECT_EQ(flags.inst_offset, 0xABCu);
    EXPECT_EQ(flags.typed, 1u);
    EXPECT_EQ(flags.sharp_source, 1u);
    EXPECT_EQ(flags.pc, 0u);
    EXPECT_EQ(flags.flatbuf_off_dw, 0u);

    // A texture info arrives whole.
    TextureInstInfo tex{};
    tex.pc = 0xBEEF;
    tex.gather_comp = 3;
    // Gather is used because its info carries two settings at once here, a program counter of
    // 0xBEEF and a component of 3.
    const Value gather = ir.ImageGather(handle, f32x2, u32v, tex);
    // Compares the word as a whole, so losing or shifting either field would fail, with no need to
    // check them one by one.
    EXPECT_EQ(gather.Inst()->Flags<u64>(), u64{tex.raw});

    // The last argument alone decides the flags word, 1 for true and 0 for false. The second call
    // passes true as its second argument and still expects 0, which shows that this argument does
    // not leak into the flags.
    EXPECT_EQ(ir.LoadShared(16, false, u32v, true).Inst()->Flags<u64>(), 1u);
    EXPECT_EQ(ir.LoadShared(16, true, u32v, false).Inst()->Flags<u64>(), 0u);

    // Operand orders.
    const Value masked = ir.MaskedBitCount(u32v, u32v, true);
    // The bool travels as a third operand, an immediate U1, and not in the flags word.
    EXPECT_EQ(masked.Inst()->Arg(2), Value{true});
    // Indices count through both four-element operands together, so 0 to 7 are valid and 5 and 7
    // are accepted here; the death test below shows 8 being refused.
    const Value shuffle = ir.CompositeShuffle(u32x4, u32x4, 0, 5, 2, 7);
    // Arguments 0 and 1 are the two vectors, so the four indices occupy arguments 2 to 5 in the
    // order given, as U32 immediates.
    for (size_t i = 0; i < 4; ++i) {
        const u32 expected[] = {0, 5, 2, 7};
        EXPECT_EQ(shuffle.Inst()->Arg(2 + i), Value{expected[i]});
    }
    // The element index is stored as an immediate operand after the composite; 3 is the highest
    // one a four-element vector allows.
    const Value extract = ir.CompositeExtract(f32x4, 3);
    EXPECT_EQ(extract.Inst()->Arg(1), Value{3u});
    // The caller passes only one operand. The call emits GetExec itself and hands its result on as
    // the second, which is why the table above expects two opcodes for it.
    const Value append = ir.DataAppend(u32v);
    EXPECT_EQ(append.Inst()->Arg(1).Inst()->GetOpcode(), Opcode::GetExec);
    // Three operands means handle, coordinates and value; the texture info is not counted among
    // them.
    const Value atomic_inc = ir.ImageAtomicInc(handle, u32x2, u32v, tex);
    EXPECT_EQ(atomic_inc.Inst()->NumArgs(), 3u);
    // The shift count keeps its own U32 type even when the shifted value is U64, so no conversion
    // is placed in between.
    const Value shifted = ir.ShiftLeftLogical(u64v, u32v);
    EXPECT_EQ(shifted.Inst()->Arg(1), Value{u32v});
    // Shifting by an immediate 0 must hand back the operand itself, not an equal copy made by a
    // new instruction. This completes the table row that expects no opcode for the same call.
    EXPECT_EQ(ir.ShiftLeftLogical(u32v, ir.Imm32(0u)), Value{u32v});
    EXPECT_EQ(ir.Condition(Condition::True), Value{true});
    // A signed immediate keeps its two's complement bits, so -1 reads back as 32 set bits.
    EXPECT_EQ(ir.Imm32(s32{-1}).U32(), 0xFFFFFFFFu);
    EXPECT_EQ(ir.Imm64(f64{1.5}).Type(), Type::F64);
}

// One call that must stop the process. The message is a regular expression searched for in the
// error output, so it may be just a part of the text, and a pattern such as .* skips the
// compiler-dependent spelling of a function name.
struct DeathRow {
    const char* call;
    std::function<void()> emit;
    const char* message;
};

using IrEmitterDeathTest = IrEmitter;

// The suite name ends in DeathTest, which makes googletest run it ahead of ordinary suites, before
// other tests can leave threads running.
TEST_F(IrEmitterDeathTest, FaultsStopWithTheirText) {
    const BufferInstInfo info{};
    // The rows fall into groups: a register or condition index past the end, a width or dword
    // count with no opcode, a type the call does not support, operands whose types differ,
    // conversions that would keep the same width, element indices out of range, and number formats
    // a packing layout lacks. A default-constructed operand is reported as type Void. For a
    // three-element vector the first refused index is 3, and for a shuffle of two four-element
    // vectors it is 8.
    const DeathRow rows[] = {
        {"GetScalarReg S104", [&] { (void)ir.GetScalarReg(ScalarReg::Max); }, "Assertion Failed!"},
        {"SetVectorReg V256", [&] { ir.SetVectorReg(VectorReg::Max, u32v); }, "Assertion Failed!"},
        {"Condition 8", [&] { (void)ir.Condition(static_cast<Condition>(8)); },
         "Unreachable code!"},
        {"LoadShared 8", [&] { (void)ir.LoadShared(8, false, u32v, false); },
         "Invalid bit size 8"},
        {"WriteShared 128", [&] { ir.WriteShared(128, u32v, u32v, false); },
         "Invalid bit size 128"},
        {"LoadBufferU32 5", [&] { (void)ir.LoadBufferU32(5, handle, u32v, info); },
         "Invalid number of dwords 5"},
        {"StoreBufferF32 0", [&] { ir.StoreBufferF32(0, handle, u32v, f32v, info); },
         "Invalid number of dwords 0"},
        {"BufferAtomicIAdd U16", [&] { ir.BufferAtomicIAdd(handle, u32v, u16v, info); },
         "Invalid type = U16, functionName = .*BufferAtomicIAdd.*, line = [0-9]+"},
        {"SharedAtomicIAdd empty data", [&] { ir.SharedAtomicIAdd(u32v, U32U64{}, false); },
         "Invalid type = Void, functionName = .*SharedAtomicIAdd"},
        {"FPAdd F32 F64", [&] { (void)ir.FPAdd(f32v, f64v); }, "Mismatching types F32 and F64"},
        {"FPFma mixed", [&] { (void)ir.FPFma(f32v, f32v, f64v); },
         "Mismatching types F32, F32, and F64"},
        {"FPSub F64", [&] { (void)ir.FPSub(f64v, f64v); },
         "Invalid type = F64, functionName = .*FPSub"},
        {"IAdd U32 U64", [&] { (void)ir.IAdd(u32v, u64v); }, "Mismatching types U32 and U64"},
        {"ConvertFToS 64", [&] { (void)ir.ConvertFToS(64, f32v); },
         "Invalid destination bitsize 64"},
        {"ConvertFToU F64", [&] { (void)ir.ConvertFToU(32, f64v); },
         "Invalid type = F64, functionName = .*ConvertFToU"},
        {"ConvertUToF 64 16", [&] { (void)ir.ConvertUToF(64, 16, u16v); },
         "Invalid bit size combination dst=64 src=16"},
        {"UConvert 32 from U32", [&] { (void)ir.UConvert(32, u32v); },
         "Conversion from U32 to 32 bits"},
        {"UConvert 16 from U16", [&] { (void)ir.UConvert(16, u16v); },
         "Conversion from U16 to 16 bits"},
        {"SConvert 16 from U8", [&] { (void)ir.SConvert(16, u8v); },
         "Signed Conversion from U8 to 16 bits"},
        {"FPConvert 32 from F32", [&] { (void)ir.FPConvert(32, f32v); },
         "Conversion from F32 to 32 bits"},
        {"FPConvert 64 from F16", [&] { (void)ir.FPConvert(64, f16v); },
         "Conversion from F16 to 64 bits"},
        {"Select F64", [&] { (void)ir.Select(u1, f64v, f64v); }, "Invalid type F64"},
        {"Select U32 F32", [&] { (void)ir.Select(u1, u32v, f32v); },
         "Mismatching types U32 and F32"},
        {"CompositeConstruct U32 F32", [&] { (void)ir.CompositeConstruct(u32v, f32v); },
         "Mismatching types U32 and F32"},
        {"CompositeConstruct four mixed",
         [&] { (void)ir.CompositeConstruct(u32v, u32v, u32v, f32v); },
         "Mismatching types U32, U32, U32, and F32"},
        {"CompositeConstruct U64 pair", [&] { (void)ir.CompositeConstruct(u64v, u64v); },
         "Invalid type = U64, functionName = .*CompositeConstruct"},
        {"CompositeConstruct span of 1",
         [&] {
             // One element lies just under the accepted range of two to four, so the count is
             // refused before the element type can matter.
             const Value one[] = {u32v};
             (void)ir.CompositeConstruct(one);
         },
         "Composite construct with 1 elements, only 2-4 are supported"},
        {"CompositeExtract F32x3 3", [&] { (void)ir.CompositeExtract(f32x3, 3); },
         "Out of bounds element 3"},
        {"CompositeExtract U32", [&] { (void)ir.CompositeExtract(u32v, 0); },
         "Invalid type = U32, functionName = .*CompositeExtract"},
        {"CompositeShuffle 8", [&] { (void)ir.CompositeShuffle(u32x4, u32x4, 0, 8, 1, 2); },
         "One or more out of bounds elements 0, 8, 1, 2"},
        {"CompositeShuffle U32x2", [&] { (void)ir.CompositeShuffle(u32x2, u32x2, 0, 1, 2, 3); },
         "Invalid type = U32x2, functionName = .*CompositeShuffle"},
        {"Pack2x16 Uscaled", [&] { (void)ir.Pack2x16(NF::Uscaled, f32x2); },
         "Unsupported 2x16 number format: Uscaled"},
        {"Unpack4x8 Float", [&] { (void)ir.Unpack4x8(NF::Float, u32v); },
         "Unsupported 4x8 number format: Float"},
        {"Pack10_11_11 Unorm", [&] { (void)ir.Pack10_11_11(NF::Unorm, f32x3); },
         "Unsupported 10_11_11 number format: Unorm"},
        {"Unpack2_10_10_10 Srgb", [&] { (void)ir.Unpack2_10_10_10(NF::Srgb, u32v); },
         "Unsupported 2_10_10_10 number format: Srgb"},
    };
    // Each call runs in a child process, so an emission that gets partway leaves this process's
    // block untouched and, unlike in the opcode table test, nothing has to be cleared between
    // rows.
    for (const DeathRow& row : rows) {
        SCOPED_TRACE(row.call);
        // Asks for a regular exit with status 23. A child killed by a signal, as abort() would do,
        // does not satisfy ExitedWithCode even if the message matches.
        EXPECT_EXIT(row.emit(), testing::ExitedWithCode(23), row.message);
    }
}

} // namespace
} // namespace Shader::IR
