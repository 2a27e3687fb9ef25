// One small module per group of instructions, each checked with spirv-val and,
// where operand order or encoding matters, against spirv-dis text.

#include <ostream>

#include <gtest/gtest.h>
#include <sirit/sirit.h>

#include "spirv_tools.h"

namespace {

using Sirit::Id;
using Sirit::Module;
using SC = spv::StorageClass;
using Mask = spv::ImageOperandsMask;

// An entry point `main` of one stage with the common types, its first block open.
struct Stage {
    // The member initializers have already declared the common types when this body runs.
    explicit Stage(spv::ExecutionModel model_) : model{model_} {
        m.AddCapability(spv::Capability::Shader);
    }
    // Kept apart from the constructor because SPIR-V functions can't nest: a helper function has
    // to be finished before this one opens. The entry label is saved for phis that name the first
    // block as a parent.
    void OpenMain() {
        main = m.Name(m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                   m.TypeFunction(void_type)),
                      "main");
        entry = m.AddLabel();
    }

    Id U(std::uint32_t value) {
        return m.Constant(u32, value);
    }
    Id F(float value) {
        return m.Constant(f32, value);
    }
    // A module-scope variable listed in the entry point's interface.
    Id Variable(Id type, SC storage_class) {
        // The module is SPIR-V 1.5, where an entry point must list the global variables it uses in
        // every storage class. Binding and StorageBuffer create theirs through here, so buffers
        // and images get listed as well.
        const Id variable = m.AddGlobalVariable(m.TypePointer(storage_class, type), storage_class);
        interfaces.push_back(variable);
        return variable;
    }
    Id Binding(Id type, SC storage_class, std::uint32_t binding) {
        const Id variable = Variable(type, storage_class);
        m.Decorate(variable, spv::Decoration::DescriptorSet, 0);
        // Decorate returns the id it decorated, so the caller gets the variable itself.
        return m.Decorate(variable, spv::Decoration::Binding, binding);
    }
    // A storage buffer of a runtime array of `element`, `stride` bytes apart.
    Id StorageBuffer(Id element, std::uint32_t stride, std::uint32_t binding) {
        // The runtime array is wrapped in a Block struct as its only member, so access chains into
        // the buffer take index 0 for the member first and the element index second. The stride
        // has to fit the element: 4 for 32-bit values, 8 for 64-bit ones.
        const Id array = m.TypeRuntimeArray(element);
        m.Decorate(array, spv::Decoration::ArrayStride, stride);
        const Id block = m.Decorate(m.TypeStruct(array), spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
        return Binding(block, SC::StorageBuffer, binding);
    }

    // Closes the block left open by the row, ends the function and assembles. The entry point is
    // declared here and not in OpenMain because the rows keep adding interface variables until
    // now.
    std::vector<std::uint32_t> Finish() {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(model, main, "main", interfaces);
        // Each stage has modes the validator demands: a fragment shader its origin, a geometry
        // shader its input and output primitives and a vertex limit. The default branch serves the
        // compute rows.
        switch (model) {
        case spv::ExecutionModel::Fragment:
            m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
            break;
        case spv::ExecutionModel::Geometry:
            m.AddExecutionMode(main, spv::ExecutionMode::InputPoints);
            m.AddExecutionMode(main, spv::ExecutionMode::OutputPoints);
            m.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 1);
            m.AddExecutionMode(main, spv::ExecutionMode::Invocations, 1);
            break;
        default:
            m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 8, 1, 1);
            break;
        }
        return m.Assemble();
    }

    spv::ExecutionModel model;
    // Must stay ahead of the ids below: members are initialized in declaration order, and each
    // type is created through this module.
    Module m{0x00010500};
    Id void_type = m.TypeVoid();
    Id bool_type = m.TypeBool();
    Id u32 = m.TypeInt(32, false);
    Id s32 = m.TypeInt(32, true);
    Id f32 = m.TypeFloat(32);
    Id u32x2 = m.TypeVector(u32, 2);
    Id u32x4 = m.TypeVector(u32, 4);
    Id s32x2 = m.TypeVector(s32, 2);
    Id f32x2 = m.TypeVector(f32, 2);
    Id f32x3 = m.TypeVector(f32, 3);
    Id f32x4 = m.TypeVector(f32, 4);
    // Set by OpenMain, so neither this id nor entry can be used in a row's before_main step.
    Id main;
    Id entry;
    Id helper; // a function defined before `main`, when a row needs one
    std::vector<Id> interfaces;
};

// --- Rows: each builds the body of one module ---

void IntegerArithmeticAndLogic(Stage& s) {
    // Instructions whose methods share one signature are called through a list of member pointers;
    // those with other operands are written out. Nothing is executed, so the operand values only
    // matter where the expected text names them.
    Module& m = s.m;
    m.AddCapability(spv::Capability::Int64);
    const Id a = s.U(7);
    const Id b = s.U(3);
    for (auto op : {&Module::OpIAdd, &Module::OpISub, &Module::OpIMul, &Module::OpUDiv,
                    &Module::OpSDiv, &Module::OpUMod, &Module::OpSMod,
                    &Module::OpShiftLeftLogical, &Module::OpShiftRightLogical,
                    &Module::OpShiftRightArithmetic, &Module::OpBitwiseAnd,
                    &Module::OpBitwiseOr, &Module::OpBitwiseXor}) {
        (m.*op)(s.u32, a, b);
    }
    const Id u64 = m.TypeInt(64, false);
    // 1 << 40 does not fit in 32 bits, so the constant needs both words of its literal. The
    // disassembly shows 1099511627776 only if the high word is written and in the right order.
    m.OpIAdd(u64, m.Constant(u64, std::uint64_t{1} << 40), m.Constant(u64, std::uint64_t{5}));
    for (auto op : {&Module::OpSNegate, &Module::OpNot, &Module::OpBitReverse,
                    &Module::OpBitCount}) {
        (m.*op)(s.u32, a);
    }
    // The operands are base, insert, offset and count. Four different constants make a swapped
    // pair visible in the text.
    m.OpBitFieldInsert(s.u32, a, b, s.U(8), s.U(4));
    m.OpBitFieldUExtract(s.u32, a, s.U(1), s.U(2));
    m.OpBitFieldSExtract(s.u32, a, s.U(1), s.U(2));
    // These return two values, the low word and the carry or high word, as a struct of two equal
    // members. The members must have the operands' type, which is why the signed multiply uses
    // signed constants.
    m.OpIAddCarry(m.TypeStruct(s.u32, s.u32), a, b);
    m.OpUMulExtended(m.TypeStruct(s.u32, s.u32), a, b);
    m.OpSMulExtended(m.TypeStruct(s.s32, s.s32), m.Constant(s.s32, -2), m.Constant(s.s32, 5));
    for (auto op : {&Module::OpIEqual, &Module::OpINotEqual, &Module::OpSLessThan,
                    &Module::OpSLessThanEqual, &Module::OpSGreaterThan,
                    &Module::OpSGreaterThanEqual, &Module::OpULessThan,
                    &Module::OpULessThanEqual, &Module::OpUGreaterThan,
                    &Module::OpUGreaterThanEqual}) {
        (m.*op)(s.bool_type, a, b);
    }
    const Id t = m.ConstantTrue(s.bool_type);
    const Id f = m.ConstantFalse(s.bool_type);
    m.OpLogicalAnd(s.bool_type, t, f);
    m.OpLogicalOr(s.bool_type, t, f);
    m.OpLogicalNotEqual(s.bool_type, t, f);
    m.OpSelect(s.u32, m.OpLogicalNot(s.bool_type, t), a, b);
}

void FloatingPointAndConversions(Stage& s) {
    Module& m = s.m;
    // The conversions below need 8-, 16- and 64-bit types, and each width has to be declared as a
    // capability.
    for (const auto capability : {spv::Capability::Int8, spv::Capability::Int16,
                                  spv::Capability::Int64, spv::Capability::Float64}) {
        m.AddCapability(capability);
    }
    const Id x = s.F(1.5f);
    const Id y = s.F(-2.0f);
    for (auto op : {&Module::OpFAdd, &Module::OpFSub, &Module::OpFMul, &Module::OpFDiv}) {
        // NoContraction goes on the result of each operation and forbids fusing it with another,
        // such as a multiply and add into one rounding.
        m.Decorate((m.*op)(s.f32, x, y), spv::Decoration::NoContraction);
    }
    m.OpFNegate(s.f32, x);
    m.OpIsNan(s.bool_type, x);
    m.OpIsInf(s.bool_type, x);
    // Ordered comparisons are false when an operand is NaN, unordered ones are true, so the two
    // sets are separate instructions and both are covered.
    for (auto op : {&Module::OpFOrdEqual, &Module::OpFUnordEqual, &Module::OpFOrdNotEqual,
                    &Module::OpFUnordNotEqual, &Module::OpFOrdLessThan,
                    &Module::OpFUnordLessThan, &Module::OpFOrdGreaterThan,
                    &Module::OpFUnordGreaterThan, &Module::OpFOrdLessThanEqual,
                    &Module::OpFUnordLessThanEqual, &Module::OpFOrdGreaterThanEqual,
                    &Module::OpFUnordGreaterThanEqual}) {
        (m.*op)(s.bool_type, x, y);
    }
    // The opcode decides how the bits are read, not the integer type: a signed conversion may
    // return the unsigned type.
    m.OpConvertFToS(s.u32, y);
    m.OpConvertFToU(s.u32, x);
    m.OpConvertSToF(s.f32, s.U(5));
    m.OpConvertUToF(s.f32, s.U(5));
    m.OpBitcast(s.u32, x);
    const Id f64 = m.TypeFloat(64);
    // Widens to 64 bits and narrows again, since the same instruction serves both directions and
    // the types alone tell them apart.
    m.OpFConvert(s.f32, m.OpFConvert(f64, x));
    const Id u8 = m.TypeInt(8, false);
    const Id u16 = m.TypeInt(16, false);
    m.OpUConvert(s.u32, m.OpUConvert(u8, s.U(0x1FF)));
    m.OpSConvert(s.u32, m.OpUConvert(u16, s.U(0x8000)));
    m.OpUConvert(m.TypeInt(64, false), s.U(1));
    // The 8-bit constant 0x80 is shown as 128 because its type is unsigned, while OpSConvert still
    // extends its top bit.
    m.OpSConvert(s.u32, m.Constant(u8, 0x80u));
    m.OpVectorTimesScalar(s.f32x4, m.ConstantComposite(s.f32x4, x, y, x, y), x);
}

// The results get names so that the expected text can refer to them and does not depend on how ids
// are numbered.
void Composites(Stage& s) {
    Module& m = s.m;
    const Id vector = m.OpCompositeConstruct(s.f32x4, s.F(1.0f), s.F(2.0f), s.F(3.0f), s.F(4.0f));
    m.Name(vector, "vector");
    // The index is a literal inside the instruction, not the id of a constant, and the expected
    // text ends in a plain 2.
    m.Name(m.OpCompositeExtract(s.f32, vector, 2u), "extracted");
    m.Name(m.OpCompositeInsert(s.f32x4, s.F(9.0f), vector, 3u), "inserted");
    // Shuffle indices count through both vectors as if joined: in (1, 2) and (3, 4), indices 1 and
    // 2 pick the values 2 and 3.
    m.Name(m.OpVectorShuffle(s.u32x2, m.ConstantComposite(s.u32x2, s.U(1), s.U(2)),
                             m.ConstantComposite(s.u32x2, s.U(3), s.U(4)), 1u, 2u),
           "shuffled");
    // Constituents may themselves be vectors as long as their components add up to the result,
    // here two pairs for four.
    m.Name(m.OpCompositeConstruct(s.f32x4, m.OpUndef(s.f32x2), m.OpUndef(s.f32x2)), "halves");
}

// Covers loads, stores and atomics on storage buffers and shared memory, then a pointer made from
// a 64-bit address. Extensions and capabilities come first because the validator rejects the
// 64-bit and float atomics without them.
void MemoryAndAtomics(Stage& s) {
    Module& m = s.m;
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Int64Atomics);
    m.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    m.AddExtension("SPV_EXT_shader_atomic_float_min_max");
    m.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    m.AddExtension("SPV_KHR_physical_storage_buffer");
    // Pointers converted from integers are only valid under this addressing model, which depends
    // on the capability and extension just added.
    m.SetMemoryModel(spv::AddressingModel::PhysicalStorageBuffer64, spv::MemoryModel::GLSL450);

    const Id u64 = m.TypeInt(64, false);
    const Id words = s.StorageBuffer(s.u32, 4, 0);
    const Id floats = s.StorageBuffer(s.f32, 4, 1);
    const Id quads = s.StorageBuffer(u64, 8, 2);
    const Id shared =
        m.Name(s.Variable(m.TypeArray(s.u32, s.U(16)), SC::Workgroup), "shared_memory");

    // As operands of the atomics these are the Device scope and relaxed memory semantics. The zero
    // is reused as an access chain index below.
    const Id device = s.U(1);
    const Id none = s.U(0);
    // Index 0 selects the struct's only member, index 3 the fourth word of the array.
    const Id word = m.OpAccessChain(m.TypePointer(SC::StorageBuffer, s.u32), words, none, s.U(3));
    m.Name(word, "word");
    const Id loaded = m.OpLoad(s.u32, word);
    m.OpStore(word, m.OpIAdd(s.u32, loaded, s.U(1)));
    // These share the operand order type, pointer, scope, semantics, value, so one loop covers
    // them.
    for (auto op : {&Module::OpAtomicIAdd, &Module::OpAtomicISub, &Module::OpAtomicSMin,
                    &Module::OpAtomicUMin, &Module::OpAtomicSMax, &Module::OpAtomicUMax,
                    &Module::OpAtomicAnd, &Module::OpAtomicOr, &Module::OpAtomicXor,
                    &Module::OpAtomicExchange}) {
        (m.*op)(s.u32, word, device, none, s.U(2));
    }
    // Increment and decrement take no value operand. The expected text ends in a newline right
    // after the semantics, so an extra operand would be noticed.
    m.OpAtomicIIncrement(s.u32, word, device, none);
    m.OpAtomicIDecrement(s.u32, word, device, none);
    // After the scope come the semantics for the equal and the unequal case, then the new value 5
    // and last the comparator 6. The differing constants catch an exchange of those two.
    m.Name(m.OpAtomicCompareExchange(s.u32, word, device, none, none, s.U(5), s.U(6)), "swapped");

    const Id quad = m.OpAccessChain(m.TypePointer(SC::StorageBuffer, u64), quads, none, none);
    m.OpAtomicUMax(u64, quad, device, none, m.Constant(u64, std::uint64_t{7}));
    const Id real = m.OpAccessChain(m.TypePointer(SC::StorageBuffer, s.f32), floats, none, none);
    m.OpAtomicFMin(s.f32, real, device, none, s.F(1.0f));
    m.OpAtomicFMax(s.f32, real, device, none, s.F(1.0f));

    const Id element = m.OpAccessChain(m.TypePointer(SC::Workgroup, s.u32), shared, s.U(2));
    // The scope here is 2, Workgroup, which fits memory shared by one workgroup.
    m.OpAtomicIAdd(s.u32, element, s.U(2), none, s.U(1));

    // A device address turned into a pointer and read with an alignment.
    const Id address = m.OpLoad(u64, quad);
    const Id pointer = m.OpConvertUToPtr(m.TypePointer(SC::PhysicalStorageBuffer, s.u32), address);
    // Accesses through a physical pointer must state their alignment, and the 4 follows the
    // Aligned mask as a literal. The text checks both.
    m.Name(m.OpLoad(s.u32, pointer, spv::MemoryAccessMask::Aligned, 4), "far");
    m.OpStore(pointer, loaded, spv::MemoryAccessMask::Aligned, 4);

    // SPIR-V wants function variables at the start of the first block, so validation also shows
    // that one added this late is placed there. The 11 is its initializer.
    const Id local = m.AddLocalVariable(m.TypePointer(SC::Function, s.u32), s.U(11));
    m.OpStore(local, m.OpLoad(s.u32, local));
}

// Runs as a fragment shader because sampling with an implicit level of detail relies on
// derivatives, which that stage provides.
void Images(Stage& s) {
    Module& m = s.m;
    // ImageGatherExtended allows the offset computed at run time, ImageQuery the size, level and
    // sample queries. The last two permit reading and writing the storage image of Unknown format.
    for (const auto capability :
         {spv::Capability::ImageGatherExtended, spv::Capability::ImageQuery,
          spv::Capability::StorageImageReadWithoutFormat,
          spv::Capability::StorageImageWriteWithoutFormat}) {
        m.AddCapability(capability);
    }
    // The sampled argument is 1 for images used with a sampler or fetched from, and 2 for storage
    // images.
    const auto image_type = [&](Id sampled_type, bool ms, std::uint32_t sampled,
                                spv::ImageFormat format) {
        return m.TypeImage(sampled_type, spv::Dim::Dim2D, 0, false, ms, sampled, format);
    };
    const Id texture_type = image_type(s.f32, false, 1, spv::ImageFormat::Unknown);
    const Id texture = m.Name(s.Binding(texture_type, SC::UniformConstant, 0), "texture");
    const Id sampler = s.Binding(m.TypeSampler(), SC::UniformConstant, 1);
    const Id storage_type = image_type(s.f32, false, 2, spv::ImageFormat::Unknown);
    const Id storage = s.Binding(storage_type, SC::UniformConstant, 2);
    const Id ms_type = image_type(s.f32, true, 1, spv::ImageFormat::Unknown);
    const Id multisampled = s.Binding(ms_type, SC::UniformConstant, 3);
    // Image atomics need a declared format that matches the texel type, so this storage image is
    // R32ui and not Unknown.
    const Id atomic_type = image_type(s.u32, false, 2, spv::ImageFormat::R32ui);
    const Id atomic = s.Binding(atomic_type, SC::UniformConstant, 4);

    const Id sampled = m.Name(
        m.OpSampledImage(m.TypeSampledImage(texture_type), m.OpLoad(texture_type, texture),
                         m.OpLoad(m.TypeSampler(), sampler)),
        "sampled");
    const Id uv = m.Name(m.OpCompositeConstruct(s.f32x2, s.F(0.5f), s.F(0.25f)), "uv");
    const Id bias = m.Name(m.OpFAdd(s.f32, s.F(0.5f), s.F(0.25f)), "bias");
    // Built from constants because ConstOffset accepts nothing else; runtime_offset below is the
    // counterpart for Offset.
    const Id offset = m.ConstantComposite(s.s32x2, m.Constant(s.s32, 1), m.Constant(s.s32, -1));
    const Id dref = s.F(0.5f);
    const Id lod = s.F(0.0f);

    // The extra operands must follow the order of the mask bits, lowest first: Bias is a lower bit
    // than ConstOffset, so its operand leads.
    m.Name(m.OpImageSampleImplicitLod(s.f32x4, sampled, uv, Mask::Bias | Mask::ConstOffset,
                                      std::array{bias, offset}),
           "biased");
    m.Name(m.OpImageSampleImplicitLod(s.f32x4, sampled, uv, Mask::MaskNone, {}), "plain");
    m.OpImageSampleExplicitLod(s.f32x4, sampled, uv, Mask::Lod, std::array{lod});
    // Grad consumes two operands, the x and y derivatives, so two mask bits go with three ids.
    m.Name(m.OpImageSampleExplicitLod(s.f32x4, sampled, uv, Mask::Grad | Mask::ConstOffset,
                                      std::array{uv, uv, offset}),
           "gradient");
    // Depth-comparing samples return a single float instead of four.
    m.OpImageSampleDrefImplicitLod(s.f32, sampled, uv, dref, Mask::MaskNone, {});
    m.OpImageSampleDrefExplicitLod(s.f32, sampled, uv, dref, Mask::Lod, std::array{lod});
    const Id runtime_offset = m.OpCompositeConstruct(s.s32x2, m.Constant(s.s32, 1),
                                                     m.OpBitcast(s.s32, s.U(2)));
    // The constant after the coordinate picks the component to gather, here 1 for green.
    m.Name(m.OpImageGather(s.f32x4, sampled, uv, s.U(1), Mask::Offset,
                           std::array{runtime_offset}),
           "gathered");
    m.OpImageDrefGather(s.f32x4, sampled, uv, dref, Mask::MaskNone, {});
    m.OpImageQueryLod(s.f32x2, sampled, uv);

    // Fetches and queries work on the bare image, so it is loaded again without the sampler.
    const Id image = m.OpLoad(texture_type, texture);
    const Id texel = m.ConstantComposite(s.s32x2, m.Constant(s.s32, 1), m.Constant(s.s32, 2));
    m.OpImageQuerySizeLod(s.u32x2, image, s.U(0));
    m.OpImageQueryLevels(s.u32, image);
    m.OpImageFetch(s.f32x4, image, texel, Mask::Lod, std::array{s.U(0)});

    const Id ms_image = m.OpLoad(ms_type, multisampled);
    // A multisampled image has no mip levels, so its size query takes no level and the fetch below
    // names a sample instead of a Lod.
    m.OpImageQuerySize(s.u32x2, ms_image);
    const Id samples = m.OpImageQuerySamples(s.u32, ms_image);
    m.Name(m.OpImageFetch(s.f32x4, ms_image, texel, Mask::Sample,
                          std::array{m.OpUMod(s.u32, s.U(5), samples)}),
           "sample");

    const Id storage_image = m.OpLoad(storage_type, storage);
    const Id read = m.OpImageRead(s.f32x4, storage_image, texel, Mask::MaskNone, {});
    m.OpImageWrite(storage_image, texel, read, Mask::MaskNone, {});

    // Takes the variable and not a loaded image, because the atomic needs a pointer to the texel.
    // The last operand is the sample, 0 for an image that is not multisampled.
    const Id pointer =
        m.OpImageTexelPointer(m.TypePointer(SC::Image, s.u32), atomic, texel, s.U(0));
    m.OpAtomicIAdd(s.u32, pointer, s.U(1), s.U(0), s.U(1));
}

// Each kind of group operation has a capability of its own on top of the basic one.
void Subgroups(Stage& s) {
    Module& m = s.m;
    for (const auto capability :
         {spv::Capability::GroupNonUniform, spv::Capability::GroupNonUniformVote,
          spv::Capability::GroupNonUniformBallot, spv::Capability::GroupNonUniformShuffle,
          spv::Capability::GroupNonUniformQuad}) {
        m.AddCapability(capability);
    }
    // 3 is the Subgroup scope, passed as a constant id to each operation.
    const Id subgroup = s.U(3);
    const Id value = m.OpIAdd(s.u32, s.U(1), s.U(2));
    const Id predicate = m.ConstantTrue(s.bool_type);
    m.Name(m.OpGroupNonUniformAny(s.bool_type, subgroup, predicate), "any");
    // The ballot is a four-word vector with one bit per invocation, and the two operations after
    // it take that vector as input.
    const Id ballot = m.OpGroupNonUniformBallot(s.u32x4, subgroup, predicate);
    m.OpGroupNonUniformBallotFindLSB(s.u32, subgroup, ballot);
    m.OpGroupNonUniformInverseBallot(s.bool_type, subgroup, ballot);
    m.OpGroupNonUniformBroadcastFirst(s.u32, subgroup, value);
    m.OpGroupNonUniformBroadcast(s.u32, subgroup, value, s.U(5));
    m.OpGroupNonUniformShuffle(s.u32, subgroup, value, s.U(5));
    m.OpGroupNonUniformShuffleXor(s.u32, subgroup, value, s.U(1));
    m.Name(m.OpGroupNonUniformQuadBroadcast(s.u32, subgroup, value, s.U(2)), "quad");
}

void BarriersClockAndPrint(Stage& s) {
    Module& m = s.m;
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::ShaderClockKHR);
    m.AddExtension("SPV_KHR_shader_clock");
    // Execution and memory scope are both Workgroup. The semantics 0x108 combine workgroup memory
    // (0x100) with acquire-release (0x8) and read 264 in the text.
    m.OpControlBarrier(s.U(2), s.U(2), s.U(0x108));
    // 0x948 is image memory (0x800), workgroup memory (0x100), uniform memory (0x40) and
    // acquire-release (0x8), or 2376 in decimal.
    m.OpMemoryBarrier(s.U(1), s.U(0x948));
    const Id clock = m.Name(m.OpReadClockKHR(m.TypeInt(64, false), s.U(3)), "clock");
    // The format's %lu matches the 64-bit clock value. The expected text also looks for the import
    // of the instruction set that the print needs.
    m.OpDebugPrintf(m.String("clock %lu"), std::array{clock});
}

// Every named extended instruction, with types it accepts; the disassembly
// shows the instruction's name, so a wrong number shows as a wrong name.
void ExtendedInstructions(Stage& s) {
    Module& m = s.m;
    m.AddCapability(spv::Capability::InterpolationFunction);
    // Computed and named values instead of constants, so the expected text can spell operands as
    // %x and %i.
    const Id x = m.Name(m.OpFAdd(s.f32, s.F(0.5f), s.F(0.25f)), "x");
    const Id i = m.Name(m.OpIAdd(s.u32, s.U(1), s.U(2)), "i");
    const Id v2 = m.OpCompositeConstruct(s.f32x2, x, x);
    const Id v3 = m.OpCompositeConstruct(s.f32x3, x, x, x);
    const Id v4 = m.OpCompositeConstruct(s.f32x4, x, x, x, x);
    for (auto op : {&Module::OpFAbs, &Module::OpInverseSqrt, &Module::OpSqrt, &Module::OpSin,
                    &Module::OpCos, &Module::OpExp2, &Module::OpLog2, &Module::OpRoundEven,
                    &Module::OpFloor, &Module::OpCeil, &Module::OpTrunc, &Module::OpFract}) {
        (m.*op)(s.f32, x);
    }
    for (auto op : {&Module::OpSAbs, &Module::OpFindILsb, &Module::OpFindSMsb,
                    &Module::OpFindUMsb}) {
        (m.*op)(s.u32, i);
    }
    // Returns the significand as a float and the exponent as an integer, hence the mixed struct.
    m.OpFrexpStruct(m.TypeStruct(s.f32, s.s32), x);
    // The 4x8 forms pack four components and the 2x16 forms two, so the source vector differs
    // while the result is always one 32-bit word.
    m.OpPackSnorm4x8(s.u32, v4);
    m.OpPackUnorm4x8(s.u32, v4);
    m.OpPackSnorm2x16(s.u32, v2);
    m.OpPackUnorm2x16(s.u32, v2);
    m.OpPackHalf2x16(s.u32, v2);
    m.OpUnpackSnorm2x16(s.f32x2, i);
    m.OpUnpackUnorm2x16(s.f32x2, i);
    m.OpUnpackHalf2x16(s.f32x2, i);
    m.OpUnpackSnorm4x8(s.f32x4, i);
    m.OpUnpackUnorm4x8(s.f32x4, i);
    for (auto op : {&Module::OpFMin, &Module::OpFMax, &Module::OpPow}) {
        (m.*op)(s.f32, x, x);
    }
    for (auto op : {&Module::OpSMin, &Module::OpSMax, &Module::OpUMin, &Module::OpUMax}) {
        (m.*op)(s.u32, i, i);
    }
    m.OpLdexp(s.f32, x, i);
    m.OpFma(s.f32, x, x, x);
    // The order is value, lower bound, upper bound, which the text checks with 0 and 1.
    m.OpFClamp(s.f32, x, s.F(0.0f), s.F(1.0f));
    m.OpSClamp(s.u32, i, i, i);
    m.OpUClamp(s.u32, i, i, i);
    for (auto op : {&Module::OpFMin3AMD, &Module::OpFMax3AMD, &Module::OpFMid3AMD}) {
        (m.*op)(s.f32, x, x, x);
    }
    for (auto op : {&Module::OpSMin3AMD, &Module::OpUMin3AMD, &Module::OpSMax3AMD,
                    &Module::OpUMax3AMD, &Module::OpSMid3AMD, &Module::OpUMid3AMD}) {
        (m.*op)(s.u32, i, i, i);
    }
    m.OpCubeFaceIndexAMD(s.f32, v3);

    const Id input = m.Name(s.Variable(s.f32x4, SC::Input), "attribute");
    m.Decorate(input, spv::Decoration::Location, 0);
    // The interpolation instructions take the input variable's pointer, not a loaded value, since
    // they evaluate the attribute again at another position.
    m.OpInterpolateAtCentroid(s.f32x4, input);
    m.OpInterpolateAtSample(s.f32x4, input, i);
    const Id explicit_input = m.Name(s.Variable(s.f32x4, SC::Input), "explicit_attribute");
    m.Decorate(explicit_input, spv::Decoration::Location, 1);
    // Reading one vertex's value requires an input with this decoration, so a second variable is
    // needed beside the interpolated one.
    m.Decorate(explicit_input, spv::Decoration::ExplicitInterpAMD);
    m.OpInterpolateAtVertexAMD(s.f32x4, explicit_input, s.U(2));
}

// `twice(x)`, defined before `main` opens.
void DefineTwice(Stage& s) {
    // Leaves the function's id in helper for the call made later in ControlFlowAndFunctions. The
    // parameter has to be declared between the function and its first label.
    Module& m = s.m;
    s.helper = m.Name(m.OpFunction(s.u32, spv::FunctionControlMask::MaskNone,
                                   m.TypeFunction(s.u32, s.u32)),
                      "twice");
    const Id x = m.OpFunctionParameter(s.u32);
    m.AddLabel();
    m.OpReturnValue(m.OpIAdd(s.u32, x, x));
    m.OpFunctionEnd();
}

// A structured loop counting to 4 with a deferred phi and a call, a selection
// that demotes and merges with a plain phi, and an unreachable branch.
void ControlFlowAndFunctions(Stage& s) {
    Module& m = s.m;
    m.AddExtension("SPV_EXT_demote_to_helper_invocation");
    m.AddCapability(spv::Capability::DemoteToHelperInvocation);
    // Reserved before use, because the loop merge and the branches name blocks that are opened
    // later.
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id continue_label = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // Created with its two parent blocks only: the value from the loop edge does not exist until
    // the continue block is written.
    const Id counter = m.Name(m.DeferredOpPhi(s.u32, s.entry, continue_label), "counter");
    const Id in_range = m.OpULessThan(s.bool_type, counter, s.U(4));
    // The merge instruction must stand directly before the branch that ends the header.
    m.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(in_range, body, merge);

    m.AddLabel(body);
    m.Name(m.OpFunctionCall(s.u32, s.helper, counter), "doubled");
    m.OpBranch(continue_label);

    m.AddLabel(continue_label);
    const Id next = m.OpIAdd(s.u32, counter, s.U(1));
    m.OpBranch(header);

    m.AddLabel(merge);
    const Id demote = m.OpLabel();
    const Id joined = m.OpLabel();
    const Id finished = m.OpIEqual(s.bool_type, counter, s.U(4));
    m.OpSelectionMerge(joined, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(finished, demote, joined);
    m.AddLabel(demote);
    m.OpDemoteToHelperInvocation();
    m.OpBranch(joined);
    m.AddLabel(joined);
    // The parents are the two blocks that branch here: demote, and merge itself when finished is
    // false. The value is 1 after the demotion and 2 otherwise.
    m.Name(m.OpPhi(s.u32, s.U(1), demote, s.U(2), merge), "joined_value");

    const Id dead = m.OpLabel();
    const Id end = m.OpLabel();
    m.OpSelectionMerge(end, spv::SelectionControlMask::MaskNone);
    // The selection header may branch straight to its merge block, so only the false-guarded block
    // needs the OpUnreachable terminator.
    m.OpBranchConditional(m.ConstantFalse(s.bool_type), dead, end);
    m.AddLabel(dead);
    m.OpUnreachable();
    // Left open on purpose: Finish ends this block with the return.
    m.AddLabel(end);

    // There is one deferred phi with two edges. Index 0 is the entry edge and starts the counter
    // at 0, index 1 is the continue edge and supplies next.
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        return std::pair{index == 0 ? s.U(0) : next, parent};
    });
}

// Emits a single vertex, within the limit of one that Finish declares for this stage.
void Geometry(Stage& s) {
    Module& m = s.m;
    m.AddCapability(spv::Capability::Geometry);
    m.OpEmitVertex();
    m.OpEndPrimitive();
}

// One test case: the stage to build for, the function that fills main, and the text its
// disassembly must contain.
struct Row {
    // Also becomes the test's name through the generator at the end, so it is limited to letters,
    // digits and underscores.
    const char* name;
    spv::ExecutionModel model;
    void (*build)(Stage&);
    // Each string has to occur somewhere in the disassembly; their order and number of occurrences
    // are not checked.
    std::vector<const char*> expected_text;
    // Runs before main is opened, for a row that defines a function of its own; null for the
    // others.
    void (*before_main)(Stage&) = nullptr;
};

// GoogleTest finds this overload by argument type and prints the row's name instead of its raw
// bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class InstructionGroupTest : public testing::TestWithParam<Row> {};

TEST_P(InstructionGroupTest, ModulePassesValidationAndReadsAsWritten) {
    const Row& row = GetParam();
    Stage stage(row.model);
    // The helper must come before OpenMain, and build after it, since the row's instructions go
    // into the block that OpenMain opened.
    if (row.before_main != nullptr) {
        row.before_main(stage);
    }
    stage.OpenMain();
    row.build(stage);
    const std::vector<std::uint32_t> words = stage.Finish();
    // Disassembled before the checks, so a validation failure can show the module's text beside
    // the validator's message.
    const std::string text = SiritTest::Disassemble(words);
    const SiritTest::ToolResult result = SiritTest::Validate(words);
    EXPECT_EQ(result.status, 0) << result.output << text;
    for (const char* expected : row.expected_text) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

using Model = spv::ExecutionModel;

// The strings follow the names spirv-dis gives to types and constants, such as %uint_7. In the
// extended instruction names the leading space keeps " Sqrt %" from matching InverseSqrt, and the
// space before the percent sign keeps " FMin %" from matching FMin3AMD. Strings that end in a
// newline also prove that no operand follows.
INSTANTIATE_TEST_SUITE_P(
    Groups, InstructionGroupTest,
    testing::Values(
        Row{"IntegerArithmeticAndLogic",
            Model::GLCompute,
            IntegerArithmeticAndLogic,
            {"OpBitFieldInsert %uint %uint_7 %uint_3 %uint_8 %uint_4",
             "OpIAdd %ulong %ulong_1099511627776 %ulong_5", "OpIAddCarry %_struct_",
             "OpSMulExtended %_struct_", "%int_n2"}},
        Row{"FloatingPointAndConversions",
            Model::GLCompute,
            FloatingPointAndConversions,
            {"OpFConvert %double %float_1_5", "OpUConvert %uchar %uint_511",
             "OpSConvert %uint %uchar_128", "OpVectorTimesScalar %v4float %"}},
        Row{"Composites",
            Model::GLCompute,
            Composites,
            {"%vector = OpCompositeConstruct %v4float %float_1 %float_2 %float_3 %float_4",
             "%extracted = OpCompositeExtract %float %vector 2",
             "%inserted = OpCompositeInsert %v4float %float_9 %vector 3",
             "%shuffled = OpVectorShuffle %v2uint %"}},
        Row{"MemoryAndAtomics",
            Model::GLCompute,
            MemoryAndAtomics,
            {"OpMemoryModel PhysicalStorageBuffer64 GLSL450",
             "%word = OpAccessChain %_ptr_StorageBuffer_uint %", "OpStore %word %",
             "%swapped = OpAtomicCompareExchange %uint %word %uint_1 %uint_0 %uint_0 %uint_5 "
             "%uint_6",
             "OpAtomicIIncrement %uint %word %uint_1 %uint_0\n", "OpAtomicFMinEXT %float %",
             "%far = OpLoad %uint %", " Aligned 4\n", "OpVariable %_ptr_Function_uint Function "
                                                       "%uint_11"}},
        Row{"Images",
            Model::Fragment,
            Images,
            {"%biased = OpImageSampleImplicitLod %v4float %sampled %uv Bias|ConstOffset %bias %",
             "%plain = OpImageSampleImplicitLod %v4float %sampled %uv None\n",
             "%gradient = OpImageSampleExplicitLod %v4float %sampled %uv Grad|ConstOffset %uv "
             "%uv %",
             "%gathered = OpImageGather %v4float %sampled %uv %uint_1 Offset %",
             "%sample = OpImageFetch %v4float %", " Sample %", "OpImageWrite %"}},
        Row{"Subgroups",
            Model::GLCompute,
            Subgroups,
            {"%any = OpGroupNonUniformAny %bool %uint_3 %true",
             "%quad = OpGroupNonUniformQuadBroadcast %uint %uint_3 %"}},
        Row{"BarriersClockAndPrint",
            Model::GLCompute,
            BarriersClockAndPrint,
            {"OpControlBarrier %uint_2 %uint_2 %uint_264", "OpMemoryBarrier %uint_1 %uint_2376",
             "%clock = OpReadClockKHR %ulong %uint_3",
             "OpExtInstImport \"NonSemantic.DebugPrintf\"", "OpString \"clock %lu\"",
             "OpExtInst %void %"}},
        Row{"ExtendedInstructions",
            Model::Fragment,
            ExtendedInstructions,
            {" FAbs %",          " InverseSqrt %",     " Sqrt %",
             " Sin %",           " Cos %",             " Exp2 %",
             " Log2 %",          " RoundEven %",       " Floor %",
             " Ceil %",          " Trunc %",           " Fract %",
             " SAbs %",          " FindILsb %",        " FindSMsb %",
             " FindUMsb %",      " FrexpStruct %",     " PackSnorm4x8 %",
             " PackUnorm4x8 %",  " PackSnorm2x16 %",   " PackUnorm2x16 %",
             " PackHalf2x16 %",  " UnpackSnorm2x16 %", " UnpackUnorm2x16 %",
             " UnpackHalf2x16 %", " UnpackSnorm4x8 %", " UnpackUnorm4x8 %",
             " FMin %",          " FMax %",            " Pow %",
             " SMin %",          " SMax %",            " UMin %",
             " UMax %",          " Ldexp %x %i",       " Fma %x %x %x",
             " FClamp %x %float_0 %float_1", " SClamp %", " UClamp %",
             " FMin3AMD %",      " FMax3AMD %",        " FMid3AMD %",
             " SMin3AMD %",      " UMin3AMD %",        " SMax3AMD %",
             " UMax3AMD %",      " SMid3AMD %",        " UMid3AMD %",
             " CubeFaceIndexAMD %", " InterpolateAtCentroid %attribute",
             " InterpolateAtSample %attribute %i",
             " InterpolateAtVertexAMD %explicit_attribute %uint_2"}},
        Row{"ControlFlowAndFunctions",
            Model::Fragment,
            ControlFlowAndFunctions,
            {"%counter = OpPhi %uint %uint_0 %", "%joined_value = OpPhi %uint %uint_1 %",
             "OpFunctionCall %uint %twice %counter", "OpLoopMerge %", "OpSelectionMerge %",
             "OpDemoteToHelperInvocation", "OpUnreachable"},
            DefineTwice},
        Row{"Geometry",
            Model::Geometry,
            Geometry,
            {"OpExecutionMode %main OutputVertices 1", "OpEmitVertex", "OpEndPrimitive"}}),
    [](const testing::TestParamInfo<Row>& info) { return std::string{info.param.name}; });

} // namespace
