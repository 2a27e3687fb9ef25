// The vertex stage of a pipeline that emulates clip distances writes
// distance N to component N of the vector at location 0 (where a guest
// fragment shader reads it too), whatever row of its output map names the
// distance; so this shader reads them there. A demoted fragment still runs
// the remaining tests.

#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

#include <fmt/format.h>
#include <sirit/sirit.h>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

// Capabilities and entry-point interfaces follow this version's rules: demotion still needs its
// extension, and the interface must list every global variable the entry point uses, inputs
// included.
constexpr u32 SpirvVersion = 0x00010500;
// The one vector that carries the emulated distances.
constexpr u32 ClipDistanceLocation = 0;

// The constructor turns the output map into a list of vector components and declares the shared
// types; EmitDiscardShader then writes one test per listed component. Call it once, before
// Assemble.
class DiscardShaderEmitter : public Sirit::Module {
public:
    explicit DiscardShaderEmitter(const std::array<std::array<Output, 4>, 3>& outputs)
        : Sirit::Module(SpirvVersion) {
        for (const auto& row : outputs) {
            for (const Output output : row) {
                // Everything outside the ClipDist range, such as positions or unused slots, is
                // skipped, so an empty list is a valid outcome.
                if (output < Output::ClipDist0 || output > Output::ClipDist7) {
                    continue;
                }
                // ClipDist2 gives 2, which is both the component read and the number in the debug
                // name "plane2". ClipDist4 and above would index past the vec4, so the assertion
                // stops them.
                const u32 distance = static_cast<u32>(output) - static_cast<u32>(Output::ClipDist0);
                ASSERT_MSG(distance < 4, "ClipDist{} has no component in the clip-distance vector",
                           distance);
                clip_components.push_back(static_cast<u8>(distance));
            }
        }
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        vec4_id = TypeVector(float_id, 4);
        float_zero = Constant(float_id, 0.0f);
    }

    void EmitDiscardShader() {
        AddCapability(spv::Capability::Shader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::Capability::DemoteToHelperInvocation);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        std::vector<Id> interfaces;
        Id input{};
        // With no distances the input stays an invalid Id: nothing is declared at the location,
        // the interface is empty and the body is a bare return.
        if (!clip_components.empty()) {
            input = AddGlobalVariable(TypePointer(spv::StorageClass::Input, vec4_id),
                                      spv::StorageClass::Input);
            Decorate(input, spv::Decoration::Location, ClipDistanceLocation);
            Name(input, "ccdist0_in");
            interfaces.push_back(input);
        }
        // This must follow the input's declaration, because the interface list is passed by its
        // contents here.
        AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
        AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        AddLabel();
        if (Sirit::ValidId(input)) {
            const Id distances = Name(OpLoad(vec4_id, input), "ccdist0");
            for (const u8 component : clip_components) {
                const Id plane = Name(OpCompositeExtract(float_id, distances, u32{component}),
                                      fmt::format("plane{}", ClipDistanceLocation * 4 + component));
                // NaN compares false: not clipped.
                const Id clipped = OpFOrdLessThan(bool_id, plane, float_zero);
                const Id kill_label = OpLabel();
                const Id merge_label = OpLabel();
                OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
                OpBranchConditional(clipped, kill_label, merge_label);
                AddLabel(kill_label);
                OpDemoteToHelperInvocation();
                // Demotion does not end the block as a kill would, so the branch to the merge
                // label is required, and the next component's test continues from there.
                OpBranch(merge_label);
                AddLabel(merge_label);
            }
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    Id main{};
    Id void_id{};
    Id bool_id{};
    Id float_id{};
    Id vec4_id{};
    Id float_zero{};
    // Components in the order the output map names them; a distance named twice is tested twice,
    // with the same outcome.
    std::vector<u8> clip_components;
};

} // namespace

std::vector<u32> EmitDiscardFragmentShader(std::array<std::array<Output, 4>, 3> outputs) {
    DiscardShaderEmitter emitter{outputs};
    emitter.EmitDiscardShader();
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
