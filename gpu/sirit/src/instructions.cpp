// Instructions of function bodies.

#include <array>

#include "writer.h"

namespace Sirit {

// Appends function-body instructions to code_ as the methods are called, so callers must keep to
// SPIR-V's block structure themselves. Methods that yield a value take a fresh id, write result
// type, id and operands, and return the id. Two things are settled late: local variables wait in
// locals_ until OpFunctionEnd puts them behind the first label, and deferred phis stay listed
// until PatchDeferredPhi fills their pairs. Both rely on word offsets into code_, so an insertion
// ahead of a recorded offset must shift it.
Id Module::Result(spv::Op op, Id result_type, std::span<const Id> operands) {
    const Id id = NewId();
    Writer(code_, op) << result_type << id << operands;
    return id;
}

// Ids come first and literal words last, the order that composite and shuffle instructions need.
Id Module::WithLiterals(spv::Op op, Id result_type, std::span<const Id> operands,
                        std::span<const std::uint32_t> literals) {
    const Id id = NewId();
    Writer(code_, op) << result_type << id << operands << literals;
    return id;
}

// The ids in operands must follow the mask's set bits from the lowest up, and nothing here checks
// them: Lod with ConstOffset takes the lod, then the offset, while Grad alone takes two ids, dx
// then dy.
Id Module::Image(spv::Op op, Id result_type, std::span<const Id> fixed,
                 spv::ImageOperandsMask mask, std::span<const Id> operands) {
    const Id id = NewId();
    Writer(code_, op) << result_type << id << fixed << mask << operands;
    return id;
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    // Forget the previous function's first block, so that the next AddLabel records a new
    // insertion point.
    locals_at_ = std::string::npos;
    const Id id = NewId();
    Writer(code_, spv::Op::OpFunction) << result_type << id << control << function_type;
    return id;
}

// Call once per parameter, in the order of the function type, between OpFunction and the first
// label.
Id Module::OpFunctionParameter(Id type) {
    return Result(spv::Op::OpFunctionParameter, type, {});
}

void Module::OpFunctionEnd() {
    // Function-storage variables must open the first block; they were kept
    // aside because they may be requested anywhere in the body.
    if (!locals_.empty() && locals_at_ != std::string::npos) {
        // With locals_at_ at 40 and 8 words of locals, the variables take words 40 to 47 and what
        // stood at 40 now starts at 48.
        code_.insert(code_.begin() + static_cast<std::ptrdiff_t>(locals_at_), locals_.begin(),
                     locals_.end());
        // Recorded phi offsets must move with the code, or PatchDeferredPhi would overwrite
        // unrelated words. Phis of earlier functions lie below locals_at_ and stay put.
        for (std::size_t& phi : deferred_phis_) {
            if (phi >= locals_at_) {
                phi += locals_.size();
            }
        }
        // Emptied so that the next function does not receive these variables again.
        locals_.clear();
    }
    Writer(code_, spv::Op::OpFunctionEnd);
}

Id Module::OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments) {
    const Id id = NewId();
    Writer(code_, spv::Op::OpFunctionCall) << result_type << id << function << arguments;
    return id;
}

// Only reserves an id and writes nothing, so a branch or merge can name a block before AddLabel
// places it.
Id Module::OpLabel() {
    return NewId();
}

Id Module::AddLabel(Id label) {
    Writer(code_, spv::Op::OpLabel) << label;
    // Only the first label after OpFunction counts. The offset is taken once the label is written,
    // so the variables land just behind it.
    if (locals_at_ == std::string::npos) {
        locals_at_ = code_.size();
    }
    return label;
}

Id Module::AddLabel() {
    return AddLabel(OpLabel());
}

void Module::OpBranch(Id target) {
    Writer(code_, spv::Op::OpBranch) << target;
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label) {
    Writer(code_, spv::Op::OpBranchConditional) << condition << true_label << false_label;
}

// Must come directly before the block's conditional branch or switch.
void Module::OpSelectionMerge(Id merge_label, spv::SelectionControlMask control) {
    Writer(code_, spv::Op::OpSelectionMerge) << merge_label << control;
}

// Belongs in the loop header, directly before its branch.
void Module::OpLoopMerge(Id merge_label, Id continue_label, spv::LoopControlMask control) {
    Writer(code_, spv::Op::OpLoopMerge) << merge_label << continue_label << control;
}

void Module::OpReturn() {
    Writer(code_, spv::Op::OpReturn);
}

void Module::OpReturnValue(Id value) {
    Writer(code_, spv::Op::OpReturnValue) << value;
}

void Module::OpUnreachable() {
    Writer(code_, spv::Op::OpUnreachable);
}

// Unlike a return, this does not end the block, so a terminator must still follow. The capability
// it needs is left to the caller.
void Module::OpDemoteToHelperInvocation() {
    Writer(code_, spv::Op::OpDemoteToHelperInvocation);
}

// The incoming ids alternate between value and parent label: v0, p0, v1, p1.
Id Module::OpPhi(Id result_type, std::span<const Id> incoming) {
    return Result(spv::Op::OpPhi, result_type, incoming);
}

// Writes a phi whose parents are known but whose values are not, as with a loop's back edge. Its
// size is fixed here, so patching overwrites words and never moves code.
Id Module::DeferredOpPhi(Id result_type, std::span<const Id> parents) {
    // Taken before the Writer runs, so that it points at the phi's first word.
    deferred_phis_.push_back(code_.size());
    const Id id = NewId();
    Writer writer(code_, spv::Op::OpPhi);
    writer << result_type << id;
    for (const Id parent : parents) {
        // The empty id holds the value's place until it is patched.
        writer << Id{} << parent;
    }
    return id;
}

// Visits the recorded phis in creation order and replaces each pair with what patch returns for
// its index and stored parent; the index restarts at 0 for each phi. The callback must not create
// another deferred phi, as that would grow the list being walked.
void Module::PatchDeferredPhi(const PhiPatch& patch) {
    // Word layout of a phi: opcode, result type, result id, then pairs.
    constexpr std::size_t kFirstPair = 3;
    for (const std::size_t phi : deferred_phis_) {
        // The upper 16 bits of an instruction's first word hold its word count: 7 words give (7 -
        // 3) / 2 = 2 pairs.
        const std::size_t pairs = ((code_[phi] >> 16) - kFirstPair) / 2;
        for (std::size_t index = 0; index < pairs; ++index) {
            const std::size_t at = phi + kFirstPair + 2 * index;
            const auto [value, parent] = patch(index, Id{code_[at + 1]});
            code_[at] = value.value;
            code_[at + 1] = parent.value;
        }
    }
    deferred_phis_.clear();
}

Id Module::OpLoad(Id result_type, Id pointer) {
    return Result(spv::Op::OpLoad, result_type, std::array{pointer});
}

// The literals are the extra words that access bits call for, such as the byte alignment for
// Aligned.
Id Module::OpLoad(Id result_type, Id pointer, spv::MemoryAccessMask access,
                  std::span<const std::uint32_t> literals) {
    const Id id = NewId();
    Writer(code_, spv::Op::OpLoad) << result_type << id << pointer << access << literals;
    return id;
}

void Module::OpStore(Id pointer, Id object) {
    Writer(code_, spv::Op::OpStore) << pointer << object;
}

void Module::OpStore(Id pointer, Id object, spv::MemoryAccessMask access,
                     std::span<const std::uint32_t> literals) {
    Writer(code_, spv::Op::OpStore) << pointer << object << access << literals;
}

// The indices are ids, and an index into a struct must be the id of an integer constant.
Id Module::OpAccessChain(Id result_type, Id base, std::span<const Id> indices) {
    const Id id = NewId();
    Writer(code_, spv::Op::OpAccessChain) << result_type << id << base << indices;
    return id;
}

Id Module::OpUndef(Id result_type) {
    return Result(spv::Op::OpUndef, result_type, {});
}

Id Module::OpCompositeConstruct(Id result_type, std::span<const Id> constituents) {
    return Result(spv::Op::OpCompositeConstruct, result_type, constituents);
}

// The indices are literal numbers here, unlike those of OpAccessChain, and the composite is a
// value rather than a pointer.
Id Module::OpCompositeExtract(Id result_type, Id composite,
                              std::span<const std::uint32_t> indices) {
    return WithLiterals(spv::Op::OpCompositeExtract, result_type, std::array{composite}, indices);
}

// The object comes before the composite. The result is a changed copy; the composite's own id
// keeps its old value.
Id Module::OpCompositeInsert(Id result_type, Id object, Id composite,
                             std::span<const std::uint32_t> indices) {
    return WithLiterals(spv::Op::OpCompositeInsert, result_type, std::array{object, composite},
                        indices);
}

// Components count through both vectors as one row: with two four-component vectors, 0 and 5 pick
// the first of vector_1 and the second of vector_2.
Id Module::OpVectorShuffle(Id result_type, Id vector_1, Id vector_2,
                           std::span<const std::uint32_t> components) {
    return WithLiterals(spv::Op::OpVectorShuffle, result_type, std::array{vector_1, vector_2},
                        components);
}

// A list entry's name forms both the method name and the opcode, so it must match the spv
// enumerator without its Op prefix.
#define SIRIT_DEFINE_1(name)                                                                       \
    Id Module::Op##name(Id result_type, Id a) {                                                    \
        return Result(spv::Op::Op##name, result_type, std::array{a});                              \
    }
#define SIRIT_DEFINE_2(name)                                                                       \
    Id Module::Op##name(Id result_type, Id a, Id b) {                                              \
        return Result(spv::Op::Op##name, result_type, std::array{a, b});                           \
    }
#define SIRIT_DEFINE_3(name)                                                                       \
    Id Module::Op##name(Id result_type, Id a, Id b, Id c) {                                        \
        return Result(spv::Op::Op##name, result_type, std::array{a, b, c});                        \
    }
#define SIRIT_DEFINE_4(name)                                                                       \
    Id Module::Op##name(Id result_type, Id a, Id b, Id c, Id d) {                                  \
        return Result(spv::Op::Op##name, result_type, std::array{a, b, c, d});                     \
    }
// Atomics reuse the macros by operand count: pointer, scope and semantics make three ids, and a
// value makes the fourth.
SIRIT_OPS_1(SIRIT_DEFINE_1)
SIRIT_OPS_2(SIRIT_DEFINE_2)
SIRIT_OPS_3(SIRIT_DEFINE_3)
SIRIT_OPS_4(SIRIT_DEFINE_4)
SIRIT_ATOMICS_1(SIRIT_DEFINE_4)
SIRIT_ATOMICS_0(SIRIT_DEFINE_3)

Id Module::OpAtomicFMin(Id result_type, Id pointer, Id scope, Id semantics, Id value) {
    // The opcode has an EXT suffix that the method name lacks, which the macros cannot express.
    return Result(spv::Op::OpAtomicFMinEXT, result_type,
                  std::array{pointer, scope, semantics, value});
}

Id Module::OpAtomicFMax(Id result_type, Id pointer, Id scope, Id semantics, Id value) {
    return Result(spv::Op::OpAtomicFMaxEXT, result_type,
                  std::array{pointer, scope, semantics, value});
}

// The new value comes before the comparator. The result is the value found in memory, so comparing
// it with the comparator tells whether the exchange took place.
Id Module::OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal, Id unequal,
                                   Id value, Id comparator) {
    return Result(spv::Op::OpAtomicCompareExchange, result_type,
                  std::array{pointer, scope, equal, unequal, value, comparator});
}

Id Module::OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return Image(spv::Op::OpImageSampleImplicitLod, result_type,
                 std::array{sampled_image, coordinate}, mask, operands);
}

// The mask must contain Lod or Grad, since no level is derived implicitly.
Id Module::OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return Image(spv::Op::OpImageSampleExplicitLod, result_type,
                 std::array{sampled_image, coordinate}, mask, operands);
}

Id Module::OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        spv::ImageOperandsMask mask,
                                        std::span<const Id> operands) {
    return Image(spv::Op::OpImageSampleDrefImplicitLod, result_type,
                 std::array{sampled_image, coordinate, dref}, mask, operands);
}

Id Module::OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        spv::ImageOperandsMask mask,
                                        std::span<const Id> operands) {
    return Image(spv::Op::OpImageSampleDrefExplicitLod, result_type,
                 std::array{sampled_image, coordinate, dref}, mask, operands);
}

Id Module::OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                         spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return Image(spv::Op::OpImageGather, result_type,
                 std::array{sampled_image, coordinate, component}, mask, operands);
}

Id Module::OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                             spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return Image(spv::Op::OpImageDrefGather, result_type,
                 std::array{sampled_image, coordinate, dref}, mask, operands);
}

// Takes an image, not a sampled image, and integer texel coordinates.
Id Module::OpImageFetch(Id result_type, Id image, Id coordinate, spv::ImageOperandsMask mask,
                        std::span<const Id> operands) {
    return Image(spv::Op::OpImageFetch, result_type, std::array{image, coordinate}, mask,
                 operands);
}

Id Module::OpImageRead(Id result_type, Id image, Id coordinate, spv::ImageOperandsMask mask,
                       std::span<const Id> operands) {
    return Image(spv::Op::OpImageRead, result_type, std::array{image, coordinate}, mask,
                 operands);
}

// Has no result type or id, so it cannot go through Image.
void Module::OpImageWrite(Id image, Id coordinate, Id texel, spv::ImageOperandsMask mask,
                          std::span<const Id> operands) {
    Writer(code_, spv::Op::OpImageWrite) << image << coordinate << texel << mask << operands;
}

// Scopes and semantics are ids of integer constants, not literal words.
void Module::OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics) {
    Writer(code_, spv::Op::OpControlBarrier) << execution_scope << memory_scope << semantics;
}

void Module::OpMemoryBarrier(Id memory_scope, Id semantics) {
    Writer(code_, spv::Op::OpMemoryBarrier) << memory_scope << semantics;
}

// Outputs are undefined afterwards, so store them again before the next vertex.
void Module::OpEmitVertex() {
    Writer(code_, spv::Op::OpEmitVertex);
}

void Module::OpEndPrimitive() {
    Writer(code_, spv::Op::OpEndPrimitive);
}

} // namespace Sirit
