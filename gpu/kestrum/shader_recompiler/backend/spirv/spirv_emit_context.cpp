/*
 * Builds the module-level part of a SPIR-V shader from the program's Info, the runtime state and
 * the host profile. The constructor declares types and constants first, then interface variables,
 * shared memory and descriptors, each step using ids left in members by earlier ones. Buffers,
 * images and samplers draw descriptor numbers from one running counter, so their order is part of
 * the layout. Global variables are also collected in a list for the entry point. The remaining
 * methods emit instructions inside a function body: operands, branches, bounded shared-memory
 * pointers and values computed once from push data or built-ins.
 */
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_sharps.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// IR types are bit flags, so a set can hold several at once and one overlapping bit is enough.
bool HasType(IR::Type set, IR::Type type) {
    return (set & type) != IR::Type::Void;
}

// Physical addressing is chosen for shaders that follow raw 64-bit addresses. The vertex condition
// repeats the guard of DefineMotionAddresses and has to change together with it; both test the
// stages before they read the vertex part of the runtime info.
spv::AddressingModel AddressingModelOf(const Info& info, const RuntimeInfo& runtime_info) {
    const bool vertex_motion = info.sw_stage == SwStage::Vertex &&
                               info.hw_stage == HwStage::Vertex &&
                               runtime_info.hw.vs.motion_vectors;
    return info.uses_dma || vertex_motion ? spv::AddressingModel::PhysicalStorageBuffer64
                                          : spv::AddressingModel::Logical;
}

// Gives a debug name to the buffers with a fixed role. Guest buffers leave the switch because
// DefineBuffer builds a numbered name for them.
std::string_view NameOf(BufferType type) {
    switch (type) {
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    case BufferType::Guest:
        break;
    }
    return "";
}

// Covers the unsigned formats AtomicImageFormat can return. One added there must be added here
// too: DefineImages derives the texel type from this answer, and SPIR-V wants an integer format
// paired with an integer texel type.
bool IsUnsigned(spv::ImageFormat format) {
    switch (format) {
    case spv::ImageFormat::R16ui:
    case spv::ImageFormat::R32ui:
    case spv::ImageFormat::Rg32ui:
    case spv::ImageFormat::Rgba8ui:
    case spv::ImageFormat::Rgba32ui:
        return true;
    default:
        return false;
    }
}

// The storage format of an atomic image.
spv::ImageFormat AtomicImageFormat(const AmdGpu::Image& image, bool is_integer, bool is_signed) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    const auto data = static_cast<DataFormat>(image.data_format);
    const auto num = static_cast<NumberFormat>(image.num_format);
    const bool unorm = num == NumberFormat::Unorm || num == NumberFormat::Ubnorm;
    const bool uint = num == NumberFormat::Uscaled || num == NumberFormat::Uint;
    // SPIR-V has no normalised 32-bit formats, so normalised 32-bit channels are declared as plain
    // integers. Format32 with Unorm becomes R32ui, for example, and IsUnsigned then makes its
    // texels unsigned words.
    const bool uint32 = uint || num == NumberFormat::Unorm;
    const bool sint32 =
        num == NumberFormat::Sscaled || num == NumberFormat::Sint || num == NumberFormat::SnormNz;
    const bool is_float = num == NumberFormat::Float;
    switch (data) {
    case DataFormat::Format8:
        if (unorm) {
            return spv::ImageFormat::R8;
        }
        break;
    case DataFormat::Format16:
        if (is_float) {
            return spv::ImageFormat::R16f;
        }
        if (uint) {
            return spv::ImageFormat::R16ui;
        }
        break;
    case DataFormat::Format8_8:
        if (unorm) {
            return spv::ImageFormat::Rg8;
        }
        break;
    case DataFormat::Format32:
        if (uint32) {
            return spv::ImageFormat::R32ui;
        }
        if (sint32) {
            return spv::ImageFormat::R32i;
        }
        if (is_float) {
            return spv::ImageFormat::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (num == NumberFormat::Snorm) {
            return spv::ImageFormat::Rg16Snorm;
        }
        if (is_float) {
            return spv::ImageFormat::Rg16f;
        }
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (is_float) {
            return spv::ImageFormat::R11fG11fB10f;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (unorm) {
            return spv::ImageFormat::Rgba8;
        }
        if (uint) {
            return spv::ImageFormat::Rgba8ui;
        }
        break;
    case DataFormat::Format32_32:
        if (uint32) {
            return spv::ImageFormat::Rg32ui;
        }
        if (is_float) {
            return spv::ImageFormat::Rg32f;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (unorm) {
            return spv::ImageFormat::Rgba16;
        }
        if (is_float) {
            return spv::ImageFormat::Rgba16f;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (uint32) {
            return spv::ImageFormat::Rgba32ui;
        }
        if (is_float) {
            return spv::ImageFormat::Rgba32f;
        }
        break;
    default:
        break;
    }
    // An atomic image must still be declared (its binding and handle depend
    // on it): a 32-bit format of its class keeps the atomics valid.
    if (!is_integer) {
        return spv::ImageFormat::R32f;
    }
    // Reached by integer images whose layout has no match above: Format16 with Sint passes both
    // tests of its case and ends as R32i, Format8_8 with Uint as R32ui.
    return is_signed ? spv::ImageFormat::R32i : spv::ImageFormat::R32ui;
}

} // namespace

// Runs the module-level declarations once, in dependency order. The descriptor counters start from
// the values the caller passes in, not from zero.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_)
    : Sirit::Module(profile_.supported_spirv), info{info_}, runtime_info{runtime_info_},
      profile{profile_}, hw_stage{info_.hw_stage}, sw_stage{info_.sw_stage}, binding{binding_} {
    SetMemoryModel(AddressingModelOf(info, runtime_info), spv::MemoryModel::GLSL450);
    // An OpString has no effect on execution; it leaves the program hash readable in the module,
    // in hexadecimal.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // The types must come first, because each later step passes their ids on. Buffers, images and
    // samplers then take descriptor numbers in exactly this order, so swapping two of these calls
    // renumbers the bindings and the pipeline's descriptor layout no longer matches.
    DefineArithmeticTypes();
    DefineInterfaces();
    DefineSharedMemory();
    DefineBuffers();
    DefineImages();
    DefineSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Fills the type, constant and pointer-type members. In the vector arrays the index is the
// component count: slot 1 holds the scalar and slots 2 to 4 the vectors. Types behind a condition
// leave their ids unset, so code that uses them must depend on the same condition.
void EmitContext::DefineArithmeticTypes() {
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    // A width the device lacks is not declared at all: the driver stops a
    // program that needs it before the context is built.
    if (profile.support_int8) {
        U8 = Name(TypeInt(8, false), "u8_id");
        S8 = Name(TypeInt(8, true), "i8_id");
    }
    if (profile.support_int16) {
        U16 = Name(TypeInt(16, false), "u16_id");
        S16 = Name(TypeInt(16, true), "i16_id");
    }
    // SPIR-V ties 16-bit and 64-bit floats to capabilities of their own, so they are declared on
    // the shader's use of them, unlike the integer widths, which follow the device.
    if (info.uses_fp16) {
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeInt(32, true), "i32_id");
    U32[1] = Name(TypeInt(32, false), "u32_id");
    if (profile.support_int64) {
        U64 = Name(TypeInt(64, false), "u64_id");
    }
    // Two to four components are the vector sizes an ordinary shader module may declare. The
    // scalars above must exist first, as each vector type is built from one.
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = Name(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = Name(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = Name(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = Name(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = Name(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = Name(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }

    // Shared constants, so that Def and the emitters can refer to common values by id. Those of 8,
    // 16 and 64 bits repeat the conditions of their types, since a constant needs a valid type id.
    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    if (profile.support_int8) {
        u8_one_value = Constant(U8, 1U);
        u8_zero_value = Constant(U8, 0U);
    }
    if (profile.support_int16) {
        u16_zero_value = Constant(U16, 0U);
    }
    u32_one_value = Constant(U32[1], 1U);
    u32_zero_value = Constant(U32[1], 0U);
    f32_zero_value = Constant(F32[1], 0.0f);
    if (profile.support_int64) {
        u64_one_value = Constant(U64, u64{1});
        u64_zero_value = Constant(U64, u64{0});
    }
    // The bit pattern of 2*pi as a 32-bit float, about 6.2831855. It is passed as an unsigned word
    // to keep the exact bits; turned into a float by value it would be about 1.09 billion.
    pi_x2 = Constant(F32[1], 0x40C90FDBU);

    // An access chain must return a pointer in the storage class of its base variable, hence
    // separate pointer types for inputs and outputs of the same scalar.
    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");
    // Instructions such as OpUMulExtended return both halves of their result in a structure of two
    // equal members. The frexp structures pair the significand with a signed exponent.
    full_result_i32x2 = Name(TypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
    // The PhysicalStorageBuffer class needs the physical addressing model, which AddressingModelOf
    // selects under this same flag.
    if (info.uses_dma) {
        physical_pointer_type_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

void EmitContext::DefineInterfaces() {
    DefinePushDataBlock();
    DefineMotionAddresses();
    DefineInputs();
    DefineOutputs();
}

// Turns an IR operand into a SPIR-V id. The result of an instruction is the id recorded on it when
// it was emitted, so definitions have to be emitted before their uses; an immediate becomes a
// module constant of its type.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        // Zero is not a valid SPIR-V id, so it can stand for an instruction that has not been
        // emitted yet.
        const u32 definition = value.Inst()->definition;
        // Phis are patched after the body: nothing else may come before its definition.
        ASSERT_MSG(definition != 0, "Forward identity declaration");
        return Id{definition};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        // Void gives an invalid id, which callers can detect with ValidId.
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return Constant(U32[1], value.U32());
    // The 64-bit cases rely on U64 and F64[1], which exist only if the device supports 64-bit
    // integers or the shader uses 64-bit floats.
    case IR::Type::U64:
        return Constant(U64, value.U64());
    case IR::Type::F32:
        return Constant(F32[1], value.F32());
    case IR::Type::F64:
        return Constant(F64[1], value.F64());
    // This is the id of an OpString, fit for operands that take debug text but not for arithmetic.
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

// Creates a module-scope variable of the given value type and adds it to the interface list.
// Without a built-in the variable carries no decoration yet, and the caller must add the location
// or the set and binding it needs.
Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage_class, std::optional<Id> initializer) {
    const Id pointer_type = TypePointer(storage_class, type);
    const Id id = AddGlobalVariable(pointer_type, storage_class, initializer);
    if (builtin) {
        Decorate(id, spv::Decoration::BuiltIn, *builtin);
    }
    // Newer SPIR-V versions want the entry point to name all the global variables it uses, not
    // just inputs and outputs. That is why buffers, images, samplers and shared memory are added
    // to this list as well.
    interfaces.push_back(id);
    return id;
}

// Starts a block and remembers its label. Selection takes its phi predecessors from last_label, so
// a block opened without this method would leave a stale label there and make the phi invalid.
Id EmitContext::OpenLabel(Id label) {
    last_label = AddLabel(label);
    return last_label;
}

// Emits a structured if, with an optional else, and returns the merged value, or an invalid id if
// no result type is given. Without an else body the false edge goes straight to the merge block
// and yields else_value, which must therefore be defined before the selection. The bodies must
// leave their last block open, because the branch to the merge block is added here.
Id EmitContext::Selection(Id condition, const std::function<Id()>& then_body,
                             const std::function<Id()>& else_body, Id result_type,
                             Id else_value) {
    const Id then_label = OpLabel();
    const Id else_label = else_body ? OpLabel() : Id{};
    const Id merge_label = OpLabel();
    // Saved before a new label is opened: this is the block that ends in the conditional branch,
    // and so the phi's predecessor if there is no else body.
    const Id header = last_label;
    // SPIR-V requires the merge instruction directly before the conditional branch; nothing may be
    // emitted between the two.
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(condition, then_label, else_body ? else_label : merge_label);
    OpenLabel(then_label);
    const Id then_value = then_body();
    // Read after the body has run, since the body may open blocks itself. With a nested Selection
    // the branch leaves from the inner merge block, not from then_label, and a phi must name the
    // block that really branches.
    const Id then_last = last_label;
    OpBranch(merge_label);
    Id else_last = header;
    if (else_body) {
        OpenLabel(else_label);
        else_value = else_body();
        else_last = last_label;
        OpBranch(merge_label);
    }
    // From here on the merge block is the current one, so an enclosing Selection picks up this
    // label as the end of its body.
    OpenLabel(merge_label);
    if (!ValidId(result_type)) {
        return Id{};
    }
    return OpPhi(result_type, then_value, then_last, else_value, else_last);
}

// Turns a byte offset into a pointer to an element of 2, 4 or 8 bytes, and a flag telling whether
// the offset lay inside shared memory. The pointer is clamped to the last element, so it is valid
// either way; what to do with an out-of-range access is left to the caller. With 1024 bytes and
// width 4 there are 256 elements: offset 1030 gives index 257, the flag is false and the pointer
// refers to element 255.
EmitContext::SharedElement EmitContext::SharedMemoryElement(u32 width, Id byte_offset) {
    Id variable;
    Id pointer_type;
    switch (width) {
    case 2:
        variable = shared_memory_u16;
        pointer_type = shared_u16;
        break;
    case 4:
        variable = shared_memory_u32;
        pointer_type = shared_u32;
        break;
    case 8:
        variable = shared_memory_u64;
        pointer_type = shared_u64;
        break;
    default:
        UNREACHABLE_MSG("Shared memory width {}", width);
    }
    // DefineSharedMemory creates variables just for the widths in info.shared_types, so the
    // emitted accesses and that set must agree.
    ASSERT_MSG(ValidId(variable), "The shader declares no {}-byte shared memory", width);
    const u32 length = SharedMemoryLength(width);
    // The width is a power of two, so its trailing zeros are its logarithm: 2, 4 and 8 give shifts
    // of 1, 2 and 3. The shift drops the low bits, so offset 6 at width 4 selects element 1.
    const u32 shift = static_cast<u32>(std::countr_zero(width));
    const Id index = OpShiftRightLogical(U32[1], byte_offset, Constant(U32[1], shift));
    // The subtraction cannot wrap, because SharedMemoryLength returns at least 1.
    const Id last = Constant(U32[1], length - 1);
    const Id in_range = OpULessThanEqual(U1[1], index, last);
    const Id clamped = OpUMin(U32[1], index, last);
    // With several types each array is wrapped in a structure, and the extra zero selects its
    // member. This test must stay the same as count > 1 in DefineSharedMemory, or the chain has
    // the wrong depth.
    const Id pointer = std::popcount(static_cast<u32>(info.shared_types)) > 1
                           ? OpAccessChain(pointer_type, variable, u32_zero_value, clamped)
                           : OpAccessChain(pointer_type, variable, clamped);
    return {pointer, in_range};
}

// Number of elements that cover scratch and guest shared memory together, rounded up: 10 bytes in
// elements of 4 give (10 + 3) / 4 = 3. Declaration and clamping both use it, which keeps the bound
// equal to the array length. It reads the compute part of the runtime info and so belongs to
// compute shaders.
u32 EmitContext::SharedMemoryLength(u32 element_size) const {
    const u32 size = info.shared_memory_scratch_size + runtime_info.hw.cs.shared_memory_size;
    // A shader that declares no size still gets one element: an array of 0 is invalid.
    return std::max((size + element_size - 1) / element_size, 1U);
}

// Declares the built-in on first use and returns the same variable afterwards. That first use may
// come while the body is being emitted, so the entry point must be declared after the body for its
// interface list to include this variable.
Id EmitContext::SubgroupLocalInvocationId() {
    if (!ValidId(subgroup_local_invocation_id)) {
        AddCapability(spv::Capability::GroupNonUniform);
        subgroup_local_invocation_id = DefineVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        // Vulkan requires integer inputs of a fragment shader to be flat, as they cannot be
        // interpolated.
        if (sw_stage == SwStage::Fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return subgroup_local_invocation_id;
}

// Declares the push-constant block. Types, names and offsets are parallel arrays: a member has to
// be inserted at the same position in all three, and the result must match the structure the host
// fills in.
void EmitContext::DefinePushDataBlock() {
    const std::array<Id, 13> members{F32[1], F32[1], F32[1], F32[1], U32[4], U32[4], U32[4],
                                     U32[4], U32[4], U32[4], U32[2], U32[1], U32[1]};
    static constexpr std::array<std::string_view, 13> names{
        "xoffset",  "yoffset",      "xscale",       "yscale",       "ud_regs0",
        "ud_regs1", "ud_regs2",     "ud_regs3",     "buf_offsets0", "buf_offsets1",
        "buf_offsets2", "motion_param", "scene_size"};
    // The block ends at 124 + 4 = 128 bytes, the push-constant size every Vulkan device
    // guarantees, so there is no room to grow. The buffer offsets take bytes 80 to 119: two
    // vectors of 16 bytes and one of 8.
    static constexpr std::array<u32, 13> offsets{0,  4,  8,  12,  16,  32, 48,
                                                 64, 80, 96, 112, 120, 124};
    const Id struct_type = Name(TypeStruct(std::span<const Id>(members)), "AuxData");
    Decorate(struct_type, spv::Decoration::Block);
    for (u32 member = 0; member < members.size(); ++member) {
        MemberName(struct_type, member, names[member]);
        MemberDecorate(struct_type, member, spv::Decoration::Offset, offsets[member]);
    }
    push_data_block = DefineVariable(struct_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

// Declares a uniform block of two 64-bit values for vertex shaders that produce motion vectors.
// Its set and binding are fixed constants, so the running descriptor counter is left untouched.
void EmitContext::DefineMotionAddresses() {
    if (sw_stage != SwStage::Vertex || hw_stage != HwStage::Vertex ||
        !runtime_info.hw.vs.motion_vectors) {
        return;
    }
    const Id struct_type = TypeStruct(U64, U64);
    Decorate(struct_type, spv::Decoration::Block);
    MemberDecorate(struct_type, 0, spv::Decoration::Offset, 0U);
    MemberDecorate(struct_type, 1, spv::Decoration::Offset, 8U);
    motion_addresses = DefineVariable(struct_type, std::nullopt, spv::StorageClass::Uniform);
    Decorate(motion_addresses, spv::Decoration::DescriptorSet, MotionVectors::DescriptorSet);
    Decorate(motion_addresses, spv::Decoration::Binding, MotionVectors::AddressBinding);
    Name(motion_addresses, "motion_addresses");
}

// Declares one workgroup variable per element type the shader uses. With a single type this is a
// plain array; with several, the variables are different views of the same bytes, which takes
// explicit layouts.
void EmitContext::DefineSharedMemory() {
    const IR::Type types = info.shared_types;
    const u32 count = std::popcount(static_cast<u32>(types));
    if (count == 0) {
        return;
    }
    ASSERT(info.hw_stage == HwStage::Compute);
    // Writes its results through the three references: the variable, the pointer type of one
    // element, which access chains return, and the pointer type of the whole variable.
    const auto define = [&](IR::Type type, Id element, u32 element_size, std::string_view name,
                            Id& variable, Id& element_pointer, Id& variable_pointer) {
        if (!HasType(types, type)) {
            return;
        }
        const Id array_type = TypeArray(element, Constant(U32[1], SharedMemoryLength(element_size)));
        Id variable_type = array_type;
        // Overlapping workgroup variables must be Block structures with explicit offsets and
        // strides. All of them start at offset 0, so that the same byte offset reaches the same
        // memory through each view.
        if (count > 1) {
            variable_type = TypeStruct(array_type);
            Decorate(variable_type, spv::Decoration::Block);
            MemberDecorate(variable_type, 0, spv::Decoration::Offset, 0U);
        }
        variable_pointer = TypePointer(spv::StorageClass::Workgroup, variable_type);
        variable = AddGlobalVariable(variable_pointer, spv::StorageClass::Workgroup);
        Name(variable, name);
        interfaces.push_back(variable);
        if (count > 1) {
            Decorate(array_type, spv::Decoration::ArrayStride, element_size);
            // Tells the compiler that a write through one variable may change what another reads;
            // without it, loads could be reordered across such writes.
            Decorate(variable, spv::Decoration::Aliased);
        }
        element_pointer = TypePointer(spv::StorageClass::Workgroup, element);
    };
    define(IR::Type::U16, U16, 2, "shared_mem_u16", shared_memory_u16, shared_u16,
           shared_memory_u16_type);
    define(IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_memory_u32, shared_u32,
           shared_memory_u32_type);
    define(IR::Type::U64, U64, 8, "shared_mem_u64", shared_memory_u64, shared_u64,
           shared_memory_u64_type);
}

// Declares one typed view of a buffer: a structure holding a runtime array of data_type, whose
// size in bytes must be 1 << element_shift. The descriptor counter is read but not advanced, so
// several views of one resource share a binding.
EmitContext::BufferSpv EmitContext::DefineBuffer(bool is_written, bool is_coherent,
                                                 u32 element_shift, BufferType type,
                                                 Id data_type) {
    // Equal element types return the same array and structure ids on later calls, which makes the
    // array id usable as the key for what has been decorated.
    const Id record_array_type = TypeRuntimeArray(data_type);
    const Id struct_type = TypeStruct(record_array_type);
    // Decorations are not deduplicated, while equal types are: decorate once.
    if (std::find(buf_type_ids.begin(), buf_type_ids.end(), record_array_type) ==
        buf_type_ids.end()) {
        // The stride in bytes follows from the shift: 3 gives 8 for 64-bit elements, 0 gives 1 for
        // bytes.
        Decorate(record_array_type, spv::Decoration::ArrayStride, 1U << element_shift);
        Decorate(struct_type, spv::Decoration::Block);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, 0U);
        buf_type_ids.push_back(record_array_type);
    }
    const Id struct_pointer_type = TypePointer(spv::StorageClass::StorageBuffer, struct_type);
    const Id pointer_type = TypePointer(spv::StorageClass::StorageBuffer, data_type);
    const Id id = AddGlobalVariable(struct_pointer_type, spv::StorageClass::StorageBuffer);
    Decorate(id, spv::Decoration::Binding, binding.unified);
    Decorate(id, spv::Decoration::DescriptorSet, 0U);
    // Coherent is considered for written buffers alone; a buffer that is just read is marked
    // NonWritable whatever is_coherent says.
    if (!is_written) {
        Decorate(id, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(id, spv::Decoration::Coherent);
    }
    if (type == BufferType::Guest) {
        Name(id, fmt::format("ssbo_{}", binding.buffer));
    } else {
        Name(id, NameOf(type));
    }
    interfaces.push_back(id);
    return {id, pointer_type};
}

// Adds one definition per buffer resource, in the order of info.buffers, with a view for each
// element type in use. DefineBufferProperties relies on both lists having the same indices.
void EmitContext::DefineBuffers() {
    for (const BufferResource& desc : info.buffers) {
        const AmdGpu::Buffer sharp = ReadBufferSharp(desc, info);
        const bool is_coherent = desc.buffer_type == BufferType::SharedMemory || sharp.mtype == 3;
        switch (desc.buffer_type) {
        case BufferType::FaultBuffer:
            // Taken before the definition is appended, so the current size is the index it is
            // about to get.
            fault_buffer_index = buffers.size();
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = buffers.size();
            break;
        case BufferType::Flatbuf:
            flatbuf_index = buffers.size();
            break;
        default:
            break;
        }
        // binding.buffer counts buffers alone and later selects the offset byte in the push data,
        // while binding.unified counts descriptors of all kinds. The reference stays valid because
        // the list does not grow again until the next iteration.
        BufferDefinition& definition =
            buffers.emplace_back(BufferDefinition{binding.buffer++, desc.buffer_type});
        // The shift has to be the logarithm of the element's size in bytes. A buffer read as both
        // U32 and F32 gets two variables on the same binding.
        const auto view = [&](IR::Type type, u32 shift, Id data_type, PointerType alias) {
            if (HasType(desc.used_types, type)) {
                definition[alias] =
                    DefineBuffer(desc.is_written, is_coherent, shift, desc.buffer_type, data_type);
            }
        };
        view(IR::Type::U64, 3, U64, PointerType::U64);
        view(IR::Type::U32, 2, U32[1], PointerType::U32);
        view(IR::Type::F32, 2, F32[1], PointerType::F32);
        view(IR::Type::U16, 1, U16, PointerType::U16);
        view(IR::Type::U8, 0, U8, PointerType::U8);
        // Advanced once per resource, however many views were declared, since the views share one
        // descriptor.
        ++binding.unified;
    }
}

// Declares one variable per image resource and records what the emitters need to access it. The
// format is settled first, then the texel type that goes with it, then the shape and the bindings.
void EmitContext::DefineImages() {
    bool any_atomic = false;
    for (u32 index = 0; index < info.images.size(); ++index) {
        const ImageResource& desc = info.images[index];
        const AmdGpu::Image image = ReadImageSharp(desc, info);
        const AmdGpu::NumberFormat num_format = image.GetNumberFmt();
        const bool sint_number = num_format == AmdGpu::NumberFormat::Sint;
        // Atomic operations need an image with a declared format; the others stay Unknown and
        // leave the format to the bound view.
        spv::ImageFormat format =
            desc.is_atomic ? AtomicImageFormat(
                                 image, num_format == AmdGpu::NumberFormat::Uint || sint_number,
                                 sint_number)
                           : spv::ImageFormat::Unknown;
        // A float image takes no integer atomic. Unless the native float
        // minimum and maximum reach it, its texels are declared as unsigned
        // words (bound through a view of the same size with an unsigned
        // format): the integer atomics, the sign-split minimum and maximum
        // among them, then apply, and reads and writes carry the floats as
        // bit patterns, as for any integer image.
        if (format == spv::ImageFormat::R32f &&
            !(info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max)) {
            format = spv::ImageFormat::R32ui;
        }
        // The texel type follows the declared format, which for an atomic
        // image may be integer where the number format is not.
        const bool is_uint = num_format == AmdGpu::NumberFormat::Uint || IsUnsigned(format);
        // Unsigned takes precedence over signed, and float is what remains. A Format32 float image
        // without native minimum and maximum has become R32ui above, so its texels are declared as
        // U32 although its number format is Float.
        const bool is_sint = sint_number || format == spv::ImageFormat::R32i;
        const VectorIds& data_types = is_uint ? U32 : is_sint ? S32 : F32;
        // The Sampled operand of OpTypeImage: 1 for an image used with a sampler, 2 for a storage
        // image.
        const u32 sampled = desc.is_written ? 2 : 1;
        const AmdGpu::ImageType view_type = image.GetViewType(desc.is_array);
        const Id sampled_scalar = data_types[1];
        Id image_type;
        switch (view_type) {
        case AmdGpu::ImageType::Color1D:
            // After the dimension come depth (0, not a depth image), arrayed and multisampled; the
            // cases differ in the dimension and the last two.
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim1D, 0, false, false, sampled, format);
            break;
        case AmdGpu::ImageType::Color1DArray:
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim1D, 0, true, false, sampled, format);
            break;
        case AmdGpu::ImageType::Color2D:
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim2D, 0, false, false, sampled, format);
            break;
        case AmdGpu::ImageType::Color2DArray:
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim2D, 0, true, false, sampled, format);
            break;
        case AmdGpu::ImageType::Color3D:
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim3D, 0, false, false, sampled, format);
            break;
        case AmdGpu::ImageType::Color2DMsaa:
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim2D, 0, false, true, sampled, format);
            break;
        case AmdGpu::ImageType::Color2DMsaaArray:
            // Declared like every other image, so that handles and the layout
            // stay in step with the resource list.
            image_type = TypeImage(sampled_scalar, spv::Dim::Dim2D, 0, true, true, sampled, format);
            break;
        default:
            UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(view_type));
        }
        const u32 num_bindings = desc.NumBindings(info);
        // With DynamicIndex the variable is an array of num_bindings images, so that the shader
        // can choose one by an index known at run time.
        const Id variable_type =
            desc.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex
                ? TypeArray(image_type, Constant(U32[1], num_bindings))
                : image_type;
        const Id pointer_type = TypePointer(spv::StorageClass::UniformConstant, variable_type);
        const Id id = AddGlobalVariable(pointer_type, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, binding.unified);
        Decorate(id, spv::Decoration::DescriptorSet, 0U);
        // Advances by the full count, also where the variable is a single array placed at the
        // first number. With 5 as the current number and a count of 3, this image is decorated
        // with 5 and the next resource gets 8.
        binding.unified += num_bindings;
        Name(id, fmt::format("{}_{}{}", hw_stage, "img", index));
        // data_types points at a member array of this context, so the definition must not outlive
        // it. Storage images keep the scalar as sampled_type, as no sampler is combined with them.
        // is_integer also holds for float images declared as unsigned words, whose texels the
        // emitters must treat as bit patterns.
        images.push_back(TextureDefinition{
            .data_types = &data_types,
            .id = id,
            .sampled_type = desc.is_written ? sampled_scalar : TypeSampledImage(image_type),
            .image_type = image_type,
            .view_type = view_type,
            .is_integer = is_uint || is_sint,
            .is_storage = desc.is_written,
            .mip_fallback_mode = desc.mip_fallback_mode,
        });
        interfaces.push_back(id);
        any_atomic |= desc.is_atomic;
    }
    // OpImageTexelPointer returns a pointer in the Image class, which atomics work on; without an
    // atomic image these types have no use.
    if (any_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
}

// Gives each sampler its own descriptor, numbered after the buffers and images. The samplers share
// one type, declared just when there is at least one.
void EmitContext::DefineSamplers() {
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (u32 index = 0; index < info.samplers.size(); ++index) {
        const Id id =
            AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, binding.unified++);
        Decorate(id, spv::Decoration::DescriptorSet, 0U);
        Name(id, fmt::format("{}_{}{}", hw_stage, "samp", index));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

// Loads the byte offset of each guest buffer from the push data and derives the offsets in larger
// elements. It emits instructions, so it has to run inside a function, in a block that dominates
// the uses of the offsets.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (size_t index = 0; index < buffers.size(); ++index) {
        BufferDefinition& buffer = buffers[index];
        // Buffers with a fixed role have no adjustment, and their offset ids stay unset.
        if (buffer.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = buffer.binding;
        // PushData::buf_offsets has one byte per buffer index.
        ASSERT_MSG(b < MaxBuffers, "Buffer index {} has no offset byte", b);
        // Finds byte b in vectors of four words. For b = 21 the vector is 21 / 16 = 1, the word
        // (21 / 4) % 4 = 1 and the first bit (8 * 21) % 32 = 8, so bits 8 to 15 are extracted. The
        // result is at most 255.
        const Id pointer =
            OpAccessChain(push_u32, push_data_block, Constant(U32[1], PushBufOffsets0 + b / 16),
                          Constant(U32[1], (b / 4) % 4));
        const Id dword = OpLoad(U32[1], pointer);
        const Id offset = OpBitFieldUExtract(U32[1], dword, Constant(U32[1], (8 * b) % 32),
                                             Constant(U32[1], 8U));
        Name(offset, fmt::format("buf{}_off", b));
        buffer.offsets[static_cast<size_t>(PointerSize::B8)] = offset;
        const IR::Type used = info.buffers[index].used_types;
        // Converts the byte offset to elements, for widths the shader uses: 24 bytes become 12, 6
        // or 3 elements. The shift drops a remainder, so the offset must be a multiple of the
        // element size.
        const auto shifted = [&](IR::Type type, u32 shift, std::string_view name,
                                 PointerSize size) {
            if (HasType(used, type)) {
                const Id value = OpShiftRightLogical(U32[1], offset, Constant(U32[1], shift));
                Name(value, fmt::format("buf{}_{}", b, name));
                buffer.offsets[static_cast<size_t>(size)] = value;
            }
        };
        shifted(IR::Type::U16, 1, "word_off", PointerSize::B16);
        shifted(IR::Type::U32, 2, "dword_off", PointerSize::B32);
        shifted(IR::Type::U64, 3, "qword_off", PointerSize::B64);
    }
}

// Reads the per-vertex inputs of a fragment shader at all three vertices of the triangle, without
// interpolation. Like the other code that emits instructions, it must run inside a function and
// ahead of the first use of the values.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_shader_explicit_vertex_parameter) {
        return;
    }
    const u32 num_inputs = std::min<u32>(runtime_info.hw.fs.num_inputs, 32);
    for (u32 i = 0; i < num_inputs; ++i) {
        const auto& input = runtime_info.hw.fs.inputs[i];
        if (input.IsDefault() && !input.is_flat) {
            continue;
        }
        if (info.fs_interpolation[i].primary != Qualifier::PerVertex) {
            continue;
        }
        SpirvAttribute& param = input_params[i];
        const Id variable = param.id;
        for (u32 vertex = 0; vertex < 3; ++vertex) {
            param.id_array[vertex] = OpInterpolateAtVertexAMD(F32[param.num_components], variable,
                                                              Constant(U32[1], vertex));
        }
        // From now on id_array holds loaded values, not pointers, so readers of the attribute must
        // not load from them again.
        param.is_loaded = true;
    }
}

// Flattens the workgroup's position to one index, with x changing fastest: x + y * num_x + z *
// num_x * num_y. For counts (4, 3, 2), position (1, 2, 1) gives 1 + 8 + 12 = 21. Both built-in
// variables must have been declared before, and the result holds for later code that this block
// dominates.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id num = OpLoad(U32[3], num_workgroups_id);
    const Id x = OpCompositeExtract(U32[1], id, 0U);
    const Id y = OpCompositeExtract(U32[1], id, 1U);
    const Id z = OpCompositeExtract(U32[1], id, 2U);
    const Id num_x = OpCompositeExtract(U32[1], num, 0U);
    const Id num_y = OpCompositeExtract(U32[1], num, 1U);
    const Id slice = OpIMul(U32[1], num_x, num_y);
    workgroup_index_id = OpIAdd(U32[1], OpIAdd(U32[1], x, OpIMul(U32[1], y, num_x)),
                                OpIMul(U32[1], z, slice));
    Name(workgroup_index_id, "workgroup_index");
}

// Loads one word of the flat user-data buffer. The offset counts 32-bit words, not bytes, and is
// not clamped.
Id EmitContext::EmitFlatbufferLoad(Id offset) {
    // An index that DefineBuffers did not set might still fall inside the list, so the type of the
    // buffer found there is checked too.
    ASSERT_MSG(flatbuf_index < buffers.size() &&
                   buffers[flatbuf_index].buffer_type == BufferType::Flatbuf,
               "The shader has no flat user-data buffer");
    // This view exists if the resource's used_types include U32.
    const BufferSpv& view = buffers[flatbuf_index][PointerType::U32];
    // The zero selects the structure's single member, the runtime array, and the offset the
    // element in it.
    const Id pointer = OpAccessChain(view.pointer_type, view.id, u32_zero_value, offset);
    return OpLoad(U32[1], pointer);
}

} // namespace Shader::Backend::SPIRV
