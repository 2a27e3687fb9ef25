// Building and taking apart 32-bit integer and float vectors.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// Immediate components make a constant among the declarations; anything
// else a construction in the body.
template <typename... Ids>
Id Construct(EmitContext& ctx, IR::Inst* inst, Id result_type, Ids... components) {
    // The test looks at the arguments of the IR instruction, not at the ids passed in, so
    // `components` must be the ids of exactly those arguments. One argument that is not an
    // immediate is enough to send the whole vector to the construction in the body, since a
    // constant composite may only be built from constants.
    if (inst->AreAllArgsImmediates()) {
        // A constant composite belongs to the module's declarations and not to the current block,
        // so its id can be used anywhere in the function without regard to which branch asked for
        // it first.
        return ctx.ConstantComposite(result_type, components...);
    }
    // This instruction accepts vectors as well as scalars among its constituents, as long as their
    // components add up to the result's. The x2x2 emitters depend on that: (a, b) and (c, d)
    // become the four-component (a, b, c, d) without being taken apart first.
    return ctx.OpCompositeConstruct(result_type, components...);
}

} // namespace

// The same family for 32-bit unsigned and float components.
#define ZOV_DEFINE_COMPOSITES(type)                                                                \
    Id EmitCompositeConstruct##type##x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {          \
        return Construct(ctx, inst, ctx.type[2], e1, e2);                                          \
    }                                                                                              \
    Id EmitCompositeConstruct##type##x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {   \
        return Construct(ctx, inst, ctx.type[3], e1, e2, e3);                                      \
    }                                                                                              \
    Id EmitCompositeConstruct##type##x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3,     \
                                        Id e4) {                                                   \
        return Construct(ctx, inst, ctx.type[4], e1, e2, e3, e4);                                  \
    }                                                                                              \
    Id EmitCompositeConstruct##type##x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {        \
        return Construct(ctx, inst, ctx.type[4], e1, e2);                                          \
    }                                                                                              \
    Id EmitCompositeExtract##type##x2(EmitContext& ctx, Id composite, u32 index) {                 \
        return ctx.OpCompositeExtract(ctx.type[1], composite, index);                              \
    }                                                                                              \
    Id EmitCompositeExtract##type##x3(EmitContext& ctx, Id composite, u32 index) {                 \
        return ctx.OpCompositeExtract(ctx.type[1], composite, index);                              \
    }                                                                                              \
    Id EmitCompositeExtract##type##x4(EmitContext& ctx, Id composite, u32 index) {                 \
        return ctx.OpCompositeExtract(ctx.type[1], composite, index);                              \
    }                                                                                              \
    Id EmitCompositeInsert##type##x2(EmitContext& ctx, Id composite, Id object, u32 index) {       \
        return ctx.OpCompositeInsert(ctx.type[2], object, composite, index);                       \
    }                                                                                              \
    Id EmitCompositeInsert##type##x3(EmitContext& ctx, Id composite, Id object, u32 index) {       \
        return ctx.OpCompositeInsert(ctx.type[3], object, composite, index);                       \
    }                                                                                              \
    Id EmitCompositeInsert##type##x4(EmitContext& ctx, Id composite, Id object, u32 index) {       \
        return ctx.OpCompositeInsert(ctx.type[4], object, composite, index);                       \
    }                                                                                              \
    Id EmitCompositeShuffle##type##x2(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1) {                                                 \
        return ctx.OpVectorShuffle(ctx.type[2], composite1, composite2, comp0, comp1);             \
    }                                                                                              \
    Id EmitCompositeShuffle##type##x3(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1, u32 comp2) {                                      \
        return ctx.OpVectorShuffle(ctx.type[3], composite1, composite2, comp0, comp1, comp2);      \
    }                                                                                              \
    Id EmitCompositeShuffle##type##x4(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1, u32 comp2, u32 comp3) {                           \
        return ctx.OpVectorShuffle(ctx.type[4], composite1, composite2, comp0, comp1, comp2,       \
                                   comp3);                                                         \
    }
// The macro argument names both the emitters and the context's type array, which is indexed by
// component count: type[1] is the scalar, type[4] the four-component vector. Insertion swaps its
// operands, because the emitters take the composite first and SPIR-V the object first. Extract,
// insert and shuffle indices are literals in the instruction, so they must be known during
// translation. A shuffle numbers the components of both inputs in one sequence: with two
// three-component inputs, 0 to 2 pick from the first and 3 to 5 from the second, so (0, 4) takes
// the first's x and the second's y.
ZOV_DEFINE_COMPOSITES(U32)
ZOV_DEFINE_COMPOSITES(F32)
#undef ZOV_DEFINE_COMPOSITES

} // namespace Shader::Backend::SPIRV
