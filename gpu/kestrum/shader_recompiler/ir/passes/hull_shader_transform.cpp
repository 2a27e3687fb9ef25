// The guest's tessellation stages hand data over through LDS at byte
// addresses computed from its tessellation constants; the host has control
// point attributes, patch values and tessellation levels. These passes read
// the constants once, tag every LDS access with the region it addresses and
// turn the accesses into attribute and patch operations.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/breadth_first_search.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Turns the LDS traffic of the tessellation stages into host operations. TessellationPreprocess
// has to run first: it finds the V# of the tessellation constants, fills the runtime info from
// them, replaces the region bases by 0 and leaves a tag in the flags of the LDS accesses they
// feed. HullShaderTransform and DomainShaderTransform then map the tag to a region and split the
// address by the control point stride. A location is either a user-data register that starts the
// V# itself, with ptr_base Max, or a dword offset from the pointer in ptr_base.
struct TessSharpLocation {
    IR::ScalarReg ptr_base;
    u32 dword_off;

    bool operator==(const TessSharpLocation&) const = default;
};

// An access that no region constant feeds counts as InputCP. The tag in the flags is a sum of
// increments and goes through GetAttributeRegionKind; it is not cast to this enum.
enum class AttributeRegion : u32 {
    InputCP = 0,
    OutputCP = 1,
    PatchConst = 2,
};

// Inserts ahead of inst, so new values are defined before the users that take them over from it.
IR::IREmitter Before(IR::Inst& inst) {
    IR::Block& block = *inst.GetParent();
    return IR::IREmitter{block, block.Instructions().iterator_to(inst)};
}

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

// Null for an immediate as well as for another opcode, so pattern checks need not look at the kind
// of value first.
const IR::Inst* InstOf(const IR::Value& value, Opcode op) {
    const IR::Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// Where the V# of a constant-buffer read comes from: user data directly, or
// a load through a user-data pointer.
std::optional<TessSharpLocation> FindTessConstantSharp(const IR::Inst* read) {
    // Word 0 stands for the whole V#; the other three words are not compared.
    const IR::Inst* const sharp = InstOf(read->Arg(0), Opcode::CompositeConstructU32x4);
    if (sharp == nullptr) {
        return std::nullopt;
    }
    const IR::Inst* const word0 = sharp->Arg(0).TryInst();
    if (word0 == nullptr) {
        return std::nullopt;
    }
    // ScalarReg::Max as the base says that there is no pointer and that the offset is the
    // user-data register.
    if (word0->GetOpcode() == Opcode::GetUserData && word0->Arg(0).IsImmediate()) {
        return TessSharpLocation{IR::ScalarReg::Max,
                                 static_cast<u32>(word0->Arg(0).ScalarReg())};
    }
    if (word0->GetOpcode() != Opcode::ReadConst || !word0->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    const IR::Inst* const pointer = InstOf(word0->Arg(0), Opcode::CompositeConstructU32x2);
    if (pointer == nullptr) {
        return std::nullopt;
    }
    // The low word identifies the pointer. A V# loaded at dword 8 through the pointer in register
    // 2 gives {2, 8}.
    const IR::Inst* const base = InstOf(pointer->Arg(0), Opcode::GetUserData);
    if (base == nullptr || !base->Arg(0).IsImmediate()) {
        return std::nullopt;
    }
    return TessSharpLocation{base->Arg(0).ScalarReg(), word0->Arg(1).U32()};
}

// Follows the uses of a constant read to the LDS addresses it feeds and
// adds the region increment to their tags.
class TessConstantUseWalker {
public:
    // One call is one walk with its own sequence number, which lets the phi bookkeeping tell a
    // repeat within a walk from a visit by another constant. It starts from the read's uses, so it
    // has to run before the read is replaced.
    void WalkUsersOfTessConstant(IR::Inst& read, u32 inc) {
        const std::vector<IR::Use> uses(read.Uses().begin(), read.Uses().end());
        for (const IR::Use& use : uses) {
            WalkUsersOfTessConstantHelper(use, inc, false);
        }
        ++seq_num;
    }

private:
    // seq_num is the last walk that reached the phi, unique_edge the operand by which the first
    // one came in.
    struct PhiInfo {
        u32 seq_num;
        u32 unique_edge;
    };

    // Goes depth first over the uses. propagate_error is passed by value, so a conflict at one phi
    // marks just the paths behind it.
    void WalkUsersOfTessConstantHelper(const IR::Use& use, u32 inc, bool propagate_error) {
        IR::Inst* const inst = use.user;
        const Opcode op = inst->GetOpcode();
        // Operand 0 is the address; a constant that ends up as the stored value does not tag the
        // access.
        if (IsLdsAccess(op) && use.operand == 0) {
            // Increments add up when several constants feed one address: HsNumPatch and
            // HsOutputBase together give 1 + 1 = 2, the same tag as PatchConstBase alone.
            inst->SetFlags(inst->Flags<u32>() + inc);
            ASSERT_MSG(!propagate_error, "LDS instruction {} accesses ambiguous attribute type",
                       fmt::ptr(inst));
            return;
        }
        if (op == Opcode::Phi) {
            const auto it = phi_infos.find(inst);
            if (it == phi_infos.end()) {
                phi_infos.emplace(inst, PhiInfo{seq_num, use.operand});
            } else if (it->second.seq_num < seq_num) {
                it->second.seq_num = seq_num;
                // Another constant reaches a known phi. Through the same operand both feed one
                // address and their increments add up. Through a different operand the phi chooses
                // between addresses built from different constants, and one tag cannot describe
                // both.
                propagate_error |= it->second.unique_edge != use.operand;
            } else {
                // Reached again in the same walk, by a loop or a second path. Going on would add
                // the increment again and, in a loop, would not end.
                ASSERT(it->second.seq_num == seq_num);
                return;
            }
        }
        const std::vector<IR::Use> uses(inst->Uses().begin(), inst->Uses().end());
        for (const IR::Use& next : uses) {
            WalkUsersOfTessConstantHelper(next, inc, propagate_error);
        }
    }

    // Kept across walks, which is what makes conflicts between two constants visible.
    std::unordered_map<const IR::Inst*, PhiInfo> phi_infos;
    u32 seq_num = 1;
};

AttributeRegion GetAttributeRegionKind(const IR::Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    const u32 tag = inst.Flags<u32>();
    if (tag == 0) {
        return AttributeRegion::InputCP;
    }
    // In a pass-through hull shader tag 1 means patch constants, and no other nonzero tag is
    // expected. The stage is tested too, so a domain shader takes tag 1 as OutputCP below.
    if (info.sw_stage == SwStage::TessellationControl && runtime_info.sw.tcs.IsPassthrough()) {
        ASSERT(tag == 1);
        return AttributeRegion::PatchConst;
    }
    ASSERT(tag <= 2);
    return tag == 1 ? AttributeRegion::OutputCP : AttributeRegion::PatchConst;
}

// Multiples of the stride vanish under the modulo.
bool IsDivisibleByStride(const IR::Value& value, u32 stride) {
    // An immediate counts only if it equals the stride. Other multiples, such as 64 for a stride
    // of 32, stay in the sum, where the modulo still handles them.
    if (value.IsImmediate()) {
        return value.Type() == IR::Type::U32 && value.U32() == stride;
    }
    const IR::Inst* const inst = value.TryInst();
    switch (inst->GetOpcode()) {
    // One factor that is a multiple is enough for the product.
    case Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    // An extract of the low 24 bits is looked through: a value that fits comes out unchanged, so a
    // multiple stays a multiple.
    case Opcode::BitFieldSExtract:
    case Opcode::BitFieldUExtract:
        return inst->Arg(1).IsImmediate() && inst->Arg(1).U32() == 0 &&
               inst->Arg(2).IsImmediate() && inst->Arg(2).U32() == 24 &&
               IsDivisibleByStride(inst->Arg(0), stride);
    default:
        return false;
    }
}

// Splits a sum into its terms, collects in addends those that have to stay and returns whether at
// least one was dropped.
bool TryOptimizeAddendInModulo(const IR::Value& value, u32 stride,
                               std::vector<IR::U32>& addends) {
    if (const IR::Inst* const add = InstOf(value, Opcode::IAdd32)) {
        // Both sides are visited before the results are combined; a short-circuited call would
        // lose the addends of the second side.
        const bool first = TryOptimizeAddendInModulo(add->Arg(0), stride, addends);
        const bool second = TryOptimizeAddendInModulo(add->Arg(1), stride, addends);
        return first || second;
    }
    if (IsDivisibleByStride(value, stride)) {
        return true;
    }
    addends.emplace_back(value);
    return false;
}

// The result equals the address modulo the stride and is meant for use under IMod alone. With
// stride 32, i * 32 + 20 is rebuilt as 0 + 20. If no term can go, the original is returned and no
// instruction is added.
IR::U32 TryOptimizeAddressModulo(const IR::U32& addr, u32 stride, IR::IREmitter& ir) {
    std::vector<IR::U32> addends;
    if (!TryOptimizeAddendInModulo(addr, stride, addends)) {
        return addr;
    }
    IR::U32 rebuilt = ir.Imm32(0u);
    for (const IR::U32& addend : addends) {
        rebuilt = IR::U32{ir.IAdd(rebuilt, addend)};
    }
    return rebuilt;
}

// Byte offset within a control point record: attribute and component.
std::pair<IR::U32, IR::U32> AttributeAndComponent(IR::IREmitter& ir, const IR::U32& offset) {
    // An attribute is 16 bytes with four dword components: offset 36 is attribute 36 >> 4 = 2 and
    // component (36 & 15) >> 2 = 1.
    const IR::U32 attr{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const IR::U32 comp{
        ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    return {attr, comp};
}

IR::U32 AdvanceDwords(IR::IREmitter& ir, const IR::U32& addr, u32 off_dw) {
    return off_dw == 0 ? addr : IR::U32{ir.IAdd(addr, ir.Imm32(4 * off_dw))};
}

// Maps an LDS byte address to control point, attribute and component. With stride 32, address 84
// is control point 84 / 32 = 2 and offset 84 % 32 = 20, thus attribute 1, component 1. The address
// has to be relative to its region, which is why the preprocess replaces the region bases by 0.
IR::F32 ReadTessControlPointAttribute(IR::U32 addr, u32 stride, IR::IREmitter& ir, u32 off_dw,
                                      bool is_output_read_in_tcs) {
    addr = AdvanceDwords(ir, addr, off_dw);
    // The division needs the full address: the terms dropped for the modulo are the ones that
    // select the control point.
    const IR::U32 control_point_index = ir.IDiv(addr, ir.Imm32(stride));
    const IR::U32 opt_addr = TryOptimizeAddressModulo(addr, stride, ir);
    const IR::U32 offset = ir.IMod(opt_addr, ir.Imm32(stride));
    const auto [attr_index, comp_index] = AttributeAndComponent(ir, offset);
    return is_output_read_in_tcs
               ? ir.ReadTcsGenericOuputAttribute(control_point_index, attr_index, comp_index)
               : ir.GetTessGenericAttribute(control_point_index, attr_index, comp_index);
}

// A patch value is chosen while the shader is translated, so its address has to have folded to an
// immediate. Byte 24 with off_dw 1 is component 6 + 1 = 7.
IR::Patch PatchGeneric(const IR::U32& addr, u32 off_dw, const char* what) {
    ASSERT_MSG(addr.IsImmediate(), "{} address is not constant", what);
    return IR::PatchComponent((addr.U32() >> 2) + off_dw);
}

// An LDS load rebuilt from 32-bit reads.
void ReplaceLoad(IR::Inst& inst, IR::IREmitter& ir, auto&& read) {
    // read(n) yields the dword n places after the load's address as a float; the bit cast gives
    // back the same 32 bits as an integer.
    if (inst.GetOpcode() == Opcode::LoadSharedU32) {
        inst.ReplaceUsesWithAndRemove(ir.BitCast<IR::U32, IR::F32>(read(0)));
        return;
    }
    // A 64-bit load is two neighbouring dwords, with the lower address in the low half.
    const IR::U32 lo = ir.BitCast<IR::U32, IR::F32>(read(0));
    const IR::U32 hi = ir.BitCast<IR::U32, IR::F32>(read(1));
    inst.ReplaceUsesWithAndRemove(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
}

// Maps the dword index of a guest factor to a host level. A triangle has three edge factors
// followed by one inner factor, so its index 3 goes to the first interior level and not to a
// fourth edge.
IR::Patch FactorPatch(u32 index, AmdGpu::TessellationType type) {
    switch (type) {
    case AmdGpu::TessellationType::Isoline:
        ASSERT(index <= 1);
        return static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Triangle:
        ASSERT(index <= 3);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Quad:
        ASSERT(index <= 5);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE();
    }
}

// A word that was itself cast from a float gives back that float, so no pair of opposite casts is
// emitted.
IR::F32 AsFloat(IR::IREmitter& ir, const IR::Value& word) {
    if (const IR::Inst* const cast = InstOf(word, Opcode::BitCastU32F32)) {
        return IR::F32{cast->Arg(0)};
    }
    return ir.BitCast<IR::F32, IR::U32>(IR::U32{word});
}

bool IsTessFactorsBase(const IR::Value& value) {
    const IR::Inst* const attr = InstOf(value, Opcode::GetAttributeU32);
    return attr != nullptr && attr->Arg(0).Attribute() == IR::Attribute::TessFactorsBufferBase;
}

// Recognizes a factor store by its scalar offset, TessFactorsBufferBase, and turns each stored
// dword into a tessellation level. Other buffer stores are left as they are.
void PatchTessFactorStore(IR::Inst& store, const RuntimeInfo& runtime_info) {
    if (!IsTessFactorsBase(IR::GetBufferSOffsetArg(&store))) {
        return;
    }
    const IR::U32 index = IR::GetBufferIndexArg(&store);
    const IR::U32 voffset = IR::GetBufferVOffsetArg(&store);
    ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && voffset.IsImmediate(),
               "unhandled pattern in tess factor store");
    // Byte offset to dword index: an instruction offset of 8 plus a voffset of 4 is factor 12 >> 2
    // = 3.
    const u32 factor_idx =
        (static_cast<u32>(store.Flags<IR::BufferInstInfo>().inst_offset) + voffset.U32()) >> 2;
    const IR::Value data = store.Arg(2);
    IR::IREmitter ir = Before(store);
    const auto type = runtime_info.sw.tcs.tess_type;
    if (store.GetOpcode() == Opcode::StoreBufferU32) {
        ir.SetPatch(FactorPatch(factor_idx, type), AsFloat(ir, data));
    } else {
        const IR::Inst* const composite = data.TryInst();
        const u32 count = store.GetOpcode() == Opcode::StoreBufferU32x2   ? 2
                          : store.GetOpcode() == Opcode::StoreBufferU32x3 ? 3
                                                                          : 4;
        // Each component is taken from the arguments of the construct, so the data of a vector
        // store has to come directly from one of matching size.
        ASSERT(composite != nullptr && composite->NumArgs() == count &&
               (composite->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x3 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x4));
        for (u32 i = 0; i < count; ++i) {
            ir.SetPatch(FactorPatch(factor_idx + i, type), AsFloat(ir, composite->Arg(i)));
        }
    }
    // The patch writes take the place of the store.
    store.Invalidate();
}

} // namespace

// Finds the constants, folds them into the code and tags the LDS accesses. The first loop fills
// runtime_info, from which the steps after it and the later transforms take the strides and the
// pass-through state.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    std::optional<TessSharpLocation> location;
    TessellationDataConstantBuffer constants{};
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            // An immediate address depends on no constant, so there is nothing to search for.
            if (!IsLdsAccess(inst.GetOpcode()) || inst.Arg(0).IsImmediate()) {
                continue;
            }
            const auto found = IR::BreadthFirstSearch(&inst, [](const IR::Inst* candidate) {
                return candidate->GetOpcode() == Opcode::ReadConstBuffer;
            });
            if (!found) {
                continue;
            }
            const auto sharp = FindTessConstantSharp(*found);
            if (!sharp) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            // Several blocks may lead to the constants, but they have to agree on the V#, since
            // one set of values is used for the whole program.
            ASSERT_MSG(!location || *location == *sharp, "TessConstants V# is ambiguous");
            location = sharp;
            info.tess_consts_ptr_base = sharp->ptr_base;
            info.tess_consts_dword_offset = static_cast<s32>(sharp->dword_off);
            info.ReadTessConstantBuffer(constants);
            runtime_info.InitFromTessConstants(constants);
            // Leaves this block only; the following blocks are still searched and compared.
            break;
        }
    }
    // Two empty optionals compare equal, so without a location the test in the next loop would
    // take buffer reads with no recognizable V# for tessellation constants.
    ASSERT(info.tess_consts_dword_offset >= 0);

    TessConstantUseWalker walker;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                FindTessConstantSharp(&inst) != location) {
                continue;
            }
            // The index selects the constant, so the case can be chosen only from an immediate.
            ASSERT_MSG(inst.Arg(1).IsImmediate(), "Tessellation constant read with dynamic index");
            switch (static_cast<TessConstantAttribute>(inst.Arg(1).U32())) {
            case TessConstantAttribute::LsStride:
                ASSERT(info.sw_stage == SwStage::TessellationControl);
                // As an immediate the stride can be matched by IsDivisibleByStride.
                inst.ReplaceUsesWithAndRemove(IR::Value{constants.ls_stride});
                break;
            case TessConstantAttribute::HsCpStride:
                inst.ReplaceUsesWithAndRemove(IR::Value{constants.hs_cp_stride});
                break;
            case TessConstantAttribute::HsNumPatch:
            case TessConstantAttribute::HsOutputBase:
                // The walk comes first because the replacement takes the uses away. With 0 in
                // place of the constant, the address becomes an offset within its region and the
                // tag alone tells which region that is.
                walker.WalkUsersOfTessConstant(inst, 1);
                inst.ReplaceUsesWithAndRemove(IR::Value{0u});
                break;
            case TessConstantAttribute::PatchConstBase:
                // PatchConstBase identifies the patch constants without a second constant, so it
                // adds 2 at once.
                walker.WalkUsersOfTessConstant(inst, 2);
                inst.ReplaceUsesWithAndRemove(IR::Value{0u});
                break;
            // These reads stay in the program and do not touch the tags.
            case TessConstantAttribute::PatchConstSize:
            case TessConstantAttribute::PatchOutputSize:
            case TessConstantAttribute::OffChipTessellationFactorThreshold:
            case TessConstantAttribute::FirstEdgeTessFactorIndex:
                break;
            default:
                ASSERT(false);
            }
        }
    }

    if (info.sw_stage == SwStage::TessellationControl) {
        const bool passthrough = runtime_info.sw.tcs.IsPassthrough();
        for (IR::Block* const block : program.blocks) {
            for (IR::Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                    continue;
                }
                const IR::Inst* const packed = InstOf(inst.Arg(0), Opcode::GetAttributeU32);
                if (packed == nullptr ||
                    packed->Arg(0).Attribute() != IR::Attribute::PackedHullInvocationInfo ||
                    !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
                    continue;
                }
                const u32 offset = inst.Arg(1).U32();
                const u32 count = inst.Arg(2).U32();
                // Bits 0 to 7 are taken as 0, so address terms multiplied by this field can fold
                // away in the propagation below.
                if (offset == 0 && count == 8) {
                    inst.ReplaceUsesWithAndRemove(IR::Value{0u});
                } else if (offset == 8 && count == 5) {
                    // Bits 8 to 12 become the host's InvocationId. In a pass-through shader they
                    // become 0, and HullShaderTransform adds a copy that reads InvocationId
                    // itself.
                    if (passthrough) {
                        inst.ReplaceUsesWithAndRemove(IR::Value{0u});
                    } else {
                        IR::IREmitter ir = Before(inst);
                        inst.ReplaceUsesWithAndRemove(
                            ir.GetAttributeU32(IR::Attribute::InvocationId));
                    }
                }
            }
        }
    }

    // Folds the constants and zeros put in above, since PatchGeneric needs addresses that have
    // become immediate. Reverse post order handles a dominating definition before its users.
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        for (IR::Inst& inst : **it) {
            ConstantPropagation(**it, inst);
        }
    }
}

// Relies on the tags and strides left by TessellationPreprocess. Control point indices, attributes
// and components are computed by instructions inserted ahead of each access, which is then
// replaced or invalidated.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const SwTessControlRuntimeInfo& tcs = runtime_info.sw.tcs;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            switch (op) {
            case Opcode::StoreBufferU32:
            case Opcode::StoreBufferU32x2:
            case Opcode::StoreBufferU32x3:
            case Opcode::StoreBufferU32x4:
                PatchTessFactorStore(inst, runtime_info);
                break;
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputCP;
                // Input and output records have strides of their own, so the region picks the
                // stride along with the kind of read.
                const u32 stride = output ? tcs.hs_output_cp_stride : tcs.ls_stride;
                IR::IREmitter ir = Before(inst);
                const IR::U32 addr{inst.Arg(0)};
                ReplaceLoad(inst, ir, [&](u32 off_dw) {
                    return ReadTessControlPointAttribute(addr, stride, ir, off_dw, output);
                });
                break;
            }
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                IR::IREmitter ir = Before(inst);
                const IR::U32 addr{inst.Arg(0)};
                // Writes the dword off_dw places after the address; a 64-bit write calls it once
                // for each half.
                const auto set_output = [&](const IR::U32& value, u32 off_dw) {
                    const IR::F32 data = ir.BitCast<IR::F32, IR::U32>(value);
                    switch (region) {
                    case AttributeRegion::OutputCP: {
                        const u32 stride = tcs.hs_output_cp_stride;
                        // No control point index is formed: SetTcsGenericAttribute takes just
                        // attribute and component, so the terms that select the control point can
                        // go.
                        const IR::U32 opt_addr = TryOptimizeAddressModulo(
                            AdvanceDwords(ir, addr, off_dw), stride, ir);
                        const IR::U32 offset = ir.IMod(opt_addr, ir.Imm32(stride));
                        const auto [attr, comp] = AttributeAndComponent(ir, offset);
                        ir.SetTcsGenericAttribute(data, attr, comp);
                        break;
                    }
                    case AttributeRegion::PatchConst:
                        ASSERT_MSG(addr.IsImmediate(), "patch addr non imm, inst {}",
                                   fmt::ptr(addr.TryInst()));
                        ir.SetPatch(PatchGeneric(addr, off_dw, "Patch constant"), data);
                        break;
                    default:
                        ASSERT(false);
                    }
                };
                if (op == Opcode::WriteSharedU32) {
                    set_output(IR::U32{inst.Arg(1)}, 0);
                } else {
                    // The low half belongs to the lower address, matching the order ReplaceLoad
                    // uses for loads.
                    const IR::Value words = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                    set_output(IR::U32{ir.CompositeExtract(words, 0)}, 0);
                    set_output(IR::U32{ir.CompositeExtract(words, 1)}, 1);
                }
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }
    if (!tcs.IsPassthrough()) {
        return;
    }
    // A pass-through shader copies every input attribute to its output.
    IR::Block& entry = *program.blocks.front();
    auto it = std::find_if(entry.begin(), entry.end(), [](const IR::Inst& inst) {
        return inst.GetOpcode() == Opcode::Prologue;
    });
    ASSERT(it != entry.end());
    // The emitter inserts before its iterator, so two steps place the copy behind the Prologue and
    // the instruction that follows it. The second assertion makes sure that this instruction
    // exists.
    ++it;
    ASSERT(it != entry.end());
    ++it;
    IR::IREmitter ir{entry, it};
    // Each invocation copies its own control point, with the same index, attribute and component
    // on both sides.
    const IR::U32 invocation_id = ir.GetAttributeU32(IR::Attribute::InvocationId);
    // Rounded up to whole attributes of 16 bytes: a stride of 40 gives 55 / 16 = 3.
    const u32 num_attributes = (tcs.ls_stride + 15) / 16;
    for (u32 attr = 0; attr < num_attributes; ++attr) {
        for (u32 comp = 0; comp < 4; ++comp) {
            const IR::F32 value =
                ir.GetTessGenericAttribute(invocation_id, ir.Imm32(attr), ir.Imm32(comp));
            ir.SetTcsGenericAttribute(value, ir.Imm32(attr), ir.Imm32(comp));
        }
    }
}

// Needs the tags as well. Loads are expected from output control points or patch constants; a load
// without a tag would mean an input control point and ends in the assertion below.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
            IR::IREmitter ir = Before(inst);
            const IR::U32 addr{inst.Arg(0)};
            ReplaceLoad(inst, ir, [&](u32 off_dw) -> IR::F32 {
                switch (region) {
                case AttributeRegion::OutputCP:
                    // The last argument false selects GetTessGenericAttribute, since the hull
                    // shader's outputs are inputs to this stage.
                    return ReadTessControlPointAttribute(
                        addr, runtime_info.sw.tes.hs_output_cp_stride, ir, off_dw, false);
                case AttributeRegion::PatchConst:
                    // Patch constants have no stride: the address is turned into a component by
                    // its dword index alone.
                    return ir.GetPatch(PatchGeneric(addr, off_dw, "Domain patch"));
                default:
                    ASSERT(false);
                    return {};
                }
            });
        }
    }
}

} // namespace Shader::Optimization
