/*
 * Translates image loads, stores, queries, atomics, samples and gathers into IR.
 * EmitImageInstruction selects the handler and reports whether it knew the opcode. The handlers
 * build a resource handle from scalar registers and an address from consecutive vector registers,
 * emit the image operation, and move data to or from the vector registers starting at vdata. Where
 * dmask selects components, the chosen ones are packed without gaps. Sampling and gathering share
 * EmitImageSample, which collects raw address words and leaves their meaning to the flags passed
 * along.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <bit>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

// The enumerator is the bit position inside mod, not a mask, so it has to be shifted before
// testing.
bool HasModifier(const GcnInst& inst, MimgModifier modifier) {
    return ((inst.control.mimg.mod >> static_cast<u32>(modifier)) & 1) != 0;
}

// The handle of the T# at tsharp_reg: eight registers, or four for a
// 128-bit descriptor.
IR::Value ImageHandleAt(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp_reg) {
    // Groups four consecutive scalar registers into one vector, the unit in which descriptors are
    // read here.
    const auto four = [&](IR::ScalarReg reg) {
        return ir.CompositeConstruct(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1),
                                     ir.GetScalarReg(reg + 2), ir.GetScalarReg(reg + 3));
    };
    const IR::Value low = four(tsharp_reg);
    // A 128-bit descriptor has no upper half. An empty value is passed so that the following four
    // registers, which belong to something else, are not read.
    const IR::Value high = inst.control.mimg.r128 != 0 ? IR::Value{} : four(tsharp_reg + 4);
    return ir.ImageHandle(low, high);
}

IR::Value ImageHandleOf(IR::IREmitter& ir, const GcnInst& inst) {
    // The operand code counts groups of four scalar registers, so code 2 means the descriptor
    // starts at s8.
    return ImageHandleAt(ir, inst, static_cast<IR::ScalarReg>(inst.src[2].code * 4));
}

// vaddr .. vaddr + 3 whatever the image's dimensionality.
IR::Value IntegerAddress(IR::IREmitter& ir, const GcnInst& inst) {
    const auto vaddr = static_cast<IR::VectorReg>(inst.src[0].code);
    return ir.CompositeConstruct(ir.GetVectorReg(vaddr), ir.GetVectorReg(vaddr + 1),
                                 ir.GetVectorReg(vaddr + 2), ir.GetVectorReg(vaddr + 3));
}

// Holds only the flags common to loads, stores, queries and atomics. Callers add what is special
// to them, such as has_lod.
IR::TextureInstInfo ResourceInfo(const GcnInst& inst) {
    IR::TextureInstInfo info{};
    info.is_array = inst.control.mimg.da;
    info.is_r128 = inst.control.mimg.r128;
    return info;
}

} // namespace

// Returns false for an opcode it does not handle, having emitted nothing, so the caller can tell
// the two outcomes apart.
bool Translator::EmitImageInstruction(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::IMAGE_LOAD:
        IMAGE_LOAD(false, inst);
        return true;
    case Opcode::IMAGE_LOAD_MIP:
        IMAGE_LOAD(true, inst);
        return true;
    case Opcode::IMAGE_STORE:
        IMAGE_STORE(false, inst);
        return true;
    case Opcode::IMAGE_STORE_MIP:
        IMAGE_STORE(true, inst);
        return true;
    case Opcode::IMAGE_GET_RESINFO:
        IMAGE_GET_RESINFO(inst);
        return true;
    case Opcode::IMAGE_GET_LOD:
        IMAGE_GET_LOD(inst);
        return true;
    case Opcode::IMAGE_ATOMIC_SWAP:
        IMAGE_ATOMIC(AtomicOp::Swap, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_ADD:
        IMAGE_ATOMIC(AtomicOp::Add, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_SMIN:
        IMAGE_ATOMIC(AtomicOp::Smin, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_UMIN:
        IMAGE_ATOMIC(AtomicOp::Umin, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_SMAX:
        IMAGE_ATOMIC(AtomicOp::Smax, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_UMAX:
        IMAGE_ATOMIC(AtomicOp::Umax, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_AND:
        IMAGE_ATOMIC(AtomicOp::And, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_OR:
        IMAGE_ATOMIC(AtomicOp::Or, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_XOR:
        IMAGE_ATOMIC(AtomicOp::Xor, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_INC:
        IMAGE_ATOMIC(AtomicOp::Inc, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_DEC:
        IMAGE_ATOMIC(AtomicOp::Dec, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_FMIN:
        IMAGE_ATOMIC(AtomicOp::Fmin, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_FMAX:
        IMAGE_ATOMIC(AtomicOp::Fmax, inst);
        return true;
    // The sample variants need no arguments of their own, because EmitImageSample reads the
    // differences from the modifier bits of the instruction.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        IMAGE_SAMPLE(inst);
        return true;
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        IMAGE_GATHER(inst);
        return true;
    default:
        return false;
    }
}

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    IR::TextureInstInfo info = ResourceInfo(inst);
    // The mip level needs no separate argument: the flag says that one is present among the four
    // address words passed below.
    info.has_lod = has_mip;
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value texel = ir.ImageRead(handle, IntegerAddress(ir, inst), {}, {}, info);
    // Only the requested components, packed from vdata on.
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    int written = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) != 0) {
            // The counter advances only for requested components. A dmask of 0b1010 puts component
            // 1 into dst and component 3 into dst + 1.
            ir.SetVectorReg(dst + written++, IR::F32{ir.CompositeExtract(texel, i)});
        }
    }
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    IR::TextureInstInfo info = ResourceInfo(inst);
    info.has_lod = has_mip;
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value address = IntegerAddress(ir, inst);
    // For a store the data register is found in the destination slot of the instruction, although
    // it is read here.
    const auto data = static_cast<IR::VectorReg>(inst.dst[0].code);
    int read = 0;
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < 4; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) != 0) {
            // Data is packed in the registers the same way a load leaves it. A dmask of 0b0101
            // takes component 0 from data and component 2 from data + 1, and the components left
            // out are stored as zero.
            comps[i] = ir.GetVectorReg<IR::F32>(data + read++);
        } else {
            comps[i] = ir.Imm32(0.0f);
        }
    }
    ir.ImageWrite(handle, address, {}, {}, ir.CompositeConstruct(comps), info);
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const IR::Value handle = ImageHandleOf(ir, inst);
    // The first address register holds the mip level whose size is asked for, not a coordinate.
    const IR::U32 lod = ir.GetVectorReg(static_cast<IR::VectorReg>(inst.src[0].code));
    const u32 dmask = inst.control.mimg.dmask;
    // The flag tells the query whether component 3 was requested.
    const IR::Value size =
        ir.ImageQueryDimension(handle, lod, ir.Imm1((dmask & 8) != 0), ResourceInfo(inst));
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    int written = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((dmask >> i) & 1) != 0) {
            // Sizes are integers, so they are written as U32, unlike the float texels of
            // IMAGE_LOAD.
            ir.SetVectorReg(dst + written++, IR::U32{ir.CompositeExtract(size, i)});
        }
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const IR::Value handle = ImageHandleOf(ir, inst);
    const auto vaddr = static_cast<IR::VectorReg>(inst.src[0].code);
    // Four float coordinates are read regardless of how many the image uses. They are floats here,
    // where IntegerAddress reads the same registers as integers.
    const IR::Value coords = ir.CompositeConstruct(
        ir.GetVectorReg<IR::F32>(vaddr), ir.GetVectorReg<IR::F32>(vaddr + 1),
        ir.GetVectorReg<IR::F32>(vaddr + 2), ir.GetVectorReg<IR::F32>(vaddr + 3));
    const IR::Value lod = ir.ImageQueryLod(handle, coords, ResourceInfo(inst));
    // Only the first two components exist.
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    int written = 0;
    for (u32 i = 0; i < 2; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) != 0) {
            ir.SetVectorReg(dst + written++, IR::F32{ir.CompositeExtract(lod, i)});
        }
    }
}

void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    // The same register supplies the operand and receives the old value, so the operand must be
    // read before the result is written.
    const auto vdata = static_cast<IR::VectorReg>(inst.dst[0].code);
    const IR::TextureInstInfo info = ResourceInfo(inst);
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value address = IntegerAddress(ir, inst);
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    // Only the float minimum and maximum need a float operand. The result is converted back by the
    // same flag at the end.
    const IR::Value value = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)}
                                     : IR::Value{ir.GetVectorReg(vdata)};
    const IR::Value original = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir.ImageAtomicExchange(handle, address, value, info);
        case AtomicOp::CmpSwap:
            // The replacement value is in vdata and the value to compare with is in vdata + 1.
            return ir.ImageAtomicCmpSwap(handle, address, value, ir.GetVectorReg(vdata + 1),
                                         info);
        case AtomicOp::Add:
            return ir.ImageAtomicIAdd(handle, address, value, info);
        case AtomicOp::Smin:
            // The signed forms pass true for signedness, while the unsigned forms have IR calls of
            // their own.
            return ir.ImageAtomicIMin(handle, address, value, true, info);
        case AtomicOp::Umin:
            return ir.ImageAtomicUMin(handle, address, value, info);
        case AtomicOp::Smax:
            return ir.ImageAtomicIMax(handle, address, value, true, info);
        case AtomicOp::Umax:
            return ir.ImageAtomicUMax(handle, address, value, info);
        case AtomicOp::And:
            return ir.ImageAtomicAnd(handle, address, value, info);
        case AtomicOp::Or:
            return ir.ImageAtomicOr(handle, address, value, info);
        case AtomicOp::Xor:
            return ir.ImageAtomicXor(handle, address, value, info);
        case AtomicOp::Inc:
            return ir.ImageAtomicInc(handle, address, value, info);
        case AtomicOp::Dec:
            return ir.ImageAtomicDec(handle, address, value, info);
        case AtomicOp::Fmin:
            return ir.ImageAtomicFMin(handle, address, value, info);
        case AtomicOp::Fmax:
            return ir.ImageAtomicFMax(handle, address, value, info);
        default:
            UNREACHABLE();
        }
    }();
    // The atomic has been emitted in either case. Without the glc bit the old value is dropped and
    // vdata keeps the operand.
    if (inst.control.mimg.glc != 0) {
        ir.SetVectorReg(vdata, is_float ? IR::U32F32{IR::F32{original}}
                                        : IR::U32F32{IR::U32{original}});
    }
}

// Emits the sample or gather for both handlers. It takes the register numbers as arguments rather
// than from the operands, so the caller decides where the descriptor, sampler and address begin.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp_reg,
                          IR::ScalarReg sampler_reg, IR::VectorReg addr_reg, bool gather,
                          u32 pc) {
    const auto& mimg = inst.control.mimg;
    IR::TextureInstInfo info{};
    info.is_depth = HasModifier(inst, MimgModifier::Pcf);
    info.has_bias = HasModifier(inst, MimgModifier::LodBias);
    info.has_lod_clamp = HasModifier(inst, MimgModifier::LodClamp);
    info.force_level0 = HasModifier(inst, MimgModifier::Level0);
    info.has_lod = HasModifier(inst, MimgModifier::Lod);
    info.has_offset = HasModifier(inst, MimgModifier::Offset);
    info.is_array = mimg.da;
    info.is_unnormalized = mimg.unrm;
    info.is_r128 = mimg.r128;
    // Only the low 16 bits of pc are kept, so instructions 0x10000 apart carry the same value.
    info.pc = pc & 0xFFFF;
    if (gather) {
        info.is_gather = 1;
        // Turns the single dmask bit into a component number: dmask 4 has bit width 3 and gives
        // component 2. A zero mask is caught first, since it would give -1.
        info.gather_comp = mimg.dmask == 0 ? 0 : std::bit_width(static_cast<u32>(mimg.dmask)) - 1;
    } else {
        // Coarse derivatives carry their derivative words like fine ones.
        info.has_derivatives = HasModifier(inst, MimgModifier::Derivative) ||
                               HasModifier(inst, MimgModifier::CoarseDerivative);
    }
    const IR::Value handle = ImageHandleAt(ir, inst, tsharp_reg);
    const IR::Value sampler =
        ir.CompositeConstruct(ir.GetScalarReg(sampler_reg), ir.GetScalarReg(sampler_reg + 1),
                              ir.GetScalarReg(sampler_reg + 2), ir.GetScalarReg(sampler_reg + 3));

    // Counts the address words to read: four as a base, one each for offset, bias and depth
    // reference, and six for derivatives. The most is 4 + 3 + 6 = 13, the size of the array. A
    // sample with only an offset reads 5.
    const u32 num_words = 4 + info.has_offset + info.has_bias + info.is_depth +
                          (info.has_derivatives ? 6 : 0);
    std::array<IR::Value, 13> words;
    for (u32 i = 0; i < words.size(); ++i) {
        if (i >= num_words) {
            // Slots past the count are filled with zero, so registers that are not part of the
            // address do not become inputs of the shader.
            words[i] = ir.Imm32(0.0f);
        } else if (i < 9) {
            words[i] = ir.BitCast<IR::F32>(ir.GetVectorReg(addr_reg + static_cast<int>(i)));
        } else {
            words[i] = ir.GetVectorReg<IR::F32>(addr_reg + static_cast<int>(i));
        }
    }
    // Twelve words travel in three vectors and the thirteenth on its own. Their order is the
    // register order, so the info flags are needed to tell what each word means.
    const IR::Value address1 = ir.CompositeConstruct(words[0], words[1], words[2], words[3]);
    const IR::Value address2 = ir.CompositeConstruct(words[4], words[5], words[6], words[7]);
    const IR::Value address3 = ir.CompositeConstruct(words[8], words[9], words[10], words[11]);
    const IR::Value result =
        ir.ImageSampleRaw(handle, sampler, address1, address2, address3, words[12], info);
    // A depth comparison yields a single value, so a sample returns a scalar. A gather returns
    // four values even when comparing and must stay a vector.
    if (!gather && info.is_depth) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const IR::Value result = EmitImageSample(
        ir, inst, static_cast<IR::ScalarReg>(inst.src[2].code * 4),
        static_cast<IR::ScalarReg>(inst.src[3].code * 4),
        static_cast<IR::VectorReg>(inst.src[0].code), false, pc);
    // This must match the condition in EmitImageSample, because it decides whether the result is
    // treated as a scalar or a vector.
    const bool is_depth = HasModifier(inst, MimgModifier::Pcf);
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    int written = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) == 0) {
            continue;
        }
        IR::F32 value;
        if (is_depth) {
            // The one comparison result is repeated in the first three components and the fourth
            // is 1.0. A dmask of 0b1001 therefore writes the result to dst and 1.0 to dst + 1.
            value = i < 3 ? IR::F32{result} : ir.Imm32(1.0f);
        } else {
            value = IR::F32{ir.CompositeExtract(result, i)};
        }
        ir.SetVectorReg(dst + written++, value);
    }
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const u32 dmask = inst.control.mimg.dmask;
    // Here dmask names the component to gather instead of the registers to write, so exactly one
    // bit must be set. A depth comparison has only the first component to offer.
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    ASSERT(!HasModifier(inst, MimgModifier::Pcf) || dmask == 1);
    const IR::Value result = EmitImageSample(
        ir, inst, static_cast<IR::ScalarReg>(inst.src[2].code * 4),
        static_cast<IR::ScalarReg>(inst.src[3].code * 4),
        static_cast<IR::VectorReg>(inst.src[0].code), true, pc);
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    // A gather fills four registers whatever dmask says, one for each texel it returns.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(dst + static_cast<int>(i), IR::F32{ir.CompositeExtract(result, i)});
    }
}

} // namespace Shader::Gcn
