// Guest surface and depth formats as Vulkan formats.

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;

// Uniqueness matters because a lookup by pair returns one format: a second row for the same pair
// could never be reached if it held another format.
TEST(LiverpoolToVK, SurfaceTableRowsAreUniqueAndAgreeWithTheLookup) {
    const auto rows = SurfaceFormats();
    // Pins the size of the table, so a row added or removed must be matched by a change here.
    ASSERT_EQ(rows.size(), 80u);
    std::set<std::pair<DataFormat, NumberFormat>> pairs;
    for (const SurfaceFormatInfo& row : rows) {
        // The second member of emplace's result is false when the pair is already in the set,
        // which exposes a duplicate.
        EXPECT_TRUE(pairs.emplace(row.data_format, row.number_format).second)
            << static_cast<u32>(row.data_format) << "/" << static_cast<u32>(row.number_format);
        // The two lookups agree wherever a row exists. They part on a miss: this one answers
        // Undefined, while SurfaceFormat stops the program, as UnknownPairsStop shows.
        EXPECT_EQ(TrySurfaceFormat(row.data_format, row.number_format), row.vk_format);
        EXPECT_EQ(SurfaceFormat(row.data_format, row.number_format), row.vk_format);
        // The instance test passes these flags to IsFormatSupported, and an empty set would ask
        // the device for nothing.
        EXPECT_TRUE(row.flags);
    }
}

TEST(LiverpoolToVK, SurfaceFormatsOfChosenPairs) {
    struct Case {
        DataFormat data;
        NumberFormat number;
        vk::Format expected;
    };
    // The packed guest names list their field widths from the high bits down, as Vulkan's do:
    // 10_11_11 becomes B10G11R11 and 2_10_10_10 becomes A2B10G10R10. Snorm and SnormNz share one
    // Vulkan format, so the difference between them is lost here. For Bc6 the number format picks
    // the signed or unsigned variant, with Snorm giving the signed float one.
    const Case cases[] = {
        {DataFormat::FormatInvalid, NumberFormat::Float, vk::Format::eUndefined},
        // No row, but an invalid data format is never an error.
        {DataFormat::FormatInvalid, static_cast<NumberFormat>(15), vk::Format::eUndefined},
        {DataFormat::Format8, NumberFormat::Srgb, vk::Format::eR8Srgb},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::Format16_16_16_16, NumberFormat::Snorm, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::Format10_11_11, NumberFormat::Float, vk::Format::eB10G11R11UfloatPack32},
        {DataFormat::Format2_10_10_10, NumberFormat::Unorm, vk::Format::eA2B10G10R10UnormPack32},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, vk::Format::eB4G4R4A4UnormPack16},
        {DataFormat::FormatBc6, NumberFormat::Snorm, vk::Format::eBc6HSfloatBlock},
        {DataFormat::FormatBc7, NumberFormat::Srgb, vk::Format::eBc7SrgbBlock},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SurfaceFormat(c.data, c.number), c.expected)
            << static_cast<u32>(c.data) << "/" << static_cast<u32>(c.number);
    }
    // Pairs without a row read as Undefined through the unchecked lookup.
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format8, NumberFormat::Uscaled), vk::Format::eUndefined);
    // The mirrored layout 11_11_10 is not folded into 10_11_11, as that would swap the field
    // widths.
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format11_11_10, NumberFormat::Float),
              vk::Format::eUndefined);
    // A value cast in from outside the table must miss like any other.
    EXPECT_EQ(TrySurfaceFormat(static_cast<DataFormat>(64), NumberFormat::Unorm),
              vk::Format::eUndefined);
}

TEST(LiverpoolToVK, FeatureSetsFollowTheUse) {
    // Searches the table row by row. A missing pair gives an empty set, which matches none of the
    // sets expected below, so a lost row fails the test.
    const auto flags_of = [](DataFormat data, NumberFormat number) {
        for (const SurfaceFormatInfo& row : SurfaceFormats()) {
            if (row.data_format == data && row.number_format == number) {
                return row.flags;
            }
        }
        return vk::FormatFeatureFlags2{};
    };
    using F = vk::FormatFeatureFlagBits2;
    // The full set, for formats that shaders may sample and store to, that can be drawn to and
    // that vertex fetch can read. Storage counts both with and without a declared format.
    const vk::FormatFeatureFlags2 all = F::eSampledImage | F::eStorageImage | F::eVertexBuffer |
                                        F::eColorAttachment | F::eTransferSrc | F::eTransferDst |
                                        F::eStorageReadWithoutFormat |
                                        F::eStorageWriteWithoutFormat;
    // The smallest set used here: a texture that is filled by copies and read by sampling.
    const vk::FormatFeatureFlags2 sampled = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
    EXPECT_EQ(flags_of(DataFormat::Format8_8_8_8, NumberFormat::Unorm), all);
    // The sRGB variant can still be drawn to, but it is not asked to serve as a storage image or a
    // vertex buffer.
    EXPECT_EQ(flags_of(DataFormat::Format8_8_8_8, NumberFormat::Srgb),
              sampled | F::eColorAttachment);
    // Three 32-bit components are common in vertex data, so the vertex buffer feature is asked
    // for, but not storage or attachment use.
    EXPECT_EQ(flags_of(DataFormat::Format32_32_32, NumberFormat::Float),
              sampled | F::eVertexBuffer);
    // Everything but vertex fetch, which is taken out of the full set by masking.
    EXPECT_EQ(flags_of(DataFormat::Format5_6_5, NumberFormat::Unorm),
              all & ~vk::FormatFeatureFlags2(F::eVertexBuffer));
    // Block-compressed texels cannot be rendered to, so only sampling and copies remain.
    EXPECT_EQ(flags_of(DataFormat::FormatBc1, NumberFormat::Unorm), sampled);
}

TEST(LiverpoolToVK, DepthFormatsOfEveryPair) {
    struct Case {
        ZFormat z;
        StencilFormat stencil;
        vk::Format expected;
    };
    // Stencil without depth still gets a combined format, D32SfloatS8Uint, the same as for
    // Z32Float with stencil. Only the pair with both parts invalid is Undefined, and it counts as
    // a known pair, not as an error.
    const Case cases[] = {
        {ZFormat::Invalid, StencilFormat::Invalid, vk::Format::eUndefined},
        {ZFormat::Invalid, StencilFormat::Stencil8, vk::Format::eD32SfloatS8Uint},
        {ZFormat::Z16, StencilFormat::Invalid, vk::Format::eD16Unorm},
        {ZFormat::Z16, StencilFormat::Stencil8, vk::Format::eD16UnormS8Uint},
        {ZFormat::Z32Float, StencilFormat::Invalid, vk::Format::eD32Sfloat},
        {ZFormat::Z32Float, StencilFormat::Stencil8, vk::Format::eD32SfloatS8Uint},
    };
    // Three z formats times two stencil formats make six pairs. Another size means that the table
    // and these cases have drifted apart, so the test ends here.
    ASSERT_EQ(DepthFormats().size(), std::size(cases));
    for (const Case& c : cases) {
        EXPECT_EQ(DepthFormat(c.z, c.stencil), c.expected)
            << static_cast<u32>(c.z) << "/" << static_cast<u32>(c.stencil);
    }
    // Depth rows ask for attachment use alone. Sampling and transfers are not part of what is
    // checked for them.
    for (const DepthFormatInfo& row : DepthFormats()) {
        EXPECT_EQ(row.flags, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    }
}

// The width of the texel decides: 16 bits go to D16Unorm, and 32 bits go to D32Sfloat whether the
// colour format is integer or float. Other formats may stop the program, as R8Unorm does in
// UnknownPairsStop.
TEST(LiverpoolToVK, ColourFormatsPromoteToDepth) {
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR16Unorm), vk::Format::eD16Unorm);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Uint), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Sfloat), vk::Format::eD32Sfloat);
}

// The text a conversion wrote to the log while it ran.
template <typename Fn>
std::string LogOf(Fn&& fn) {
    // Google Test allows one stderr capture at a time, so the callable must not start its own. It
    // hands results back through captured references, as this function returns only the text.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(LiverpoolToVK, StencilOpsWarnWhereVulkanHasNoMatch) {
    using AmdGpu::StencilFunc;
    // These convert without a word in the log. Both guest replace operations end in Vulkan's
    // single Replace, so the mapping cannot be turned back.
    const std::pair<StencilFunc, vk::StencilOp> silent[] = {
        {StencilFunc::Keep, vk::StencilOp::eKeep},
        {StencilFunc::Zero, vk::StencilOp::eZero},
        {StencilFunc::ReplaceTest, vk::StencilOp::eReplace},
        {StencilFunc::ReplaceOp, vk::StencilOp::eReplace},
        {StencilFunc::AddClamp, vk::StencilOp::eIncrementAndClamp},
        {StencilFunc::SubClamp, vk::StencilOp::eDecrementAndClamp},
        {StencilFunc::Invert, vk::StencilOp::eInvert},
        {StencilFunc::AddWrap, vk::StencilOp::eIncrementAndWrap},
        {StencilFunc::SubWrap, vk::StencilOp::eDecrementAndWrap},
    };
    for (const auto& [guest, host] : silent) {
        vk::StencilOp op{};
        // An empty log is part of the contract: a warning for an exact match would fail here even
        // if the result were right.
        EXPECT_EQ(LogOf([&] { op = StencilOp(guest); }), "");
        EXPECT_EQ(op, host);
    }
    vk::StencilOp op{};
    // Ones has no Vulkan counterpart. The message carries its raw value, 2, and the operation
    // falls back to Replace.
    EXPECT_NE(LogOf([&] { op = StencilOp(StencilFunc::Ones); })
                  .find("Unsupported stencil op 2, using Replace."),
              std::string::npos);
    EXPECT_EQ(op, vk::StencilOp::eReplace);
    // The six bitwise operations all fall back to Keep, each naming its own value. Before the
    // first pass op still holds Replace from the check above, so Keep there cannot be a leftover.
    for (u32 value = 10; value <= 15; ++value) {
        const std::string log = LogOf([&] { op = StencilOp(static_cast<StencilFunc>(value)); });
        EXPECT_NE(log.find(fmt::format("Unsupported bitwise stencil op {}, using Keep.", value)),
                  std::string::npos);
        EXPECT_EQ(op, vk::StencilOp::eKeep);
    }
}

// Guest and Vulkan number the eight comparisons alike, from 0 to 7, so the conversion must
// preserve the value.
TEST(LiverpoolToVK, ComparisonsAreTheIdentity) {
    for (u32 value = 0; value < 8; ++value) {
        EXPECT_EQ(CompareOp(static_cast<AmdGpu::CompareFunc>(value)),
                  static_cast<vk::CompareOp>(value));
        EXPECT_EQ(DepthCompare(static_cast<AmdGpu::DepthCompare>(value)),
                  static_cast<vk::CompareOp>(value));
    }
    // One check by name, since the loop compares numbers only and would not notice enumerators
    // that are named in another order.
    EXPECT_EQ(CompareOp(AmdGpu::CompareFunc::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
}

TEST(LiverpoolToVK, PrimitiveTypesAndCulling) {
    using P = AmdGpu::PrimitiveType;
    using T = vk::PrimitiveTopology;
    struct Case {
        P guest;
        T topology;
        bool culled;
    };
    // Culling is false for points, lines and their adjacency forms, which have no facing. RectList
    // and QuadList both become patch lists, yet only the quads are culled, so the answer has to
    // come from the guest type and not from the Vulkan topology.
    const Case cases[] = {
        {P::PointList, T::ePointList, false},
        {P::LineList, T::eLineList, false},
        {P::LineStrip, T::eLineStrip, false},
        {P::TriangleList, T::eTriangleList, true},
        {P::TriangleFan, T::eTriangleFan, true},
        {P::TriangleStrip, T::eTriangleStrip, true},
        {P::PatchPrimitive, T::ePatchList, true},
        {P::AdjLineList, T::eLineListWithAdjacency, false},
        {P::AdjLineStrip, T::eLineStripWithAdjacency, false},
        {P::AdjTriangleList, T::eTriangleListWithAdjacency, true},
        {P::AdjTriangleStrip, T::eTriangleStripWithAdjacency, true},
        {P::RectList, T::ePatchList, false},
        {P::QuadList, T::ePatchList, true},
        {P::Polygon, T::eTriangleFan, true},
    };
    for (const Case& c : cases) {
        T topology{};
        EXPECT_EQ(LogOf([&] { topology = PrimitiveType(c.guest); }), "");
        EXPECT_EQ(topology, c.topology) << static_cast<u32>(c.guest);
        EXPECT_EQ(IsPrimitiveCulled(c.guest), c.culled) << static_cast<u32>(c.guest);
    }
    T topology{};
    // A quad strip is drawn as a triangle strip with a warning, and it still counts as culled.
    EXPECT_NE(LogOf([&] { topology = PrimitiveType(P::QuadStrip); })
                  .find("Unimplemented primitive type, using TriangleStrip."),
              std::string::npos);
    EXPECT_EQ(topology, T::eTriangleStrip);
    EXPECT_TRUE(IsPrimitiveCulled(P::QuadStrip));
    // These two may be asked about culling although converting them stops the program, as
    // UnmappedValuesStop shows.
    EXPECT_FALSE(IsPrimitiveCulled(P::None));
    EXPECT_FALSE(IsPrimitiveCulled(P::LineLoop));
}

TEST(LiverpoolToVK, RasterStateMappings) {
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Point), vk::PolygonMode::ePoint);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Line), vk::PolygonMode::eLine);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Fill), vk::PolygonMode::eFill);
    // No culling is the empty flag set. In Vulkan, FrontAndBack is the union of the front and back
    // bits, so all four guest modes have an exact match.
    EXPECT_EQ(CullMode(AmdGpu::CullMode::None), vk::CullModeFlags{});
    EXPECT_EQ(CullMode(AmdGpu::CullMode::Front), vk::CullModeFlagBits::eFront);
    EXPECT_EQ(CullMode(AmdGpu::CullMode::Back), vk::CullModeFlagBits::eBack);
    EXPECT_EQ(CullMode(AmdGpu::CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(FrontFace(AmdGpu::FrontFace::CounterClockwise), vk::FrontFace::eCounterClockwise);
    EXPECT_EQ(FrontFace(AmdGpu::FrontFace::Clockwise), vk::FrontFace::eClockwise);
}

TEST(LiverpoolToVK, BlendFactorsAndOps) {
    using G = AmdGpu::BlendControl::BlendFactor;
    using V = vk::BlendFactor;
    // Guest and Vulkan order the factors differently, with destination alpha ahead of destination
    // colour in this list, so each pair is spelled out instead of cast.
    const std::pair<G, V> factors[] = {
        {G::Zero, V::eZero},
        {G::One, V::eOne},
        {G::SrcColor, V::eSrcColor},
        {G::OneMinusSrcColor, V::eOneMinusSrcColor},
        {G::SrcAlpha, V::eSrcAlpha},
        {G::OneMinusSrcAlpha, V::eOneMinusSrcAlpha},
        {G::DstAlpha, V::eDstAlpha},
        {G::OneMinusDstAlpha, V::eOneMinusDstAlpha},
        {G::DstColor, V::eDstColor},
        {G::OneMinusDstColor, V::eOneMinusDstColor},
        {G::SrcAlphaSaturate, V::eSrcAlphaSaturate},
        {G::ConstantColor, V::eConstantColor},
        {G::OneMinusConstantColor, V::eOneMinusConstantColor},
        {G::Src1Color, V::eSrc1Color},
        {G::InvSrc1Color, V::eOneMinusSrc1Color},
        {G::Src1Alpha, V::eSrc1Alpha},
        {G::InvSrc1Alpha, V::eOneMinusSrc1Alpha},
        {G::ConstantAlpha, V::eConstantAlpha},
        {G::OneMinusConstantAlpha, V::eOneMinusConstantAlpha},
    };
    for (const auto& [guest, host] : factors) {
        EXPECT_EQ(BlendFactor(guest), host) << static_cast<u32>(guest);
        const u32 value = static_cast<u32>(guest);
        // The expected answer comes from the raw value: 15 to 18, both ends included, are the
        // factors that read a second colour output. A factor at 14 or 19 must answer no, which
        // guards both edges of the range.
        EXPECT_EQ(IsDualSourceBlendFactor(guest), value >= 15 && value <= 18) << value;
    }
    using F = AmdGpu::BlendControl::BlendFunc;
    // Each of the five guest functions has an exact Vulkan operation. Any other value, such as 5,
    // stops the program.
    EXPECT_EQ(BlendOp(F::Add), vk::BlendOp::eAdd);
    EXPECT_EQ(BlendOp(F::Subtract), vk::BlendOp::eSubtract);
    EXPECT_EQ(BlendOp(F::Min), vk::BlendOp::eMin);
    EXPECT_EQ(BlendOp(F::Max), vk::BlendOp::eMax);
    EXPECT_EQ(BlendOp(F::ReverseSubtract), vk::BlendOp::eReverseSubtract);
}

TEST(LiverpoolToVK, LogicOpsByRop3Code) {
    using V = vk::LogicOp;
    // A ROP3 code is a truth table, which can be worked out with 0xCC for the source and 0xAA for
    // the destination. 0xCC & 0xAA is 0x88, And; 0xCC ^ 0xAA is 0x66, Xor; ~0xCC & 0xAA is 0x22,
    // AndInverted. Codes that do not involve the pattern have two equal hex digits, which gives
    // the 16 codes listed, one for each Vulkan operation.
    const std::pair<u32, V> ops[] = {
        {0x00, V::eClear},        {0x11, V::eNor},  {0x22, V::eAndInverted},
        {0x33, V::eCopyInverted}, {0x44, V::eAndReverse}, {0x55, V::eInvert},
        {0x66, V::eXor},          {0x77, V::eNand}, {0x88, V::eAnd},
        {0x99, V::eEquivalent},   {0xAA, V::eNoOp}, {0xBB, V::eOrInverted},
        {0xCC, V::eCopy},         {0xDD, V::eOrReverse}, {0xEE, V::eOr},
        {0xFF, V::eSet},
    };
    for (const auto& [code, host] : ops) {
        V op{};
        EXPECT_EQ(LogOf([&] { op = LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(code)); }),
                  "");
        EXPECT_EQ(op, host) << code;
    }
    V op{};
    // 0x5A is 0xF0 ^ 0xAA, an exclusive or of the pattern and the destination. Vulkan has no
    // pattern operand, so the source takes its place and a warning tells of the change.
    EXPECT_NE(LogOf([&] { op = LogicOp(AmdGpu::ColorControl::LogicOp::BrushXor); })
                  .find("Unimplemented logic op 0x5a, using closest equivalent"),
              std::string::npos);
    EXPECT_EQ(op, V::eXor);
}

TEST(LiverpoolToVK, SamplerStateMappings) {
    using C = AmdGpu::ClampMode;
    using A = vk::SamplerAddressMode;
    // Modes with an exact Vulkan counterpart, converted without a message.
    const std::pair<C, A> silent[] = {
        {C::Wrap, A::eRepeat},
        {C::Mirror, A::eMirroredRepeat},
        {C::ClampLastTexel, A::eClampToEdge},
        {C::MirrorOnceLastTexel, A::eMirrorClampToEdge},
        {C::ClampBorder, A::eClampToBorder},
    };
    for (const auto& [guest, host] : silent) {
        A mode{};
        EXPECT_EQ(LogOf([&] { mode = ClampMode(guest); }), "");
        EXPECT_EQ(mode, host);
    }
    // Vulkan has no half-border modes and no mirror-once mode that ends in the border colour. The
    // nearest mode is used and the log names the guest value.
    const std::pair<C, A> approximate[] = {
        {C::ClampHalfBorder, A::eClampToBorder},
        {C::MirrorOnceHalfBorder, A::eMirrorClampToEdge},
        {C::MirrorOnceBorder, A::eMirrorClampToEdge},
    };
    for (const auto& [guest, host] : approximate) {
        A mode{};
        const std::string log = LogOf([&] { mode = ClampMode(guest); });
        EXPECT_NE(log.find(fmt::format("Unimplemented clamp mode {}, using closest equivalent.",
                                       static_cast<u32>(guest))),
                  std::string::npos);
        EXPECT_EQ(mode, host);
    }
    EXPECT_EQ(Filter(AmdGpu::Filter::Point), vk::Filter::eNearest);
    EXPECT_EQ(Filter(AmdGpu::Filter::Bilinear), vk::Filter::eLinear);
    // Anisotropy is a separate sampler setting in Vulkan, so the anisotropic filters keep only
    // their point or linear part here. The caller has to enable anisotropy on its own.
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoPoint), vk::Filter::eNearest);
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoLinear), vk::Filter::eLinear);
    // Vulkan has no mipmap mode that means none, so this gives Nearest like Point does. The result
    // alone cannot switch mipmapping off.
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::None), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::Point), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::Linear), vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::TransparentBlack),
              vk::BorderColor::eFloatTransparentBlack);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::OpaqueBlack), vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::White), vk::BorderColor::eFloatOpaqueWhite);
    // A custom colour yields only the enumerator. Vulkan expects the colour itself in a separate
    // structure when the sampler is created.
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
}

TEST(LiverpoolToVK, ComponentMappingSwizzlesEachByte) {
    using S = AmdGpu::CompSwizzle;
    using V = vk::ComponentSwizzle;
    // Four different swizzles, none in its usual channel, so that swapped or repeated channels
    // show up in the result.
    const vk::ComponentMapping mapping =
        ComponentMapping(AmdGpu::CompMapping{S::Blue, S::Zero, S::One, S::Alpha});
    EXPECT_EQ(mapping.r, V::eB);
    EXPECT_EQ(mapping.g, V::eZero);
    EXPECT_EQ(mapping.b, V::eOne);
    EXPECT_EQ(mapping.a, V::eA);
    // Red and green did not fit into the mapping above, so they are checked one by one.
    EXPECT_EQ(ComponentSwizzle(S::Red), V::eR);
    EXPECT_EQ(ComponentSwizzle(S::Green), V::eG);
}

TEST(LiverpoolToVK, SampleCountsFallToTheLargestSupported) {
    using B = vk::SampleCountFlagBits;
    const vk::SampleCountFlags up_to_4 = B::e1 | B::e2 | B::e4;
    // 8 is not in the set, so the count steps down to 4, the largest one supported. A supported
    // count is returned unchanged, as with 4 below.
    EXPECT_EQ(NumSamples(8, up_to_4), B::e4);
    EXPECT_EQ(NumSamples(4, up_to_4), B::e4);
    // The search goes past several missing counts, from 16 down to 1.
    EXPECT_EQ(NumSamples(16, B::e1), B::e1);
    EXPECT_EQ(NumSamples(1, {}), B::e1);
    // Nothing supported at all still yields one sample.
    EXPECT_EQ(NumSamples(8, {}), B::e1);
    // Takes no set of supported counts: the number becomes its flag directly, with no fallback. 3
    // and 32 stop the program, as the death test below shows.
    EXPECT_EQ(RawNumSamples(16), B::e16);
}

TEST(LiverpoolToVKDeathTest, UnmappedValuesStop) {
    // A fatal conversion ends the process with status 23. The pattern needs both messages in this
    // order and lets other text stand between them.
    EXPECT_EXIT(PrimitiveType(AmdGpu::PrimitiveType::LineLoop), testing::ExitedWithCode(23),
                "Unreachable code!\n.*Unimplemented primitive type: 18");
    EXPECT_EXIT(PrimitiveType(AmdGpu::PrimitiveType::None), testing::ExitedWithCode(23),
                "Unimplemented primitive type: 0");
    // 11 is a hole among the guest blend factors and must not slide to a neighbour.
    EXPECT_EXIT(BlendFactor(static_cast<AmdGpu::BlendControl::BlendFactor>(11)),
                testing::ExitedWithCode(23), "Unknown blend factor: 11");
    EXPECT_EXIT(BlendOp(static_cast<AmdGpu::BlendControl::BlendFunc>(5)),
                testing::ExitedWithCode(23), "Unknown blend op: 5");
    // 0x12 has two different hex digits, so it is not one of the source and destination codes.
    // This message prints the code in decimal, 18, unlike the warning for 0x5a.
    EXPECT_EXIT(LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(0x12)),
                testing::ExitedWithCode(23), "Unknown logic op 18");
    EXPECT_EXIT(ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(2)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(PolygonMode(static_cast<AmdGpu::PolygonMode>(3)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(MipFilter(static_cast<AmdGpu::MipFilter>(3)), testing::ExitedWithCode(23),
                "Unreachable code!");
    // 3 is not a power of two, so no sample flag exists for it.
    EXPECT_EXIT(RawNumSamples(3), testing::ExitedWithCode(23), "Unreachable code!");
    // Vulkan does have a flag for 32 samples, but this conversion refuses it.
    EXPECT_EXIT(RawNumSamples(32), testing::ExitedWithCode(23), "Unreachable code!");
}

TEST(LiverpoolToVKDeathTest, UnknownPairsStop) {
    // The same pair gives Undefined through TrySurfaceFormat, so code that may meet unknown pairs
    // has to use that one. The numbers in the message are the raw enum values: Format8 is 1 and
    // Uscaled is 2.
    EXPECT_EXIT(SurfaceFormat(DataFormat::Format8, NumberFormat::Uscaled),
                testing::ExitedWithCode(23), "Unknown data_format=1 and num_format=2");
    // Like 11_11_10 above, the mirrored layout is not replaced by its counterpart, 2_10_10_10.
    EXPECT_EXIT(SurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm),
                testing::ExitedWithCode(23), "Unknown data_format=8 and num_format=0");
    // The z value alone is enough to miss: an invalid stencil is fine beside Z16 or Z32Float.
    EXPECT_EXIT(DepthFormat(static_cast<ZFormat>(2), StencilFormat::Invalid),
                testing::ExitedWithCode(23), "Unknown z_format=2 and stencil_format=0");
    // An 8-bit colour format has no depth format to become, and the message names it as Vulkan's
    // to_string does.
    EXPECT_EXIT(PromoteFormatToDepth(vk::Format::eR8Unorm), testing::ExitedWithCode(23),
                "Unexpected depth format R8Unorm");
}

} // namespace
} // namespace Vulkan::LiverpoolToVK
