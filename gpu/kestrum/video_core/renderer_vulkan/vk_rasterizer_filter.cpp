// Register states that are not ordinary draws: resolves, fast-clear
// eliminations and depth-stencil copies run as transfer operations, FMask
// decompressions and draws of no primitive are skipped; and the debug labels
// that mark them in the recorded stream.

#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;

// CB_COLOR_CONTROL.MODE.
constexpr u32 kModeDisable = 0;
constexpr u32 kModeEliminateFastClear = 2;
constexpr u32 kModeResolve = 3;
constexpr u32 kModeFmaskDecompress = 5;
constexpr u32 kPrimitiveNone = 0;

// DB_RENDER_OVERRIDE.
constexpr u32 kForceZDirty = 1u << 27;
constexpr u32 kForceStencilDirty = 1u << 28;
constexpr u32 kForceZValid = 1u << 29;
constexpr u32 kForceStencilValid = 1u << 30;

// True only when every requested bit is set. A value holding kForceZDirty alone fails the test for
// kForceZDirty | kForceZValid.
bool HasFlags(u32 value, u32 flags) {
    return (value & flags) == flags;
}

// A depth or stencil copy from the read bases to different write bases.
bool DepthStencilCopyProgrammed(const AmdGpu::Regs& regs) {
    const AmdGpu::DepthBuffer& depth = regs.depth_buffer;
    const u32 override_bits = regs.depth_render_override;
    // Equal read and write bases would copy the surface onto itself, so they don't count as a
    // copy. Zero bases and format 0 rule out a side that is not bound.
    const bool depth_copy = HasFlags(override_bits, kForceZDirty | kForceZValid) &&
                            depth.z_read_base != 0 && depth.z_info.format != 0 &&
                            depth.z_write_base != 0 && depth.z_write_base != depth.z_read_base;
    // Stencil is judged apart from depth, with its own bits, bases and format; either side alone
    // is enough for the pass to count as a copy.
    const bool stencil_copy =
        HasFlags(override_bits, kForceStencilDirty | kForceStencilValid) &&
        depth.stencil_read_base != 0 && depth.stencil_info.format != 0 &&
        depth.stencil_write_base != 0 && depth.stencil_write_base != depth.stencil_read_base;
    return depth_copy || stencil_copy;
}

} // namespace

VAddr ColorAddress(const AmdGpu::ColorBuffer& buffer) {
    // The register holds the address in units of 256 bytes: 0x1234 becomes 0x123400. Widening to
    // VAddr comes before the shift, so high bits are not cut off.
    VAddr address = VAddr{buffer.base_address} << 8;
    if (buffer.info.linear_general) {
        // For linear_general buffers the low 8 bits of slice_start fill the byte that the shift
        // left zero: base 0x1234 with slice_start 0x40 gives 0x123440.
        address |= buffer.view.slice_start & 0xFF;
    }
    return address;
}

// The same five conditions as in FilterDraw, but without recording anything: this is true exactly
// when FilterDraw would return false for these registers. A case added to one must be added to the
// other.
bool Rasterizer::IsFilterPass(const AmdGpu::Regs& regs) {
    const u32 mode = regs.color_control.mode;
    return mode == kModeEliminateFastClear || mode == kModeResolve ||
           mode == kModeFmaskDecompress || regs.primitive_type == kPrimitiveNone ||
           (mode == kModeDisable && DepthStencilCopyProgrammed(regs));
}

// Returns true when the registers describe an ordinary draw that the caller still has to make, and
// false when the state was handled or skipped here. The colour modes are tested before the
// primitive type, so a resolve programmed with primitive type 0 still resolves.
bool Rasterizer::FilterDraw() {
    const AmdGpu::Regs& regs = Regs();
    const u32 mode = regs.color_control.mode;
    if (mode == kModeFmaskDecompress) {
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress");
        return false;
    }
    if (mode == kModeResolve) {
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        const std::string label = fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}",
                                              ColorAddress(regs.color_buffers[0]),
                                              ColorAddress(regs.color_buffers[1]));
        ScopeMarkerBegin(label, false);
        ResolvePass();
        ScopeMarkerEnd(false);
        return false;
    }
    if (mode == kModeEliminateFastClear) {
        // The result is false even when EliminateFastClear finds nothing to clear, so such a pass
        // never falls through to an ordinary draw.
        EliminateFastClear();
        return false;
    }
    if (regs.primitive_type == kPrimitiveNone) {
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone");
        return false;
    }
    // The override bits count only while the colour mode is kModeDisable; with another mode, the
    // same bits leave the draw an ordinary one.
    if (mode == kModeDisable && DepthStencilCopyProgrammed(regs)) {
        LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
        const AmdGpu::DepthBuffer& depth = regs.depth_buffer;
        const std::string label = fmt::format(
            "DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}", VAddr{depth.z_read_base} << 8,
            VAddr{depth.stencil_read_base} << 8, VAddr{depth.z_write_base} << 8,
            VAddr{depth.stencil_write_base} << 8);
        ScopeMarkerBegin(label, false);
        DepthStencilCopy();
        ScopeMarkerEnd(false);
        return false;
    }
    return true;
}

void Rasterizer::TouchForCollector(ImageId id) {
    texture_cache.TouchImage(texture_cache.GetImage(id));
}

// Colour buffer 0 is the source and colour buffer 1 the destination. The lookups yield ids, and
// references are taken only after both lookups are done, so neither reference is held across a
// lookup.
void Rasterizer::ResolvePass() {
    const AmdGpu::Regs& regs = Regs();
    ImageDesc source_desc{regs.color_buffers[0], CbExtent(0)};
    ImageDesc destination_desc{regs.color_buffers[1], CbExtent(1)};
    const ImageId source = texture_cache.FindImage(source_desc, true);
    const ImageId destination = texture_cache.FindImage(destination_desc, true);
    TouchForCollector(source);
    TouchForCollector(destination);
    runtime.ResolveImage(&texture_cache.GetImage(source), &texture_cache.GetImage(destination),
                         source_desc.view_info.range, destination_desc.view_info.range);
}

// Writes the clear colour into the image itself, where until now only the metadata at the CMASK
// address recorded the clear. It does nothing for a buffer with no base address, no format or fast
// clear off.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::ColorBuffer& buffer = Regs().color_buffers[0];
    if (buffer.base_address == 0 || buffer.info.format == 0 || !buffer.info.fast_clear) {
        return;
    }
    ImageDesc desc{buffer, CbExtent(0)};
    const ImageId id = texture_cache.FindImage(desc, false);
    const VideoCore::ImageView& view = texture_cache.FindRenderTarget(id, desc);
    const VAddr cmask = buffer.CmaskAddress();
    const std::string label =
        fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", ColorAddress(buffer), cmask);
    const u32 first = buffer.view.slice_start;
    const u32 last = buffer.view.slice_max;
    // Without a pending clear the image already holds real contents, and clearing it would destroy
    // them.
    if (!texture_cache.IsMetaCleared(cmask, first)) {
        return;
    }
    // The label opens after the last early return, so each begin here is matched by the end below.
    ScopeMarkerBegin(label, false);
    // Both ends are included: slice_start 2 and slice_max 5 reset slices 2, 3, 4 and 5. With the
    // metadata no longer marked as cleared, a repeated pass returns at the check above instead of
    // wiping later draws.
    for (u32 slice = first; slice <= last; ++slice) {
        texture_cache.TouchMeta(cmask, slice, false);
    }
    TouchForCollector(id);
    vk::ClearValue clear{};
    clear.color = LiverpoolToVK::ColorBufferClearValue(buffer);
    runtime.ClearImage(&texture_cache.GetImage(id), view.info.range, clear);
    ScopeMarkerEnd(false);
}

void Rasterizer::DepthStencilCopy() {
    const AmdGpu::Regs& regs = Regs();
    // The raw register words are reinterpreted as bit-field structs; bit_cast compiles only while
    // both sides have the same size.
    const auto view = std::bit_cast<AmdGpu::DepthView>(regs.depth_view);
    const auto control = std::bit_cast<AmdGpu::DepthControl>(regs.depth_control);
    const VAddr htile_address = VAddr{regs.depth_htile_data_base} << 8;
    // Both descriptions come from the same registers and differ only in the last argument: false
    // describes the surface at the read bases, true the one at the write bases.
    ImageDesc source_desc{regs.depth_buffer, view, control, htile_address, DbExtent(), false};
    ImageDesc destination_desc{regs.depth_buffer, view, control, htile_address, DbExtent(), true};
    const ImageId source = texture_cache.FindImage(source_desc, false);
    const ImageId destination = texture_cache.FindImage(destination_desc, false);
    TouchForCollector(source);
    TouchForCollector(destination);
    VideoCore::SubresourceRange range{};
    range.base.layer = view.slice_start;
    // The slice range is inclusive, so 2 to 5 gives 4 layers. If slice_max lies below slice_start,
    // the unsigned difference would wrap to a huge count, so one layer is used instead.
    range.extent.layers = view.slice_max >= view.slice_start ? view.slice_max - view.slice_start + 1
                                                            : 1;
    runtime.CopyDepthStencil(&texture_cache.GetImage(source),
                             &texture_cache.GetImage(destination), range);
}

bool Rasterizer::MarkersEnabled(bool from_guest) const {
    // The environment is read once, at the first call, and later changes have no effect. Only the
    // first character counts: "1" and "10" enable markers, "true" does not.
    static const bool enabled = [] {
        const char* text = std::getenv("ZOV_VK_MARKERS");
        return text != nullptr && text[0] == '1';
    }();
    (void)from_guest; // guest and host markers follow the same switch
    return enabled;
}

void Rasterizer::ScopeMarkerBegin(std::string_view name, bool from_guest) {
    // The draw pipe is drained before the command buffer is touched, and this happens even with
    // markers off.
    DrainDrawPipe(kDrainOther, __LINE__, "ScopeMarkerBegin");
    if (!MarkersEnabled(from_guest)) {
        return;
    }
    // A string_view need not end in a null character, which the label requires; the copy adds one
    // and lives until the call has returned.
    const std::string text{name};
    scheduler.CommandBuffer().beginDebugUtilsLabelEXT(
        vk::DebugUtilsLabelEXT{text.c_str(), {0.0f, 0.0f, 0.0f, 0.0f}});
}

// Must pair with one ScopeMarkerBegin. Since the switch never changes during a run, a begin that
// recorded a label always gets its end recorded too.
void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(kDrainOther, __LINE__, "ScopeMarkerEnd");
    if (MarkersEnabled(from_guest)) {
        scheduler.CommandBuffer().endDebugUtilsLabelEXT();
    }
}

void Rasterizer::ScopedMarkerInsert(std::string_view name) {
    // Colour 0 makes all four channels zero, which Vulkan treats as no colour given.
    ScopedMarkerInsertColor(name, 0, false);
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view name, u32 colour, bool from_guest) {
    DrainDrawPipe(kDrainOther, __LINE__, "ScopedMarkerInsertColor");
    if (!MarkersEnabled(from_guest)) {
        return;
    }
    const std::string text{name};
    // The colour is packed as 0xAARRGGBB and each byte is scaled to 0..1: 0x80FF0000 gives red
    // 1.0, green 0, blue 0 and alpha 128/255, about 0.5.
    const auto channel = [colour](u32 shift) {
        return static_cast<float>((colour >> shift) & 0xFF) / 255.0f;
    };
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(
        vk::DebugUtilsLabelEXT{text.c_str(), {channel(16), channel(8), channel(0), channel(24)}});
}

} // namespace Vulkan
