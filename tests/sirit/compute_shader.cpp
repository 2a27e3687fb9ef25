/*
 * Assembles a SPIR-V compute module in which each invocation runs a counted loop and stores one
 * number. Types, constants and the two interface variables come first, then the blocks entry,
 * header, body, continue and merge. The header's phis need values that later blocks compute, so
 * they are created with their parent blocks only and filled in once the loop is written. That
 * patching has to happen before Assemble.
 */
#include "compute_shader.h"

#include <sirit/sirit.h>

namespace SiritTest {

std::vector<std::uint32_t> BuildLoopComputeShader() {
    Sirit::Module m(0x00010500);
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    const Sirit::Id void_type = m.Name(m.TypeVoid(), "void");
    const Sirit::Id u32 = m.Name(m.TypeInt(32, false), "u32");
    const Sirit::Id uvec3 = m.TypeVector(u32, 3);
    const Sirit::Id zero = m.Constant(u32, 0u);
    const Sirit::Id one = m.Constant(u32, 1u);

    const Sirit::Id invocation = m.Name(
        m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3),
                            spv::StorageClass::Input),
        "invocation_id");
    m.Decorate(invocation, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    const Sirit::Id array = m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4);
    const Sirit::Id block = m.Decorate(m.TypeStruct(array), spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    m.MemberName(block, 0, "data");
    const Sirit::Id buffer = m.Name(
        m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                            spv::StorageClass::StorageBuffer),
        "buffer");
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0);
    m.Decorate(buffer, spv::Decoration::Binding, 0);

    const Sirit::Id main = m.Name(
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type)),
        "main");
    // AddLabel without an argument opens a block at once, while OpLabel only reserves an id. The
    // reserved ids let branches name blocks that are opened further down.
    const Sirit::Id entry = m.AddLabel();
    const Sirit::Id header = m.OpLabel();
    const Sirit::Id body = m.OpLabel();
    const Sirit::Id continue_label = m.OpLabel();
    const Sirit::Id merge = m.OpLabel();

    const Sirit::Id id = m.OpCompositeExtract(u32, m.OpLoad(uvec3, invocation), 0u);
    // The strict comparison against id + 1 makes the loop include id itself: for id 2 it adds 0, 1
    // and 2 and leaves 3.
    const Sirit::Id limit = m.OpIAdd(u32, id, one);
    m.OpBranch(header);

    m.AddLabel(header);
    const Sirit::Id i = m.Name(m.DeferredOpPhi(u32, entry, continue_label), "i");
    const Sirit::Id sum = m.Name(m.DeferredOpPhi(u32, entry, continue_label), "sum");
    const Sirit::Id in_range = m.OpULessThan(m.TypeBool(), i, limit);
    m.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(in_range, body, merge);

    m.AddLabel(body);
    const Sirit::Id next_sum = m.OpIAdd(u32, sum, i);
    m.OpBranch(continue_label);

    m.AddLabel(continue_label);
    const Sirit::Id next_i = m.OpIAdd(u32, i, one);
    m.OpBranch(header);

    m.AddLabel(merge);
    const Sirit::Id pointer =
        m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32), buffer, zero, id);
    m.OpStore(pointer, m.OpUMax(u32, sum, one));
    m.OpReturn();
    m.OpFunctionEnd();

    // The phis' values come from the loop body, known only now.
    const Sirit::Id from_loop[] = {next_i, next_sum};
    // Index 0 is the entry edge, where both phis start at zero. Each loop edge takes the next
    // value, so from_loop must follow the order in which the phis were created: i, then sum.
    std::size_t phi = 0;
    m.PatchDeferredPhi([&](std::size_t index, Sirit::Id parent) {
        if (index == 0 && parent == entry) {
            return std::pair{zero, parent};
        }
        return std::pair{from_loop[phi++], parent};
    });

    // From SPIR-V 1.4 on, the interface lists storage buffers too, not just inputs and outputs.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                    std::array{invocation, buffer});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, kLoopShaderInvocations, 1, 1);
    return m.Assemble();
}

} // namespace SiritTest
