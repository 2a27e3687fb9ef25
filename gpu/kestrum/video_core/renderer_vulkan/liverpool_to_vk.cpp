/*
 * Translates the guest GPU's state encodings into Vulkan enumerations and formats. Several
 * conversions come in pairs: a Try function reports an encoding without a counterpart through an
 * empty optional or eUndefined, and a strict one calls it and treats that result as an error.
 * Where Vulkan has only a near match, the strict side or the sole function logs a warning and
 * carries on. Surface formats are listed once in a table and spread into a dense array for lookup,
 * while the short depth table is searched directly. The functions change no state, so they can be
 * called in any order.
 */
#include <array>
#include <optional>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;
using Feature = vk::FormatFeatureFlagBits2;
using Format = vk::Format;

// What the renderer needs of a format: everything, vertex fetch only, render
// targets, or sampling only; packed 16-bit formats are never vertex data.
constexpr vk::FormatFeatureFlags2 kAll =
    Feature::eSampledImage | Feature::eStorageImage | Feature::eVertexBuffer |
    Feature::eColorAttachment | Feature::eTransferSrc | Feature::eTransferDst |
    Feature::eStorageReadWithoutFormat | Feature::eStorageWriteWithoutFormat;
// Has no colour attachment or storage bits. The Uscaled, Sscaled and SnormNz rows use it, as do
// the three-channel 32-bit ones.
constexpr vk::FormatFeatureFlags2 kVertex =
    Feature::eSampledImage | Feature::eVertexBuffer | Feature::eTransferSrc | Feature::eTransferDst;
// Serves the uncompressed Srgb rows, which can be rendered to but ask for no storage access.
constexpr vk::FormatFeatureFlags2 kRender = Feature::eSampledImage | Feature::eColorAttachment |
                                            Feature::eTransferSrc | Feature::eTransferDst;
// Block-compressed formats cannot be rendered to or written by shaders, so sampling and transfers
// are all that their rows ask for. The shared-exponent format 5_9_9_9 uses the same set.
constexpr vk::FormatFeatureFlags2 kSampled =
    Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
// Derived from kAll by clearing one bit, so a feature added to kAll is asked of the packed 16-bit
// rows as well.
constexpr vk::FormatFeatureFlags2 kPacked = kAll & ~vk::FormatFeatureFlags2(Feature::eVertexBuffer);

// Each row ties a guest pair to a Vulkan format and the features wanted of it. The FormatInvalid
// rows give eUndefined, the same answer as a pair that is not listed. The pairs must stay unique,
// since a later duplicate would overwrite the earlier one in the lookup array. BC6 has no
// normalised form in Vulkan, so its Unorm and Snorm rows select the unsigned and signed float
// blocks.
constexpr SurfaceFormatInfo kSurfaceFormats[] = {
    {DataFormat::FormatInvalid, NumberFormat::Unorm, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Snorm, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Uscaled, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Sscaled, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Uint, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Sint, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::SnormNz, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Float, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Srgb, Format::eUndefined, kRender},
    {DataFormat::FormatInvalid, NumberFormat::Ubnorm, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::UbnormNz, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::Ubint, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::Ubscaled, Format::eUndefined, kSampled},
    {DataFormat::Format8, NumberFormat::Unorm, Format::eR8Unorm, kAll},
    {DataFormat::Format8, NumberFormat::Snorm, Format::eR8Snorm, kAll},
    {DataFormat::Format8, NumberFormat::Uint, Format::eR8Uint, kAll},
    {DataFormat::Format8, NumberFormat::Sint, Format::eR8Sint, kAll},
    {DataFormat::Format8, NumberFormat::Srgb, Format::eR8Srgb, kRender},
    {DataFormat::Format16, NumberFormat::Unorm, Format::eR16Unorm, kAll},
    {DataFormat::Format16, NumberFormat::Snorm, Format::eR16Snorm, kAll},
    {DataFormat::Format16, NumberFormat::Uint, Format::eR16Uint, kAll},
    {DataFormat::Format16, NumberFormat::Sint, Format::eR16Sint, kAll},
    {DataFormat::Format16, NumberFormat::Float, Format::eR16Sfloat, kAll},
    {DataFormat::Format8_8, NumberFormat::Unorm, Format::eR8G8Unorm, kAll},
    {DataFormat::Format8_8, NumberFormat::Snorm, Format::eR8G8Snorm, kAll},
    {DataFormat::Format8_8, NumberFormat::Uint, Format::eR8G8Uint, kAll},
    {DataFormat::Format8_8, NumberFormat::Sint, Format::eR8G8Sint, kAll},
    {DataFormat::Format8_8, NumberFormat::Srgb, Format::eR8G8Srgb, kRender},
    {DataFormat::Format32, NumberFormat::Uint, Format::eR32Uint, kAll},
    {DataFormat::Format32, NumberFormat::Sint, Format::eR32Sint, kAll},
    {DataFormat::Format32, NumberFormat::Float, Format::eR32Sfloat, kAll},
    {DataFormat::Format16_16, NumberFormat::Unorm, Format::eR16G16Unorm, kAll},
    {DataFormat::Format16_16, NumberFormat::Snorm, Format::eR16G16Snorm, kAll},
    {DataFormat::Format16_16, NumberFormat::Uint, Format::eR16G16Uint, kAll},
    {DataFormat::Format16_16, NumberFormat::Sint, Format::eR16G16Sint, kAll},
    {DataFormat::Format16_16, NumberFormat::Float, Format::eR16G16Sfloat, kAll},
    {DataFormat::Format10_11_11, NumberFormat::Float, Format::eB10G11R11UfloatPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Unorm, Format::eA2B10G10R10UnormPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Snorm, Format::eA2B10G10R10SnormPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Uint, Format::eA2B10G10R10UintPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Sint, Format::eA2B10G10R10SintPack32, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Unorm, Format::eR8G8B8A8Unorm, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Snorm, Format::eR8G8B8A8Snorm, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Uint, Format::eR8G8B8A8Uint, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Sint, Format::eR8G8B8A8Sint, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Srgb, Format::eR8G8B8A8Srgb, kRender},
    {DataFormat::Format32_32, NumberFormat::Uint, Format::eR32G32Uint, kAll},
    {DataFormat::Format32_32, NumberFormat::Sint, Format::eR32G32Sint, kAll},
    {DataFormat::Format32_32, NumberFormat::Float, Format::eR32G32Sfloat, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Unorm, Format::eR16G16B16A16Unorm, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Snorm, Format::eR16G16B16A16Snorm, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Uint, Format::eR16G16B16A16Uint, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Sint, Format::eR16G16B16A16Sint, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, Format::eR16G16B16A16Snorm, kVertex},
    {DataFormat::Format16_16_16_16, NumberFormat::Float, Format::eR16G16B16A16Sfloat, kAll},
    {DataFormat::Format32_32_32, NumberFormat::Uint, Format::eR32G32B32Uint, kVertex},
    {DataFormat::Format32_32_32, NumberFormat::Sint, Format::eR32G32B32Sint, kVertex},
    {DataFormat::Format32_32_32, NumberFormat::Float, Format::eR32G32B32Sfloat, kVertex},
    {DataFormat::Format32_32_32_32, NumberFormat::Uint, Format::eR32G32B32A32Uint, kAll},
    {DataFormat::Format32_32_32_32, NumberFormat::Sint, Format::eR32G32B32A32Sint, kAll},
    {DataFormat::Format32_32_32_32, NumberFormat::Float, Format::eR32G32B32A32Sfloat, kAll},
    {DataFormat::Format5_6_5, NumberFormat::Unorm, Format::eR5G6B5UnormPack16, kPacked},
    {DataFormat::Format1_5_5_5, NumberFormat::Unorm, Format::eA1R5G5B5UnormPack16, kPacked},
    {DataFormat::Format5_5_5_1, NumberFormat::Unorm, Format::eR5G5B5A1UnormPack16, kPacked},
    {DataFormat::Format4_4_4_4, NumberFormat::Unorm, Format::eB4G4R4A4UnormPack16, kPacked},
    {DataFormat::Format5_9_9_9, NumberFormat::Float, Format::eE5B9G9R9UfloatPack32, kSampled},
    {DataFormat::FormatBc1, NumberFormat::Unorm, Format::eBc1RgbaUnormBlock, kSampled},
    {DataFormat::FormatBc1, NumberFormat::Srgb, Format::eBc1RgbaSrgbBlock, kSampled},
    {DataFormat::FormatBc2, NumberFormat::Unorm, Format::eBc2UnormBlock, kSampled},
    {DataFormat::FormatBc2, NumberFormat::Srgb, Format::eBc2SrgbBlock, kSampled},
    {DataFormat::FormatBc3, NumberFormat::Unorm, Format::eBc3UnormBlock, kSampled},
    {DataFormat::FormatBc3, NumberFormat::Srgb, Format::eBc3SrgbBlock, kSampled},
    {DataFormat::FormatBc4, NumberFormat::Unorm, Format::eBc4UnormBlock, kSampled},
    {DataFormat::FormatBc4, NumberFormat::Snorm, Format::eBc4SnormBlock, kSampled},
    {DataFormat::FormatBc5, NumberFormat::Unorm, Format::eBc5UnormBlock, kSampled},
    {DataFormat::FormatBc5, NumberFormat::Snorm, Format::eBc5SnormBlock, kSampled},
    {DataFormat::FormatBc6, NumberFormat::Unorm, Format::eBc6HUfloatBlock, kSampled},
    {DataFormat::FormatBc6, NumberFormat::Snorm, Format::eBc6HSfloatBlock, kSampled},
    {DataFormat::FormatBc7, NumberFormat::Unorm, Format::eBc7UnormBlock, kSampled},
    {DataFormat::FormatBc7, NumberFormat::Srgb, Format::eBc7SrgbBlock, kSampled},
};

// Every depth row asks for the same single feature, including the row without a format.
constexpr vk::FormatFeatureFlags2 kDepth = Feature::eDepthStencilAttachment;

// Stencil without depth still gets a format with a depth part, the same one as Z32Float with
// Stencil8, so the guest pair cannot be recovered from the Vulkan format. The row with neither is
// a valid entry that yields eUndefined.
constexpr DepthFormatInfo kDepthFormats[] = {
    {ZFormat::Invalid, StencilFormat::Invalid, Format::eUndefined, kDepth},
    {ZFormat::Invalid, StencilFormat::Stencil8, Format::eD32SfloatS8Uint, kDepth},
    {ZFormat::Z16, StencilFormat::Invalid, Format::eD16Unorm, kDepth},
    {ZFormat::Z16, StencilFormat::Stencil8, Format::eD16UnormS8Uint, kDepth},
    {ZFormat::Z32Float, StencilFormat::Invalid, Format::eD32Sfloat, kDepth},
    {ZFormat::Z32Float, StencilFormat::Stencil8, Format::eD32SfloatS8Uint, kDepth},
};

// Together these give 64 * 16 = 1024 cells. TrySurfaceFormat uses the same two numbers as its
// bounds, so the array and the check stay in step.
constexpr size_t kNumDataFormats = 64;
constexpr size_t kNumNumberFormats = 16;

// Every (data format, number format) cell, so a lookup is one read.
const std::array<Format, kNumDataFormats * kNumNumberFormats> kSurfaceFormatLookup = [] {
    std::array<Format, kNumDataFormats * kNumNumberFormats> lookup{};
    // Pairs without a row keep this value, which is how TrySurfaceFormat reports them.
    lookup.fill(Format::eUndefined);
    for (const SurfaceFormatInfo& info : kSurfaceFormats) {
        // One data format owns 16 consecutive cells, one for each number format: raw values 10 and
        // 7 land in cell 10 * 16 + 7 = 167. The read in TrySurfaceFormat must use the same
        // formula.
        lookup[static_cast<size_t>(info.data_format) * kNumNumberFormats +
               static_cast<size_t>(info.number_format)] = info.vk_format;
    }
    return lookup;
}();

} // namespace

// Increments, decrements, invert, zero and keep map exactly. The operations that Vulkan lacks are
// replaced by a near one with a warning, so a draw goes on with a possibly different stencil
// result.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using enum AmdGpu::StencilFunc;
    switch (op) {
    case Keep:
        return vk::StencilOp::eKeep;
    case Zero:
        return vk::StencilOp::eZero;
    case Ones:
        // Replace writes the stencil reference, so the outcome equals all ones only when the
        // reference itself is all ones.
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.",
                    static_cast<u32>(op));
        return vk::StencilOp::eReplace;
    case ReplaceTest:
    case ReplaceOp:
        // Vulkan has a single replace operation, so both guest forms end here and the result no
        // longer tells them apart.
        return vk::StencilOp::eReplace;
    case AddClamp:
        // Clamping and wrapping differ only at the ends of the range: with 8 stencil bits,
        // incrementing 255 stays at 255 here but becomes 0 with AddWrap.
        return vk::StencilOp::eIncrementAndClamp;
    case SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case Invert:
        return vk::StencilOp::eInvert;
    case AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case And:
    case Or:
    case Xor:
    case Nand:
    case Nor:
    case Xnor:
        // Keep leaves the stencil value as it was, so later tests see it without the bitwise
        // change.
        LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.",
                    static_cast<u32>(op));
        return vk::StencilOp::eKeep;
    }
    // Only a raw value outside the enumerators can get here, since each case above returns.
    UNREACHABLE();
}

// The guest encodes the eight comparisons in Vulkan's order.
vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    // The cast relies on equal numbering: 1 is less, 3 is less or equal and 7 is always in Vulkan.
    const u32 value = static_cast<u32>(func);
    // Vulkan's core comparisons end at 7, so a larger value would cast to an operation that does
    // not exist.
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

// Tells whether face culling concerns a primitive type. The answer cannot be read from the Vulkan
// topology: RectList and QuadList both become patch lists in TryPrimitiveType, yet only the quads
// count as culled here.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    using enum AmdGpu::PrimitiveType;
    switch (type) {
    case TriangleList:
    case TriangleFan:
    case TriangleStrip:
    case PatchPrimitive:
    case AdjTriangleList:
    case AdjTriangleStrip:
    case QuadList:
    case QuadStrip:
    case Polygon:
        return true;
    case None:
    case PointList:
    case LineList:
    case LineStrip:
    case AdjLineList:
    case AdjLineStrip:
    case RectList:
    case LineLoop:
        // Points and lines have no facing. RectList is placed with them, so its rectangles are
        // reported as not subject to culling.
        return false;
    }
    UNREACHABLE();
}

// Gives the topology or nothing, without logging, so a caller can test a type before relying on
// it. PrimitiveType is the strict form and adds the warning for QuadStrip.
std::optional<vk::PrimitiveTopology> TryPrimitiveType(AmdGpu::PrimitiveType type) {
    using enum AmdGpu::PrimitiveType;
    switch (type) {
    case PointList:
        return vk::PrimitiveTopology::ePointList;
    case LineList:
        return vk::PrimitiveTopology::eLineList;
    case LineStrip:
        return vk::PrimitiveTopology::eLineStrip;
    case TriangleList:
        return vk::PrimitiveTopology::eTriangleList;
    case TriangleFan:
    case Polygon:
        // A convex polygon and a fan cover the same area from the same vertices: five vertices
        // make three triangles around the first.
        return vk::PrimitiveTopology::eTriangleFan;
    case TriangleStrip:
        return vk::PrimitiveTopology::eTriangleStrip;
    // Rectangles and quads are expanded by a tessellation stage.
    case PatchPrimitive:
    case RectList:
    case QuadList:
        // In Vulkan a patch list is only valid in a pipeline with tessellation stages, so these
        // types need more than the topology returned here.
        return vk::PrimitiveTopology::ePatchList;
    case AdjLineList:
        return vk::PrimitiveTopology::eLineListWithAdjacency;
    case AdjLineStrip:
        return vk::PrimitiveTopology::eLineStripWithAdjacency;
    case AdjTriangleList:
        return vk::PrimitiveTopology::eTriangleListWithAdjacency;
    case AdjTriangleStrip:
        return vk::PrimitiveTopology::eTriangleStripWithAdjacency;
    case QuadStrip: // an approximation
        // The vertex order of a quad strip also works as a triangle strip: six vertices describe
        // two quads and draw as four triangles.
        return vk::PrimitiveTopology::eTriangleStrip;
    // Of the named types, None and LineLoop end here; Vulkan has no line loop topology.
    default:
        return std::nullopt;
    }
}

// For callers that need a topology: None, LineLoop and unknown values are errors here, not an
// empty result.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    // Warns here and not in TryPrimitiveType, so merely asking whether a type is supported stays
    // silent.
    if (type == AmdGpu::PrimitiveType::QuadStrip) {
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
    }
    const auto topology = TryPrimitiveType(type);
    if (!topology) {
        UNREACHABLE_MSG("Unimplemented primitive type: {}", static_cast<u32>(type));
    }
    return *topology;
}

// Point and line modes depend on Vulkan's fillModeNonSolid device feature, which is not checked
// here.
std::optional<vk::PolygonMode> TryPolygonMode(AmdGpu::PolygonMode mode) {
    switch (mode) {
    case AmdGpu::PolygonMode::Point:
        return vk::PolygonMode::ePoint;
    case AmdGpu::PolygonMode::Line:
        return vk::PolygonMode::eLine;
    case AmdGpu::PolygonMode::Fill:
        return vk::PolygonMode::eFill;
    }
    return std::nullopt;
}

// Strict form of TryPolygonMode, for a mode that is already known to be one of the three.
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    const auto polygon = TryPolygonMode(mode);
    if (!polygon) {
        UNREACHABLE();
    }
    return *polygon;
}

// FrontAndBack discards every triangle, but points and lines are still drawn, so it does not
// amount to skipping the draw.
vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    switch (mode) {
    case AmdGpu::CullMode::None:
        return vk::CullModeFlagBits::eNone;
    case AmdGpu::CullMode::Front:
        return vk::CullModeFlagBits::eFront;
    case AmdGpu::CullMode::Back:
        return vk::CullModeFlagBits::eBack;
    case AmdGpu::CullMode::FrontAndBack:
        return vk::CullModeFlagBits::eFrontAndBack;
    }
    UNREACHABLE();
}

// Passes the winding through as given. A viewport that flips the Y axis reverses the apparent
// winding, and that is not accounted for here.
vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    switch (face) {
    case AmdGpu::FrontFace::CounterClockwise:
        return vk::FrontFace::eCounterClockwise;
    case AmdGpu::FrontFace::Clockwise:
        return vk::FrontFace::eClockwise;
    }
    UNREACHABLE();
}

// Maps one factor; a blend equation has up to four, for source and destination in colour and in
// alpha, and each needs its own call. An unlisted raw value gives an empty optional.
std::optional<vk::BlendFactor> TryBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using enum AmdGpu::BlendControl::BlendFactor;
    switch (factor) {
    case Zero:
        return vk::BlendFactor::eZero;
    case One:
        return vk::BlendFactor::eOne;
    case SrcColor:
        return vk::BlendFactor::eSrcColor;
    case OneMinusSrcColor:
        return vk::BlendFactor::eOneMinusSrcColor;
    case SrcAlpha:
        return vk::BlendFactor::eSrcAlpha;
    case OneMinusSrcAlpha:
        return vk::BlendFactor::eOneMinusSrcAlpha;
    case DstAlpha:
        return vk::BlendFactor::eDstAlpha;
    case OneMinusDstAlpha:
        return vk::BlendFactor::eOneMinusDstAlpha;
    case DstColor:
        return vk::BlendFactor::eDstColor;
    case OneMinusDstColor:
        return vk::BlendFactor::eOneMinusDstColor;
    case SrcAlphaSaturate:
        return vk::BlendFactor::eSrcAlphaSaturate;
    case ConstantColor:
        // The constant factors read the pipeline's blend constants, so those have to be set
        // whenever one of these is in use.
        return vk::BlendFactor::eConstantColor;
    case OneMinusConstantColor:
        return vk::BlendFactor::eOneMinusConstantColor;
    case Src1Color:
        // The Src1 factors read the fragment shader's second colour output and need Vulkan's
        // dualSrcBlend feature. IsDualSourceBlendFactor picks out the same four.
        return vk::BlendFactor::eSrc1Color;
    case InvSrc1Color:
        return vk::BlendFactor::eOneMinusSrc1Color;
    case Src1Alpha:
        return vk::BlendFactor::eSrc1Alpha;
    case InvSrc1Alpha:
        return vk::BlendFactor::eOneMinusSrc1Alpha;
    case ConstantAlpha:
        return vk::BlendFactor::eConstantAlpha;
    case OneMinusConstantAlpha:
        return vk::BlendFactor::eOneMinusConstantAlpha;
    }
    return std::nullopt;
}

// Strict form of TryBlendFactor; the raw number goes into the message because an unknown value has
// no name to print.
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const auto vk_factor = TryBlendFactor(factor);
    if (!vk_factor) {
        UNREACHABLE_MSG("Unknown blend factor: {}", static_cast<u32>(factor));
    }
    return *vk_factor;
}

// Looks at a single factor, so a caller has to ask about each one in the equation. It must agree
// with the Src1 cases in TryBlendFactor if either list changes.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using enum AmdGpu::BlendControl::BlendFactor;
    return factor == Src1Color || factor == InvSrc1Color || factor == Src1Alpha ||
           factor == InvSrc1Alpha;
}

// Subtract takes the destination term from the source term, and ReverseSubtract does the opposite.
// Min and Max compare the unweighted colours, so the blend factors have no effect with them.
std::optional<vk::BlendOp> TryBlendOp(AmdGpu::BlendControl::BlendFunc func) {
    using enum AmdGpu::BlendControl::BlendFunc;
    switch (func) {
    case Add:
        return vk::BlendOp::eAdd;
    case Subtract:
        return vk::BlendOp::eSubtract;
    case Min:
        return vk::BlendOp::eMin;
    case Max:
        return vk::BlendOp::eMax;
    case ReverseSubtract:
        return vk::BlendOp::eReverseSubtract;
    }
    return std::nullopt;
}

// Strict form of TryBlendOp, with an unknown value treated as an error.
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    const auto op = TryBlendOp(func);
    if (!op) {
        UNREACHABLE_MSG("Unknown blend op: {}", static_cast<u32>(func));
    }
    return *op;
}

// Translates case by case, not by a cast as CompareOp does, so the guest's numbering need not
// match Vulkan's. BrushXor shares Xor silently here; the warning belongs to LogicOp.
std::optional<vk::LogicOp> TryLogicOp(AmdGpu::ColorControl::LogicOp op) {
    using enum AmdGpu::ColorControl::LogicOp;
    switch (op) {
    case Clear:
        return vk::LogicOp::eClear;
    case Nor:
        return vk::LogicOp::eNor;
    case AndInverted:
        return vk::LogicOp::eAndInverted;
    case CopyInverted:
        return vk::LogicOp::eCopyInverted;
    case AndReverse:
        return vk::LogicOp::eAndReverse;
    case Invert:
        return vk::LogicOp::eInvert;
    case BrushXor: // the closest equivalent
    case Xor:
        return vk::LogicOp::eXor;
    case Nand:
        return vk::LogicOp::eNand;
    case And:
        return vk::LogicOp::eAnd;
    case Equiv:
        return vk::LogicOp::eEquivalent;
    case Noop:
        return vk::LogicOp::eNoOp;
    case OrInverted:
        return vk::LogicOp::eOrInverted;
    case Copy:
        return vk::LogicOp::eCopy;
    case OrReverse:
        return vk::LogicOp::eOrReverse;
    case Or:
        return vk::LogicOp::eOr;
    case Set:
        return vk::LogicOp::eSet;
    }
    return std::nullopt;
}

vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op) {
    if (op == AmdGpu::ColorControl::LogicOp::BrushXor) {
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent",
                    static_cast<u32>(op));
    }
    const auto vk_op = TryLogicOp(op);
    if (!vk_op) {
        UNREACHABLE_MSG("Unknown logic op {}", static_cast<u32>(op));
    }
    return *vk_op;
}

// Wrap, mirror, the last-texel modes and ClampBorder have direct equivalents. The half-border
// modes and MirrorOnceBorder do not, and they fall back to a neighbouring mode with a warning.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using enum AmdGpu::ClampMode;
    switch (mode) {
    case Wrap:
        return vk::SamplerAddressMode::eRepeat;
    case Mirror:
        return vk::SamplerAddressMode::eMirroredRepeat;
    case ClampLastTexel:
        return vk::SamplerAddressMode::eClampToEdge;
    case MirrorOnceLastTexel:
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case ClampHalfBorder:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        // Vulkan has no mode that blends halfway to the border, so coordinates outside the image
        // use the border colour in full.
        return vk::SamplerAddressMode::eClampToBorder;
    case MirrorOnceHalfBorder:
    case MirrorOnceBorder:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        // Vulkan's only mirror-once mode clamps to the edge texel, so the border colour plays no
        // part for these two.
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case ClampBorder:
        return vk::SamplerAddressMode::eClampToBorder;
    }
    UNREACHABLE();
}

// Same numbering and same limit as CompareOp, for the separate guest type used by depth
// comparison.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    const u64 value = static_cast<u64>(comp);
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

// The anisotropic kinds reduce to their base filter, because Vulkan turns anisotropy on through
// separate sampler fields that the caller has to fill in.
vk::Filter Filter(AmdGpu::Filter filter) {
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

// Vulkan has no mipmap mode that switches mipmapping off, so None shares nearest with Point.
// Keeping to one level has to come from the sampler's LOD range.
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    UNREACHABLE();
}

// Every result is a float border colour; the integer variants that Vulkan offers for integer
// formats are not chosen here.
vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (color) {
    case AmdGpu::BorderColor::TransparentBlack:
        return vk::BorderColor::eFloatTransparentBlack;
    case AmdGpu::BorderColor::OpaqueBlack:
        return vk::BorderColor::eFloatOpaqueBlack;
    case AmdGpu::BorderColor::White:
        return vk::BorderColor::eFloatOpaqueWhite;
    case AmdGpu::BorderColor::Custom:
        // The enumerator only says that a custom colour is used. The colour itself must be chained
        // to the sampler's create info, as the custom border colour extension requires.
        return vk::BorderColor::eFloatCustomEXT;
    }
    UNREACHABLE();
}

// Zero and One are constants and read no channel. Vulkan's identity swizzle is never returned, so
// each component is always named explicitly.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (comp_swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    UNREACHABLE();
}

// Converts the four selectors independently, so the same channel may appear more than once: red in
// r, g and b shows a one-channel texture as grey.
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {ComponentSwizzle(comp_mapping.r), ComponentSwizzle(comp_mapping.g),
            ComponentSwizzle(comp_mapping.b), ComponentSwizzle(comp_mapping.a)};
}

// A view of the static table, which stays valid for the whole run. It includes the FormatInvalid
// rows, whose Vulkan format is eUndefined, so code walking the rows has to expect them.
std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return kSurfaceFormats;
}

// A pair with no row and a pair listed as invalid both give eUndefined. A caller that needs to
// know which it was has to look at data_format itself.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const size_t data = static_cast<size_t>(data_format);
    const size_t number = static_cast<size_t>(num_format);
    // Register fields are 6 and 4 bits wide; a wider value has no format.
    if (data >= kNumDataFormats || number >= kNumNumberFormats) {
        return Format::eUndefined;
    }
    // The two bounds checked above keep the highest index at 63 * 16 + 15 = 1023, the last cell.
    return kSurfaceFormatLookup[data * kNumNumberFormats + number];
}

// Strict form of TrySurfaceFormat.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    // FormatInvalid is let through with eUndefined, so an unset format is not an error. Only a
    // real data format paired with a number format that has no row trips the assertion.
    ASSERT_MSG(data_format == DataFormat::FormatInvalid || format != Format::eUndefined,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

// Like SurfaceFormats, this includes the row without a format, so eUndefined can turn up among the
// entries.
std::span<const DepthFormatInfo> DepthFormats() {
    return kDepthFormats;
}

// Compares both parts of the pair and returns the first match. An optional holding eUndefined
// means neither depth nor stencil, which is different from an empty one, an unknown pair.
std::optional<vk::Format> TryDepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                                         AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const DepthFormatInfo& info : kDepthFormats) {
        if (info.z_format == z_format && info.stencil_format == stencil_format) {
            return info.vk_format;
        }
    }
    return std::nullopt;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    const auto format = TryDepthFormat(z_format, stencil_format);
    // Passes for the pair without depth and stencil, since that pair has a row of its own.
    ASSERT_MSG(format.has_value(), "Unknown z_format={} and stencil_format={}",
               static_cast<u32>(z_format), static_cast<u32>(stencil_format));
    // Reading with a fallback avoids dereferencing an empty optional if execution continues past
    // the assertion.
    return format.value_or(Format::eUndefined);
}

// Accepts the powers of two from 1 to 16. Zero, 3 or 32 give an empty optional and are not rounded
// to a neighbour.
std::optional<vk::SampleCountFlagBits> TryRawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        return std::nullopt;
    }
}

// Strict form of TryRawNumSamples. It does not ask whether the device supports the count;
// NumSamples does that.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    const auto flags = TryRawNumSamples(num_samples);
    if (!flags) {
        UNREACHABLE_MSG("Unknown samples count {}", num_samples);
    }
    return *flags;
}

// Falls back to the next lower count that the device supports: a request for 8 where only 1 and 4
// are supported tries 8, then 4, and returns 4. The starting count must be one that RawNumSamples
// accepts.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags) {
    vk::SampleCountFlagBits flags = RawNumSamples(num_samples);
    // Halving a power of two gives another one, so each RawNumSamples call in the loop gets a
    // known count. The loop stops at 1 and returns it without a further support check.
    while (!(supported_flags & flags) && num_samples >= 2) {
        num_samples /= 2;
        flags = RawNumSamples(num_samples);
    }
    return flags;
}

} // namespace Vulkan::LiverpoolToVK
