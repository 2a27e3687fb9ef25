/*
 * Routes one component of a position export to the attribute it stands for. Position0 is written
 * straight through, while later exports are looked up in the stage's output table, which says what
 * each component means. Components that are unmapped, or that primitive emulation cannot carry,
 * are dropped with a warning.
 */
#include "shader_recompiler/ir/position.h"

#include "common/assert.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

namespace {

// The names of the outputs that primitive emulation cannot place.
std::string_view NameOf(Output output) {
    switch (output) {
    case Output::PointSize:
        return "PointSize";
    case Output::RenderTargetIndex:
        return "RenderTargetIndex";
    // Only reached for ViewportIndex: the caller asks for a name after checking for these three
    // outputs.
    default:
        return "ViewportIndex";
    }
}

} // namespace

template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, bool tess_emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    // Rows start at Position1, so the attribute after it, component 1, reads outputs[1][1].
    // Position0 had to return earlier or the subtraction would wrap.
    const u32 row = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = stage.outputs[row][comp];
    const bool emulated_only = output == Output::PointSize ||
                               output == Output::RenderTargetIndex ||
                               output == Output::ViewportIndex;
    // Tested ahead of the switch so that these three outputs are never written under emulation;
    // clip and cull distances still pass.
    if (tess_emulated_primitive && emulated_only) {
        LOG_WARNING("Render",
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    NameOf(output));
        return;
    }
    const u32 raw = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], NameOf(attribute));
        return;
    case Output::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    // The distance's offset in its range becomes the component, so CullDist3 writes component 3 of
    // CullDistance. This relies on the eight enumerators being consecutive, as does the clip range
    // below.
    if (raw >= static_cast<u32>(Output::CullDist0) && raw <= static_cast<u32>(Output::CullDist7)) {
        ir.SetAttribute(Attribute::CullDistance, value, raw - static_cast<u32>(Output::CullDist0));
        return;
    }
    if (raw >= static_cast<u32>(Output::ClipDist0) && raw <= static_cast<u32>(Output::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value, raw - static_cast<u32>(Output::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", raw, NameOf(attribute));
}

// The template's body is visible only here, so other sources can link just the stage types
// instantiated below.
template void ExportPosition(IREmitter&, const HwVertexRuntimeInfo&, bool, Attribute, u32,
                             const F32&);
template void ExportPosition(IREmitter&, const HwGeometryRuntimeInfo&, bool, Attribute, u32,
                             const F32&);

} // namespace Shader::IR
