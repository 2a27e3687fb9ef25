// Turns the discovered descriptors into the shader's resource tables and
// rewrites every resource instruction to name its table slot; buffer
// accesses get one element address in place of the GCN index and offsets.

#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/passes/resource_patching.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Both ends are inclusive. The test depends on the order in which the opcodes are declared, so
// moving or inserting one there changes what the ranges in this file cover.
bool OpcodeIn(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) &&
           static_cast<u32>(op) <= static_cast<u32>(last);
}

// Two fetches are equal when the same words are loaded, from the same locations, and the constant
// words agree. This compares where a descriptor comes from: identical contents read from two
// places stay two resources.
template <size_t N>
bool SameFetch(const SharpFetch<N>& a, const SharpFetch<N>& b) {
    return a.immediates == b.immediates && a.offsets == b.offsets && a.load_mask == b.load_mask;
}

// Returns the slot of the first equal entry after folding the new use into it, or appends the
// resource. Slots already written into instructions stay valid because entries are never moved or
// removed here.
template <typename List, typename Resource, typename Equal, typename Merge>
u32 AddOrMerge(List& list, const Resource& desc, Equal equal, Merge merge) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const Resource& existing) { return equal(existing, desc); });
    if (it == list.end()) {
        return AppendResource(list, desc);
    }
    merge(*it, desc);
    return static_cast<u32>(it - list.begin());
}

// Splits the descriptor words into constants and words to load. If words 0 and 1 come from loads
// and words 2 and 3 are constants, load_mask is 3 and immediates holds the last two. Words from
// num_dwords up to N keep a clear load bit, and since the mask is cast to eight bits, N may not
// exceed 8.
template <size_t N>
SharpFetch<N> ConstructSharpFetch(const SharpReference& ref) {
    SharpFetch<N> fetch{};
    for (u32 i = 0; i < ref.num_dwords && i < N; ++i) {
        if (const IR::Inst* const producer = ref.dwords[i].TryInst()) {
            fetch.offsets[i] = SharpLocationFromSource(producer);
            fetch.load_mask |= static_cast<u8>(1u << i);
        } else {
            fetch.immediates[i] = ref.dwords[i].U32();
        }
    }
    return fetch;
}

// The element types through which the instruction accesses the buffer; Descriptors::Add unites
// them over all users of a slot.
IR::Type BufferDataType(const IR::Inst& inst, const Profile& profile) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return IR::Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return IR::Type::U16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return IR::Type::U64;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without host support for float min and max atomics the buffer is accessed as plain
        // 32-bit words instead.
        return profile.supports_buffer_fp32_atomic_min_max ? IR::Type::F32 : IR::Type::U32;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // The format decides the width of the elements touched, so a formatted access declares
        // every width it may need.
        return IR::Type::F32 | IR::Type::U32 | IR::Type::U16 | IR::Type::U8;
    default:
        return IR::Type::U32;
    }
}

// Registers the buffer and replaces the descriptor operand by its slot. The address operands stay
// untouched until PatchBufferArgs, which finds the descriptor through this slot.
void PatchBufferSharp(IR::Inst& inst, const SharpReference& ref, Descriptors& descriptors,
                      const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    BufferResource buffer{};
    buffer.sharp_fetch = ConstructSharpFetch<4>(ref);
    buffer.used_types = BufferDataType(inst, profile);
    buffer.buffer_type = BufferType::Guest;
    // Stores and atomics are taken as one contiguous opcode range, so this too rests on
    // declaration order.
    buffer.is_written = OpcodeIn(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    buffer.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    buffer.post_op = ref.post_op;
    // The mask takes part in the equality test, so it is kept at 0 unless the post-op uses it; a
    // leftover value would split equal buffers into two slots.
    buffer.post_op_dw1_mask =
        ref.post_op == SharpFetchPostOp::BitwiseOrDw1WithImm ? ref.post_op_data.dw1_mask : 0;
    inst.SetArg(0, IR::Value{descriptors.Add(buffer)});
}

// True for sampling operations with normalized coordinates and no texel offset. For anything else
// PatchImageSharp sets needs_native, and on a shared slot one such use is enough to keep it set.
bool IsNormalizedSample(Opcode op, IR::TextureInstInfo flags) {
    const bool sample = OpcodeIn(op, Opcode::ImageSampleRaw, Opcode::ImageGatherDref) ||
                        op == Opcode::ImageQueryLod || op == Opcode::ImageGradient;
    return sample && !flags.has_offset && !flags.is_unnormalized;
}

// Storage images without per-level access bind one view per mip level; the
// level is the coordinate component after the coordinates.
void SetMipStorageFallback(ImageResource& desc, const IR::Inst& inst,
                           const AmdGpu::Image& image) {
    const AmdGpu::ImageType view = image.GetViewType(desc.is_array);
    u32 component;
    switch (view) {
    case AmdGpu::ImageType::Color1D:
        component = 1;
        break;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray:
        component = 2;
        break;
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Color2DArray:
        component = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", static_cast<u32>(view));
    }
    const IR::Inst* const body = inst.Arg(1).TryInst();
    // The component index matches the one PatchImageArgs later takes as the level, so both must
    // agree on the layout of each view.
    ASSERT(body != nullptr && component < body->NumArgs());
    const IR::Value level = body->Arg(component);
    // A constant level can be bound as a single view and makes its own table entry; a computed one
    // leaves the choice of view to the shader at run time.
    if (level.IsImmediate()) {
        desc.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
        desc.constant_mip_index = static_cast<u8>(level.U32());
    } else {
        desc.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    }
}

// Treats the FMask formats as one contiguous run of enum values, both ends included.
bool IsFmaskFormat(AmdGpu::DataFormat format) {
    const auto value = static_cast<u32>(format);
    return value >= static_cast<u32>(AmdGpu::DataFormat::FormatFmask8_S2_F1) &&
           value <= static_cast<u32>(AmdGpu::DataFormat::FormatFmask64_S16_F8);
}

// The host has no FMask: every fragment is its own sample.
void PatchFmask(IR::Inst& inst, const ResourceDiscovery& entry, const AmdGpu::Image& image,
                Descriptors& descriptors) {
    IR::IREmitter ir = EmitterBefore(inst);
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        // The FMask value is an identity map with four bits per sample: nibble n holds n, so
        // sample 3 reads 3 from the first word and sample 9 reads 9 from nibble 1 of the second.
        // The bit casts are there because the replaced result consists of floats.
        const IR::F32 lo = ir.BitCast<IR::F32, IR::U32>(ir.Imm32(0x76543210u));
        const IR::F32 hi = ir.BitCast<IR::F32, IR::U32>(ir.Imm32(0xFEDCBA98u));
        inst.ReplaceUsesWith(ir.CompositeConstruct(lo, hi));
        break;
    }
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(ir.Imm32(1u));
        break;
    case Opcode::ImageQueryDimensions: {
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(static_cast<u32>(image.width)),
                                                   ir.Imm32(static_cast<u32>(image.height)),
                                                   ir.Imm32(1u), ir.Imm32(1u)));
        const IR::Inst* const word0 = entry.sharps[0].dwords[0].TryInst();
        // The size has just become a constant in the shader, so the place the T# came from is
        // recorded with the resources. The other cases use nothing from the T# and record nothing.
        // A first word that is not loaded has no location to record.
        descriptors.Add(FMaskResource{word0 != nullptr ? SharpLocationFromSource(word0)
                                                       : NoSharpLocation});
        break;
    }
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", inst.GetOpcode());
    }
    // Comes after the uses have moved to the constants; the instruction never receives a slot, so
    // it must not survive as an image access.
    inst.Invalidate();
}

// Fills in the image resource, reads the T# through it, and only then settles the properties that
// depend on the image's actual type and format. FMask images leave before anything is added to the
// image table.
void PatchImageSharp(IR::Inst& inst, const ResourceDiscovery& entry, Info& info,
                     Descriptors& descriptors, const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    ImageResource desc{};
    desc.sharp_fetch = ConstructSharpFetch<8>(entry.sharps[0]);
    desc.is_depth = flags.is_depth;
    desc.is_array = flags.is_array;
    desc.is_r128 = flags.is_r128;
    desc.is_atomic = IsImageAtomicInstruction(inst);
    desc.is_written = op == Opcode::ImageWrite || desc.is_atomic;
    desc.needs_native = !IsNormalizedSample(op, flags);
    desc.post_op = entry.sharps[0].post_op;
    // Needs sharp_fetch and post_op in place, because the descriptor is read through them.
    const AmdGpu::Image image = desc.GetSharp(info);
    ASSERT(image.GetType() != AmdGpu::ImageType::Invalid);
    // Must come before Descriptors::Add, since mode and constant level are part of an image's
    // identity: writes to levels 0 and 1 of one T# end up in two slots.
    if (desc.is_written && flags.has_lod && !profile.supports_image_load_store_lod) {
        SetMipStorageFallback(desc, inst, image);
    }
    if (IsFmaskFormat(image.GetDataFmt())) {
        ASSERT_MSG(!desc.is_written, "FMask storage instructions are not supported");
        PatchFmask(inst, entry, image, descriptors);
        return;
    }
    const u32 image_slot = descriptors.Add(desc);
    // Of the image instructions, only a raw sample has a sampler to register, so the others carry
    // a bare image slot.
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, IR::Value{image_slot});
        return;
    }
    const SharpReference& sampler_ref = entry.sharps[1];
    SamplerResource sampler{};
    sampler.sharp_fetch = ConstructSharpFetch<4>(sampler_ref);
    sampler.post_op = sampler_ref.post_op;
    // Null when there is no word to consult or when it is a constant; either way the sampler gets
    // NoSharpLocation.
    const IR::Inst* const lod_prod = sampler_ref.post_op_data.lod_prod.TryInst();
    sampler.post_op_tsharp_dw3_off =
        lod_prod != nullptr ? SharpLocationFromSource(lod_prod) : NoSharpLocation;
    sampler.is_depth = flags.is_depth;
    const u32 sampler_slot = descriptors.Add(sampler);
    // Both slots share one operand, so each has to fit in 16 bits. Sampler slot 2 with image slot
    // 5 gives 0x00020005, which the image patching splits again.
    inst.SetArg(0, IR::Value{(sampler_slot << 16) | image_slot});
}

// Log2 of the element size in bytes, used to turn a byte address into an element index.
u32 BufferAddressShift(const IR::Inst& inst, AmdGpu::DataFormat data_format) {
    using AmdGpu::DataFormat;
    switch (inst.GetOpcode()) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 3;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 0;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // Formats made of whole dwords are addressed by dword even when a texel spans several:
        // Format32_32_32_32 gives 2, not 4. Two-byte formats give 1, and the remaining ones fall
        // back to byte addressing.
        switch (data_format) {
        case DataFormat::Format32:
        case DataFormat::Format16_16:
        case DataFormat::Format10_11_11:
        case DataFormat::Format2_10_10_10:
        case DataFormat::Format8_8_8_8:
        case DataFormat::Format32_32:
        case DataFormat::Format16_16_16_16:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return 2;
        case DataFormat::Format16:
        case DataFormat::Format8_8:
            return 1;
        default:
            return 0;
        }
    default:
        return 2;
    }
}

// Runs once argument 0 holds the slot, and reads the V# back through the table to learn stride,
// swizzle and format.
void PatchBufferArgs(IR::Inst& inst, const Info& info) {
    const u32 slot = inst.Arg(0).U32();
    ASSERT(slot < info.buffers.size());
    const AmdGpu::Buffer buffer = info.buffers[slot].GetSharp(info);
    IR::IREmitter ir = EmitterBefore(inst);
    // The new address is computed in full before argument 1 is overwritten, because the
    // calculation still reads the instruction's original index and offset operands.
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, buffer.stride));
}

} // namespace

// The buffer type is part of the identity and keeps the GDS buffer, which has an empty fetch,
// apart from guest buffers. Types and flags are united, so the entry must satisfy every
// instruction that shares it.
u32 Descriptors::Add(const BufferResource& desc) {
    return AddOrMerge(
        buffer_resources, desc,
        [](const BufferResource& a, const BufferResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.buffer_type == b.buffer_type &&
                   a.post_op == b.post_op && a.post_op_dw1_mask == b.post_op_dw1_mask;
        },
        [](BufferResource& existing, const BufferResource& added) {
            existing.used_types |= added.used_types;
            existing.is_written |= added.is_written;
            existing.is_formatted |= added.is_formatted;
        });
}

// Array use and mip fallback describe the view that gets bound, so uses that differ in them cannot
// share a slot. Written, atomic and needs_native accumulate instead: a single write makes the
// whole slot a storage image.
u32 Descriptors::Add(const ImageResource& desc) {
    return AddOrMerge(
        image_resources, desc,
        [](const ImageResource& a, const ImageResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.is_array == b.is_array &&
                   a.mip_fallback_mode == b.mip_fallback_mode &&
                   a.constant_mip_index == b.constant_mip_index && a.post_op == b.post_op;
        },
        [](ImageResource& existing, const ImageResource& added) {
            existing.is_atomic |= added.is_atomic;
            existing.is_written |= added.is_written;
            existing.needs_native |= added.needs_native;
        });
}

// The compared fields are the ones PatchImageSharp fills in, so an equal entry has nothing left to
// merge. Depth-compare use is among them and keeps comparing and ordinary sampling of one S# in
// separate slots.
u32 Descriptors::Add(const SamplerResource& desc) {
    return AddOrMerge(
        sampler_resources, desc,
        [](const SamplerResource& a, const SamplerResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.post_op == b.post_op &&
                   a.post_op_tsharp_dw3_off == b.post_op_tsharp_dw3_off &&
                   a.is_depth == b.is_depth;
        },
        [](SamplerResource&, const SamplerResource&) {});
}

// Identified by location alone, so entries without a known location all share one slot.
u32 Descriptors::Add(const FMaskResource& desc) {
    return AddOrMerge(
        fmask_resources, desc,
        [](const FMaskResource& a, const FMaskResource& b) { return a.sharp_idx == b.sharp_idx; },
        [](FMaskResource&, const FMaskResource&) {});
}

// The instruction must not be null; callers test TryInst first, because constant words have no
// location.
SharpLocation SharpLocationFromSource(const IR::Inst* inst) {
    if (inst->GetOpcode() == Opcode::GetUserData) {
        return static_cast<SharpLocation>(inst->Arg(0).ScalarReg());
    }
    const u16 slot = GetFlatbufOffset(inst);
    // Offset 0 stands for a load without a flattened slot, so it can never be used as a real
    // location.
    if (slot == 0) {
        LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned");
        return NoSharpLocation;
    }
    return slot;
}

// Emits the address arithmetic before inst and returns an index in elements rather than bytes.
// Whatever the V# fixes, such as stride and swizzle, is folded in as constants, so the result only
// holds for a descriptor with the same values.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(
        flags.DataFormat() != AmdGpu::DataFormat::FormatInvalid
            ? flags.DataFormat()
            : static_cast<AmdGpu::DataFormat>(buffer.data_format));
    const u32 shift = BufferAddressShift(inst, data_format);
    const u32 mask = (1u << shift) - 1;
    const u32 inst_offset = static_cast<u32>(flags.inst_offset);
    const IR::U32 soffset = IR::GetBufferSOffsetArg(&inst);

    // With a constant offset the shift can be folded into the constants, provided stride and
    // offset are both multiples of the element size. A stride of 16 and an offset of 8 with shift
    // 2 become index * 4 + 2, with no shift at run time. Were either not a multiple, shifting the
    // terms separately would lose a carry between them.
    if (flags.index_enable && !flags.voffset_enable && soffset.IsImmediate() &&
        !buffer.swizzle_enable && (stride & mask) == 0 && !buffer.add_tid_enable &&
        ((soffset.U32() + inst_offset) & mask) == 0) {
        const IR::U32 index = IR::GetBufferIndexArg(&inst);
        return IR::U32{ir.IAdd(IR::U32{ir.IMul(index, ir.Imm32(stride >> shift))},
                               ir.Imm32((soffset.U32() + inst_offset) >> shift))};
    }

    IR::U32 index = ir.Imm32(0u);
    if (flags.index_enable) {
        index = IR::U32{ir.IAdd(index, IR::GetBufferIndexArg(&inst))};
    }
    if (buffer.add_tid_enable) {
        ASSERT_MSG(info.sw_stage == SwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        // The lane number is added on top of any index, so each lane gets its own record even when
        // the instruction supplies no index.
        index = IR::U32{ir.IAdd(index, ir.LaneId())};
    }
    // Instruction offset and soffset always count; the offset register joins only when the
    // instruction enables it.
    IR::U32 offset{ir.IAdd(ir.Imm32(inst_offset), soffset)};
    if (flags.voffset_enable) {
        offset = IR::U32{ir.IAdd(offset, IR::GetBufferVOffsetArg(&inst))};
    }
    const IR::U32 stride_imm = ir.Imm32(static_cast<u32>(buffer.stride));
    IR::U32 address;
    if (!buffer.swizzle_enable) {
        address = IR::U32{ir.IAdd(IR::U32{ir.IMul(index, stride_imm)}, offset)};
    } else {
        // A swizzled buffer interleaves index_stride records in pieces of element_size bytes. With
        // stride 16, index stride 8 and element size 4, index 10 and offset 4 split into 1 and 2,
        // and 1 and 0. The row is 1 * 16 + 1 * 4 = 20, and the address 20 * 8 + 2 * 4 + 0 = 168,
        // where a linear buffer would give 164.
        const IR::U32 index_stride = ir.Imm32(buffer.GetIndexStride());
        const IR::U32 element_size = ir.Imm32(buffer.GetElementSize());
        const IR::U32 index_msb = ir.IDiv(index, index_stride);
        const IR::U32 index_lsb = ir.IMod(index, index_stride);
        const IR::U32 offset_msb = ir.IDiv(offset, element_size);
        const IR::U32 offset_lsb = ir.IMod(offset, element_size);
        const IR::U32 row{ir.IAdd(IR::U32{ir.IMul(index_msb, stride_imm)},
                                  IR::U32{ir.IMul(offset_msb, element_size)})};
        address = IR::U32{
            ir.IAdd(IR::U32{ir.IAdd(IR::U32{ir.IMul(row, index_stride)},
                                    IR::U32{ir.IMul(index_lsb, element_size)})},
                    offset_lsb)};
    }
    // The shift comes last, on the complete byte address, because the single terms need not be
    // multiples of the element size here. Low bits that do not fill an element are dropped.
    if (shift != 0) {
        address = IR::U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
    }
    return address;
}

// Takes two walks over the same list: the first fills the tables and hands out slots, the second
// rewrites operands from the finished tables. One combined walk would be wrong, since a later
// write can turn an image that was already handled into a storage image, and its earlier reads
// would then lack the shader swizzle.
void ResourcePatchingPass(Info& info, const ResourceDiscoveryList& resources,
                          const Profile& profile) {
    Descriptors descriptors{info};
    for (const ResourceDiscovery& entry : resources) {
        IR::Inst& inst = *entry.user;
        if (IsBufferInstruction(inst)) {
            PatchBufferSharp(inst, entry.sharps[0], descriptors, profile);
        } else if (IsImageInstruction(inst)) {
            PatchImageSharp(inst, entry, info, descriptors, profile);
        }
    }
    for (const ResourceDiscovery& entry : resources) {
        IR::Inst& inst = *entry.user;
        if (IsBufferInstruction(inst)) {
            // A constant buffer read keeps its own offset operand, so it needs the slot and
            // nothing more.
            if (inst.GetOpcode() != Opcode::ReadConstBuffer) {
                PatchBufferArgs(inst, info);
            }
        } else if (IsImageInstruction(inst)) {
            PatchImageArgs(inst, info);
        } else if (IsDataRingInstruction(inst)) {
            // These have no descriptor to register in the first walk. Adding their buffer only now
            // places its slot after those of all guest buffers.
            PatchGlobalDataShareAccess(inst, info, descriptors);
        }
    }
}

} // namespace Shader::Optimization
