// Rectangle lists give three corners of an axis-aligned rectangle: the
// control stage finds the right-angle corner and extrapolates the fourth
// corner (and every carried input) from it. Quad lists are reordered so
// that control points 0 and 3 are opposite corners. The evaluation stage
// reads control point 2v + u at each corner of a quad domain tessellated
// once.

#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"

#include <sirit/sirit.h>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

// Major version in the third byte, minor in the second: 1.5. EmitRectListTCS relies on at least
// 1.4 for its selects.
constexpr u32 SpirvVersion = 0x00010500;
// The declared length of the per-vertex input arrays in both stages, not the number of vertices in
// a patch: the code reads no index above 3.
constexpr u32 MaxInputVertices = 32;
constexpr u32 NumControlPoints = 4;

// Builds one module holding one stage. Each public emitter runs DefineEntry, writes its body and
// closes it with End, after which the module can be assembled. Use an object for a single stage:
// the variable lists are only appended to, and a second stage would inherit those of the first.
class QuadRectListEmitter : public Sirit::Module {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
        : Sirit::Module(SpirvVersion), fs_info{fs_info_} {
        // The loops in DefineInputs and DefineOutputs index the input array up to this count.
        ASSERT_MSG(fs_info.num_inputs <= fs_info.inputs.size(), "Fragment shader has {} inputs",
                   fs_info.num_inputs);
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        uint_id = TypeInt(32, false);
        int_id = TypeInt(32, true);
        bvec2_id = TypeVector(bool_id, 2);
        vec2_id = TypeVector(float_id, 2);
        vec3_id = TypeVector(float_id, 3);
        vec4_id = TypeVector(float_id, 4);
        float_one = Constant(float_id, 1.0f);
        float_min_one = Constant(float_id, -1.0f);
        int_zero = Int(0);
        const Id float_array = TypeArray(float_id, Constant(uint_id, 1U));
        // The built-in block of the position, point size, clip and cull distances. The stages
        // access member 0 alone, the position.
        gl_per_vertex_type = TypeStruct(vec4_id, float_id, float_array, float_array);
        Decorate(gl_per_vertex_type, spv::Decoration::Block);
        MemberDecorate(gl_per_vertex_type, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(gl_per_vertex_type, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(gl_per_vertex_type, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        MemberDecorate(gl_per_vertex_type, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    }

    // Runs once per output control point. Each of the four invocations repeats the search for the
    // right-angle corner and writes just its own point, so no data passes between them.
    void EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        SetTessLevels();
        const std::array<Id, 3> p{InputPosition(Int(0)), InputPosition(Int(1)),
                                  InputPosition(Int(2))};
        std::array<Id, 3> point_coord_equal;
        for (u32 k = 0; k < 3; ++k) {
            const Id xy = OpVectorShuffle(vec2_id, p[k], p[k], 0U, 1U);
            const Id next = OpVectorShuffle(vec2_id, p[(k + 1) % 3], p[(k + 1) % 3], 0U, 1U);
            // Entry k compares corner k with the next one, x and y apart: pairs 0-1, 1-2 and 2-0.
            // The comparison is exact, so corners on one edge must carry identical coordinates.
            point_coord_equal[k] = OpFOrdEqual(bvec2_id, xy, next);
        }
        std::array<Id, 3> is_edge_vertex;
        std::array<Id, 3> bary_coord;
        for (u32 k = 0; k < 3; ++k) {
            // (k + 2) % 3 is the corner before k, and its entry holds the comparison of that
            // corner with k.
            const u32 prev = (k + 2) % 3;
            const auto component = [&](u32 vertex, u32 axis) {
                return OpCompositeExtract(bool_id, point_coord_equal[vertex], axis);
            };
            // The right-angle corner shares x with one neighbour and y with the other. For (0,0),
            // (4,0), (0,2), pair 0-1 agrees in y and pair 2-0 in x, so corner 0 passes; pair 1-2
            // agrees in neither, which rules out corners 1 and 2.
            const Id xy_equal = OpLogicalAnd(bool_id, component(k, 0), component(prev, 1));
            const Id yx_equal = OpLogicalAnd(bool_id, component(k, 1), component(prev, 0));
            is_edge_vertex[k] = OpLogicalOr(bool_id, xy_equal, yx_equal);
            // Weight -1 for the right-angle corner and +1 for the others: in the example above,
            // (4,0) + (0,2) - (0,0) gives (4,2).
            bary_coord[k] = OpSelect(float_id, is_edge_vertex[k], float_min_one, float_one);
        }
        const Id vertex_index = OpSelect(int_id, is_edge_vertex[1], Int(1),
                                         OpSelect(int_id, is_edge_vertex[2], Int(2), int_zero));
        const Id invocation_id = OpLoad(int_id, invocation_id_var);
        const Id invocation_3 = OpIEqual(bool_id, invocation_id, Int(3));
        // Rotates the corners so that the right-angle one becomes control point 0, opposite the
        // extrapolated point 3. If it is corner 1, invocations 0, 1 and 2 read corners 1, 2 and 0.
        // Invocation 3 also gets an index within 0 to 2, so its load is valid though the select
        // discards it.
        const Id index = OpSMod(int_id, OpIAdd(int_id, invocation_id, vertex_index), Int(3));
        // The sum of the two other corners minus the right-angle corner.
        const auto interpolate = [&](Id e0, Id e1, Id e2) {
            const Id sum = OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, e1, bary_coord[1]),
                                  OpVectorTimesScalar(vec4_id, e2, bary_coord[2]));
            return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, e0, bary_coord[0]), sum);
        };
        // Takes the corners in their original order, since the weights already mark the
        // right-angle one. All four components are extrapolated, z and w included.
        const Id pos3 = interpolate(p[0], p[1], p[2]);
        // A scalar condition choosing between whole vectors needs SPIR-V 1.4 or later.
        OpStore(OutputPosition(invocation_id),
                OpSelect(vec4_id, invocation_3, pos3, InputPosition(index)));
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Id in_param3 = interpolate(InputElement(i, Int(0)), InputElement(i, Int(1)),
                                             InputElement(i, Int(2)));
            const Id in_param = InputElement(i, index);
            OpStore(OutputElement(i, invocation_id),
                    OpSelect(vec4_id, invocation_3, in_param3, in_param));
        }
        End();
    }

    void EmitQuadListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        // Control points 0 to 3 are input vertices 1, 2, 0 and 3.
        const Id indices_type = TypeArray(int_id, Int(4));
        // For vertices in order around the quad, this puts 1 and 2 on the edge v = 0 and 0 and 3
        // on v = 1, so points that are neighbours in the domain are neighbours in the quad.
        const Id indices_init = ConstantComposite(indices_type, Int(1), Int(2), Int(0), Int(3));
        // The index is known only at run time, and a composite can be extracted from by literal
        // indices only; the table therefore sits in a variable that an access chain can index.
        // SPIR-V wants function variables at the head of the first block, hence before
        // SetTessLevels.
        const Id indices =
            AddLocalVariable(TypePointer(spv::StorageClass::Function, indices_type), indices_init);
        SetTessLevels();
        const Id invocation_id = OpLoad(int_id, invocation_id_var);
        const Id index =
            OpLoad(int_id, OpAccessChain(TypePointer(spv::StorageClass::Function, int_id), indices,
                                         invocation_id));
        OpStore(OutputPosition(invocation_id), InputPosition(index));
        for (size_t i = 0; i < inputs.size(); ++i) {
            OpStore(OutputElement(i, invocation_id), InputElement(i, index));
        }
        End();
    }

    // Runs once per corner of the tessellated quad and copies one control point without
    // interpolating.
    void EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id tess_coord = OpLoad(vec3_id, tess_coord_var);
        const Id tess_coord_x = OpCompositeExtract(float_id, tess_coord, 0U);
        const Id tess_coord_y = OpCompositeExtract(float_id, tess_coord, 1U);
        // With every level at 1.0 the coordinates are exactly 0 or 1, so the conversion loses
        // nothing: (1, 1) gives 1 * 2 + 1 = 3. A finer level would produce fractions, which
        // truncate to a wrong corner.
        const Id index = OpIAdd(int_id, OpIMul(int_id, OpConvertFToS(int_id, tess_coord_y), Int(2)),
                                OpConvertFToS(int_id, tess_coord_x));
        // In this stage the output is a single block, not an array, so the chain has only the
        // member index.
        OpStore(OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), gl_out, int_zero),
                InputPosition(index));
        for (size_t i = 0; i < inputs.size(); ++i) {
            OpStore(outputs[i], InputElement(i, index));
        }
        End();
    }

private:
    Id Int(s32 value) {
        return Constant(int_id, value);
    }

    // Also records the variable for the entry point, whose interface has to list it. Inputs
    // created any other way would be missing there; AddOutput does the same for outputs.
    Id AddInput(Id type) {
        const Id variable = AddGlobalVariable(TypePointer(spv::StorageClass::Input, type),
                                              spv::StorageClass::Input);
        interfaces.push_back(variable);
        return variable;
    }

    Id AddOutput(Id type) {
        const Id variable = AddGlobalVariable(TypePointer(spv::StorageClass::Output, type),
                                              spv::StorageClass::Output);
        interfaces.push_back(variable);
        return variable;
    }

    // Non-flat defaults are constants in the fragment stage: nothing to carry.
    bool IsCarried(const HwFragmentRuntimeInfo::PsInput& input) const {
        // DefineInputs and DefineOutputs both filter by this test, which keeps `inputs[i]` and
        // `outputs[i]` on the same parameter. A default that is flat is still carried.
        return !(input.is_default && !input.is_flat);
    }

    // Opens the stage and leaves the module inside the first block of main, ready for the body.
    // The function comes first because the execution modes need its id, and the entry point
    // follows the variables because it takes the finished interface list.
    void DefineEntry(spv::ExecutionModel model) {
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        if (model == spv::ExecutionModel::TessellationControl) {
            AddExecutionMode(main, spv::ExecutionMode::OutputVertices, NumControlPoints);
        } else {
            AddExecutionMode(main, spv::ExecutionMode::Quads);
            AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        }
        DefineInputs(model);
        DefineOutputs(model);
        AddEntryPoint(model, main, "main", interfaces);
        AddLabel();
    }

    void DefineInputs(spv::ExecutionModel model) {
        if (model == spv::ExecutionModel::TessellationControl) {
            invocation_id_var = AddInput(int_id);
            Decorate(invocation_id_var, spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
        } else {
            tess_coord_var = AddInput(vec3_id);
            Decorate(tess_coord_var, spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
        }
        gl_in = AddInput(TypeArray(gl_per_vertex_type, Constant(uint_id, MaxInputVertices)));
        const Id input_type = TypeArray(vec4_id, Int(static_cast<s32>(MaxInputVertices)));
        for (u32 i = 0; i < fs_info.num_inputs; ++i) {
            const auto& input = fs_info.inputs[i];
            if (IsCarried(input)) {
                const Id variable = AddInput(input_type);
                // Input and output keep the same location, so the fragment stage finds each
                // parameter where the vertex stage put it. Locations may have gaps; the lists do
                // not.
                Decorate(variable, spv::Decoration::Location, u32{input.param_index});
                inputs.push_back(variable);
            }
        }
    }

    void DefineOutputs(spv::ExecutionModel model) {
        const bool is_control = model == spv::ExecutionModel::TessellationControl;
        // The control stage writes one element per control point, the evaluation stage one vertex
        // per invocation.
        gl_out = AddOutput(is_control
                               ? TypeArray(gl_per_vertex_type, Constant(uint_id, NumControlPoints))
                               : gl_per_vertex_type);
        if (is_control) {
            // The lengths 2 and 4 are fixed by the built-ins, and Patch marks them as one value
            // for the whole patch instead of one per control point.
            tess_level_inner = AddOutput(TypeArray(float_id, Constant(uint_id, 2U)));
            Decorate(tess_level_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
            Decorate(tess_level_inner, spv::Decoration::Patch);
            tess_level_outer = AddOutput(TypeArray(float_id, Constant(uint_id, 4U)));
            Decorate(tess_level_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
            Decorate(tess_level_outer, spv::Decoration::Patch);
        }
        const Id output_type =
            is_control ? TypeArray(vec4_id, Int(static_cast<s32>(NumControlPoints))) : vec4_id;
        for (u32 i = 0; i < fs_info.num_inputs; ++i) {
            const auto& input = fs_info.inputs[i];
            if (IsCarried(input)) {
                const Id variable = AddOutput(output_type);
                Decorate(variable, spv::Decoration::Location, u32{input.param_index});
                outputs.push_back(variable);
            }
        }
    }

    // One quad of two triangles per patch: every level 1.0.
    void SetTessLevels() {
        // Every control invocation stores the same values, so it does not matter which one writes
        // last.
        const Id pointer_type = TypePointer(spv::StorageClass::Output, float_id);
        for (s32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(pointer_type, tess_level_outer, Int(i)), float_one);
        }
        for (s32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(pointer_type, tess_level_inner, Int(i)), float_one);
        }
    }

    // Returns the loaded value, whereas OutputPosition returns a pointer to store through;
    // InputElement and OutputElement differ in the same way.
    Id InputPosition(Id vertex) {
        const Id pointer_type = TypePointer(spv::StorageClass::Input, vec4_id);
        return OpLoad(vec4_id, OpAccessChain(pointer_type, gl_in, vertex, int_zero));
    }

    Id OutputPosition(Id control_point) {
        return OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), gl_out, control_point,
                             int_zero);
    }

    // `input` is a position in the list of carried inputs, not a location or an index into
    // `fs_info.inputs`.
    Id InputElement(size_t input, Id vertex) {
        const Id pointer_type = TypePointer(spv::StorageClass::Input, vec4_id);
        return OpLoad(vec4_id, OpAccessChain(pointer_type, inputs[input], vertex));
    }

    Id OutputElement(size_t output, Id control_point) {
        return OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), outputs[output],
                             control_point);
    }

    void End() {
        OpReturn();
        OpFunctionEnd();
    }

    HwFragmentRuntimeInfo fs_info;
    Id main{};
    Id void_id{};
    Id bool_id{};
    Id float_id{};
    Id uint_id{};
    Id int_id{};
    Id bvec2_id{};
    Id vec2_id{};
    Id vec3_id{};
    Id vec4_id{};
    Id float_one{};
    Id float_min_one{};
    Id int_zero{};
    Id gl_per_vertex_type{};
    // Set only for the control stage, as are the two tessellation levels; `tess_coord_var` is set
    // only for the evaluation stage.
    Id invocation_id_var{};
    Id tess_coord_var{};
    Id gl_in{};
    Id gl_out{};
    Id tess_level_inner{};
    Id tess_level_outer{};
    std::vector<Id> inputs;
    std::vector<Id> outputs;
    // Every input and output in order of creation, built-ins included; handed to the entry point
    // once complete.
    std::vector<Id> interfaces;
};

} // namespace

// Each call builds a fresh module, so nothing carries over from one stage to the next.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    default:
        UNREACHABLE_MSG("Auxiliary shader type {}", static_cast<u32>(type));
    }
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
