// Finds where every descriptor a shader uses comes from: the producers of its
// words, with the few arithmetic patterns games apply to descriptors turned
// into fix-ups the draw-time reader repeats; marks the constant-buffer loads
// that fetch descriptor words.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Walks the program for instructions that use a buffer, an image or the global data share and
// lists each with the values its descriptor words come from. For buffers and images the words are
// collected from the instruction that builds the descriptor, then matched against a few known
// patterns. A match records a fix-up and puts the word from before the arithmetic in place of the
// result. Only then are the producers checked and the constant-buffer loads among them marked,
// since the arithmetic itself would fail that check.
constexpr bool OpcodeIn(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) &&
           static_cast<u32>(op) <= static_cast<u32>(last);
}

// The ranges rest on the order in which the opcodes are declared: one inserted between the ends of
// a range becomes a buffer opcode here.
constexpr bool IsBufferOpcode(Opcode op) {
    return op == Opcode::ReadConstBuffer ||
           OpcodeIn(op, Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32) ||
           OpcodeIn(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

constexpr bool IsImageAtomicOpcode(Opcode op) {
    return OpcodeIn(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

constexpr bool IsImageOpcode(Opcode op) {
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return IsImageAtomicOpcode(op);
    }
}

// Global data share accesses are shared-memory opcodes told apart by a flag.
constexpr bool MayBeDataRingOpcode(Opcode op) {
    // True for shared-memory opcodes whatever their flag, since only the opcode is known here;
    // IsDataRingInstruction settles it for an instruction.
    return op == Opcode::DataAppend || op == Opcode::DataConsume ||
           OpcodeIn(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
}

// Every opcode the discovery may list: a block or an instruction holding none
// uses no descriptor.
constexpr auto Discoverable = IR::OpcodeCensus::Where([](Opcode op) {
    return IsBufferOpcode(op) || IsImageOpcode(op) || MayBeDataRingOpcode(op);
});

// Null for an immediate as well as for another opcode, so a pattern can be matched step by step
// with one null test each.
IR::Inst* InstOf(const IR::Value& value, Opcode opcode) {
    IR::Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == opcode ? inst : nullptr;
}

bool IsImm(const IR::Value& value, u32 imm) {
    return value.IsImmediate() && value.U32() == imm;
}

// A V# addressing data inside the shader's own code: (pc + k, anything).
bool CheckInlineCbuf(SharpReference& ref) {
    const IR::Inst* const add = InstOf(ref.dwords[0], Opcode::IAdd32);
    // Exactly one side must be an immediate: with two there is no program counter to find, and
    // with none the offset is unknown.
    if (add == nullptr || add->Arg(0).IsImmediate() == add->Arg(1).IsImmediate()) {
        return false;
    }
    const bool pc_first = !add->Arg(0).IsImmediate();
    const IR::Inst* const pc = InstOf(add->Arg(pc_first ? 0 : 1), Opcode::GetPcLo);
    if (pc == nullptr) {
        return false;
    }
    // Both parts are known now, so the sum becomes an immediate: a counter of 0x40 plus 0x100
    // gives 0x140. The fix-up has the program's base added when the descriptor is read.
    ref.dwords[0] = IR::Value{pc->Arg(0).U32() + add->Arg(pc_first ? 1 : 0).U32()};
    ref.dwords[1] = IR::Value{0u};
    ref.post_op = SharpFetchPostOp::OffsetByProgramBase;
    return true;
}

// dw1 | imm: the stride or swizzle bits forced on.
bool CheckStridePatch(SharpReference& ref, const IR::Value& dword1) {
    // Only an immediate in the second place is recognised. The mask goes into the fix-up and the
    // word from before the OR takes its place, so that word's producer can be traced.
    const IR::Inst* const bit_or = InstOf(dword1, Opcode::BitwiseOr32);
    if (bit_or == nullptr || !bit_or->Arg(1).IsImmediate()) {
        return false;
    }
    ref.post_op = SharpFetchPostOp::BitwiseOrDw1WithImm;
    ref.post_op_data.dw1_mask = bit_or->Arg(1).U32();
    ref.dwords[1] = bit_or->Arg(0);
    return true;
}

// The T# type forced to a 2D array and its depth replaced: a cube read as an
// array of faces.
bool CheckCubeTo2DArray(SharpReference& ref) {
    // Looks for dw3 = 0xD0000000 | (a & 0x0FFFFFFF) and dw4 = depth | (b & 0xFFFFE000), and keeps
    // a and b. With a = 0xB1234567 the shader computes 0xD1234567: the top four bits are replaced
    // and the rest kept. The reference is changed only after both words have matched.
    const IR::Inst* const dw3 = InstOf(ref.dwords[3], Opcode::BitwiseOr32);
    const IR::Inst* const dw4 = InstOf(ref.dwords[4], Opcode::BitwiseOr32);
    if (dw3 == nullptr || dw4 == nullptr || !IsImm(dw3->Arg(0), 0xD0000000)) {
        return false;
    }
    const IR::Inst* const type_and = InstOf(dw3->Arg(1), Opcode::BitwiseAnd32);
    if (type_and == nullptr || !IsImm(type_and->Arg(1), 0x0FFFFFFF)) {
        return false;
    }
    if (dw4->Arg(0).IsImmediate()) {
        return false;
    }
    const IR::Inst* const depth_and = InstOf(dw4->Arg(1), Opcode::BitwiseAnd32);
    if (depth_and == nullptr || !IsImm(depth_and->Arg(1), 0xFFFFE000)) {
        return false;
    }
    ref.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
    ref.dwords[3] = type_and->Arg(0);
    ref.dwords[4] = depth_and->Arg(0);
    return true;
}

// select(((dw3 >> 12) & 0xFF) == 0, s & 0xFFFFF1FF, f): anisotropy off when
// the image has a single mip level.
bool CheckDisableAnisoLod0(SharpReference& ref) {
    // The field tested is bits 12 to 19 of the image word. A word of 0x00034000 gives 0x34, so the
    // select takes f; a word of 0x00000FFF gives 0, so it takes the value with bits 9 to 11
    // cleared.
    const IR::Inst* const select = InstOf(ref.dwords[0], Opcode::SelectU32);
    if (select == nullptr) {
        return false;
    }
    const IR::Inst* const equal = InstOf(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImm(equal->Arg(1), 0)) {
        return false;
    }
    // A phi here would otherwise pass for a plain mismatch and the pattern would be lost without
    // notice.
    ASSERT(!equal->Arg(0).IsPhi());
    const IR::Inst* const extract = InstOf(equal->Arg(0), Opcode::BitFieldUExtract);
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return false;
    }
    const IR::Inst* const aniso_and = InstOf(select->Arg(1), Opcode::BitwiseAnd32);
    if (aniso_and == nullptr || !IsImm(aniso_and->Arg(1), 0xFFFFF1FF) ||
        select->Arg(2).IsImmediate()) {
        return false;
    }
    ASSERT(!select->Arg(2).IsPhi());
    ref.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    // The decision depends on the image word, which is not part of the sampler, so its producer is
    // kept with the fix-up for the test to be repeated.
    ref.post_op_data.lod_prod = extract->Arg(0);
    ref.dwords[0] = select->Arg(2);
    return true;
}

// Clearing the low nine bits of the first word is recorded as forcing repeat on all three axes.
// The mask must be the first argument, unlike in CheckClearAnisoRatioAndThreshold.
bool CheckForceClampToWrap(SharpReference& ref) {
    const IR::Inst* const bit_and = InstOf(ref.dwords[0], Opcode::BitwiseAnd32);
    if (bit_and == nullptr || !IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
        return false;
    }
    ref.post_op = SharpFetchPostOp::ForceRepeatXyzClamp;
    ref.dwords[0] = bit_and->Arg(1);
    return true;
}

// The same mask followed by an OR with 18, which is 2 | (2 << 3): the value 2 in each of the two
// lowest three-bit fields and 0 in the third.
bool CheckForceClampToLastTexel(SharpReference& ref) {
    const IR::Inst* const bit_or = InstOf(ref.dwords[0], Opcode::BitwiseOr32);
    if (bit_or == nullptr || !IsImm(bit_or->Arg(0), 18)) {
        return false;
    }
    const IR::Inst* const bit_and = InstOf(bit_or->Arg(1), Opcode::BitwiseAnd32);
    if (bit_and == nullptr || !IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
        return false;
    }
    ref.post_op = SharpFetchPostOp::ForceLastTexelXyClamp;
    ref.dwords[0] = bit_and->Arg(1);
    return true;
}

// The mask 0xFFF8F1FF clears bits 9 to 11 and 16 to 18; the fix-up repeats this on the word from
// before the AND.
bool CheckClearAnisoRatioAndThreshold(SharpReference& ref) {
    const IR::Inst* const bit_and = InstOf(ref.dwords[0], Opcode::BitwiseAnd32);
    if (bit_and == nullptr || !IsImm(bit_and->Arg(1), 0xFFF8F1FF)) {
        return false;
    }
    ref.post_op = SharpFetchPostOp::ClearAnisoRatioAndThreshold;
    ref.dwords[0] = bit_and->Arg(0);
    return true;
}

// Every traced word must come from user data or constant memory; the
// constant-buffer loads among them are marked for flattening.
void MarkReadConstBufferSharpSources(const SharpReference& ref) {
    // Must run after the pattern checks, which replace computed words by their sources; an AND or
    // OR still in place would reach the assert. Immediates need no source and are skipped.
    for (u32 i = 0; i < ref.num_dwords; ++i) {
        IR::Inst* const producer = ref.dwords[i].TryInst();
        if (producer == nullptr) {
            continue;
        }
        switch (producer->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::GetUserData:
            break;
        case Opcode::ReadConstBuffer: {
            // The flags are read, changed and written back whole, so the load's other buffer
            // settings survive.
            auto flags = producer->Flags<IR::BufferInstInfo>();
            flags.sharp_source = 1;
            producer->SetFlags(flags);
            break;
        }
        default:
            ASSERT_MSG(false, "Descriptor word {} produced by {}", i, producer->GetOpcode());
        }
    }
}

// Appends behind the words already there, so calling it for the low and then the high half numbers
// them in one run. Arguments beyond the capacity are dropped.
void AppendComposite(SharpReference& ref, const IR::Inst& composite) {
    for (size_t i = 0; i < composite.NumArgs() && ref.num_dwords < ref.dwords.size(); ++i) {
        ref.dwords[ref.num_dwords++] = composite.Arg(i);
    }
}

void DiscoverBufferSharp(IR::Inst& inst, ResourceDiscoveryList& list) {
    const IR::Inst* const handle = inst.Arg(0).TryInst();
    ASSERT_MSG(handle != nullptr, "Buffer descriptor is not built by an instruction");
    ResourceDiscovery& entry = list.emplace_back();
    entry.user = &inst;
    SharpReference& ref = entry.sharps[0];
    ref.num_dwords = static_cast<u32>(std::min<size_t>(handle->NumArgs(), ref.dwords.size()));
    for (u32 i = 0; i < ref.num_dwords; ++i) {
        const IR::Value dword = handle->Arg(i);
        const IR::Inst* const first_lane = InstOf(dword, Opcode::ReadFirstLane);
        // The instruction beneath a ReadFirstLane is the real producer; left in place, the wrapper
        // would fail the check of the sources.
        ref.dwords[i] = first_lane != nullptr ? first_lane->Arg(0) : dword;
    }
    // A reference holds one fix-up, so the stride patch is tried only if the inline form did not
    // match, and only if there is a second word to patch.
    if (!CheckInlineCbuf(ref) && ref.num_dwords > 1) {
        CheckStridePatch(ref, handle->Arg(1));
    }
    MarkReadConstBufferSharpSources(ref);
}

void DiscoverImageSharp(IR::Inst& inst, ResourceDiscoveryList& list) {
    const IR::Inst* const handle = InstOf(inst.Arg(0), Opcode::ImageHandle);
    ASSERT_MSG(handle != nullptr, "Image descriptor is not built by ImageHandle");
    ResourceDiscovery& entry = list.emplace_back();
    entry.user = &inst;
    SharpReference& image = entry.sharps[0];
    const IR::Inst* const low = handle->Arg(0).TryInst();
    ASSERT(low != nullptr);
    AppendComposite(image, *low);
    // The high half may be missing; the cube pattern spans words 3 and 4, so it is tried only once
    // both halves are in.
    if (const IR::Inst* const high = handle->Arg(1).TryInst()) {
        AppendComposite(image, *high);
        CheckCubeTo2DArray(image);
    }
    MarkReadConstBufferSharpSources(image);
    // Other image operations carry no sampler, and their second reference stays as it was created.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& sampler = entry.sharps[1];
    const IR::Inst* const composite = inst.Arg(1).TryInst();
    ASSERT_MSG(composite != nullptr, "Sampler descriptor is not built by an instruction");
    AppendComposite(sampler, *composite);
    // Evaluated for its effects: the first check that matches sets the fix-up, and the short
    // circuit keeps the later ones from overwriting it.
    CheckDisableAnisoLod0(sampler) || CheckForceClampToWrap(sampler) ||
        CheckForceClampToLastTexel(sampler) || CheckClearAnisoRatioAndThreshold(sampler);
    MarkReadConstBufferSharpSources(sampler);
}

} // namespace

bool IsBufferInstruction(const IR::Inst& inst) {
    return IsBufferOpcode(inst.GetOpcode());
}

bool IsImageAtomicInstruction(const IR::Inst& inst) {
    return IsImageAtomicOpcode(inst.GetOpcode());
}

bool IsImageInstruction(const IR::Inst& inst) {
    return IsImageOpcode(inst.GetOpcode());
}

bool IsDataRingInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // These two count whatever their flags hold; for the shared-memory opcodes the lowest flag bit
    // decides.
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    return MayBeDataRingOpcode(op) && (inst.Flags<u32>() & 1) != 0;
}

// Entries follow the order of the blocks and of the instructions in them, one for each instruction
// that uses a descriptor or the data share.
ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile&) {
    ResourceDiscoveryList list;
    for (IR::Block* const block : program.blocks) {
        if (!block->census.HoldsAnyOf(Discoverable)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            IR::PrefetchAhead(inst);
            if (!Discoverable.Holds(inst.GetOpcode())) {
                continue;
            }
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(inst, list);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(inst, list);
            } else if (IsDataRingInstruction(inst)) {
                // There is no descriptor to trace for the data share, so the entry names only its
                // user.
                list.emplace_back().user = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization
