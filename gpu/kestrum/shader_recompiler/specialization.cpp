/*
 * Turns one draw's descriptors into a comparable record and decides whether a stored record can
 * serve a new draw. Build appends an entry for every resource, bound or not, and marks the bound
 * buffers, images and fmasks in bitset through one slot counter that runs on across the three
 * lists. The comparison works out the same slot numbers from the list sizes, so the loop order in
 * Build and the index arithmetic in operator== must change together. Fields that do not apply keep
 * their defaults, so they cannot split records that are otherwise equal.
 */
#include "shader_recompiler/specialization.h"

#include <array>
#include <cstring>

namespace Shader {

namespace {

// The step rates come from the vertex member of the sw union, so this is valid only for a vertex
// stage, which Build checks first. With step_rate_0 at 4, OverStepRate0 gives 4; a value other
// than the three named ones gives 1.
u32 InstanceDivisor(u8 instance_data, const RuntimeInfo& runtime_info) {
    switch (instance_data) {
    case Gcn::VertexAttribute::None:
        return 0;
    case Gcn::VertexAttribute::OverStepRate0:
        return runtime_info.sw.vs.step_rate_0;
    case Gcn::VertexAttribute::OverStepRate1:
        return runtime_info.sw.vs.step_rate_1;
    default:
        return 1;
    }
}

// The four fmask descriptor words at a flat-buffer offset; zeros past its end.
std::array<u32, 4> ReadFMaskWords(const Info& info, SharpLocation sharp_idx) {
    std::array<u32, 4> words{};
    const std::span<const u32> flat = info.FlatUserData();
    for (size_t i = 0; i < words.size(); ++i) {
        const size_t index = size_t{sharp_idx} + i;
        if (index < flat.size()) {
            words[i] = flat[index];
        }
    }
    return words;
}

} // namespace

bool BufferSpecialization::operator==(const BufferSpecialization& other) const {
    if (stride != other.stride || is_formatted != other.is_formatted ||
        swizzle_enable != other.swizzle_enable) {
        return false;
    }
    // Testing this side alone is enough, since is_formatted is already known to match. Two
    // unformatted buffers that differ only in data_format compare equal.
    if (is_formatted &&
        (data_format != other.data_format || num_format != other.num_format ||
         dst_select != other.dst_select || num_conversion != other.num_conversion)) {
        return false;
    }
    if (swizzle_enable &&
        (index_stride != other.index_stride || element_size != other.element_size)) {
        return false;
    }
    return true;
}

StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& profile, Backend::Bindings start_) {
    Build(info_, runtime_info_, profile, start_);
}

// Needs an empty record because lists are only appended to and bits only set: a second run would
// double the lists while the slots start again at 0.
void StageSpecialization::Build(const Info& info_, RuntimeInfo runtime_info_, const Profile&,
                                Backend::Bindings start_) {
    // Only the address is kept, so info_ must outlive any use through it; operator== tests it for
    // null and reads nothing behind it.
    info = &info_;
    runtime_info = runtime_info_;
    start = start_;
    fetch_shader_data = Gcn::ParseFetchShader(info_);
    size_t slot = 0;

    if (info_.sw_stage == SwStage::Vertex && fetch_shader_data) {
        for (const Gcn::VertexAttribute& attribute : fetch_shader_data->attributes) {
            VsAttribSpecialization& spec = vs_attribs.emplace_back();
            const AmdGpu::Buffer buffer = attribute.GetSharp(info_);
            // The zeroed entry stays in the list, so entry i still belongs to attribute i.
            // Attributes have no bit in bitset and are compared whole.
            if (buffer.num_records == 0) {
                continue;
            }
            spec.divisor = InstanceDivisor(attribute.instance_data, runtime_info);
            spec.num_class = AmdGpu::GetNumberClass(buffer.GetNumberFmt());
            spec.dst_select = buffer.DstSelect();
        }
    }

    for (const BufferResource& resource : info_.buffers) {
        BufferSpecialization& spec = buffers.emplace_back();
        const AmdGpu::Buffer buffer = resource.GetSharp(info_);
        if (buffer.num_records != 0) {
            bitset.set(slot);
            spec.stride = buffer.stride;
            spec.is_formatted = resource.is_formatted;
            spec.swizzle_enable = buffer.swizzle_enable;
            if (resource.is_formatted) {
                const auto data_format = static_cast<AmdGpu::DataFormat>(buffer.data_format);
                const auto num_format = static_cast<AmdGpu::NumberFormat>(buffer.num_format);
                spec.data_format = static_cast<u32>(buffer.GetDataFmt());
                spec.num_format = static_cast<u32>(buffer.GetNumberFmt());
                spec.dst_select = buffer.DstSelect();
                // The conversion is mapped from the raw descriptor fields, while the stored
                // formats come from the getters.
                spec.num_conversion = AmdGpu::MapNumberConversion(num_format, data_format);
            }
            if (buffer.swizzle_enable) {
                spec.index_stride = buffer.index_stride;
                spec.element_size = buffer.element_size;
            }
        }
        // Advances for unbound buffers too, so a slot depends on position alone. With 2 buffers, 3
        // images and 1 fmask, the buffers take slots 0 and 1, the images 2 to 4 and the fmask 5.
        ++slot;
    }

    for (const ImageResource& resource : info_.images) {
        ImageSpecialization& spec = images.emplace_back();
        // Set before the null check, so an unbound image still carries a definite view type.
        spec.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
        const AmdGpu::Image image = resource.GetSharp(info_);
        if (image.base_address != 0) {
            bitset.set(slot);
            spec.type = static_cast<u64>(image.GetViewType(resource.is_array));
            const AmdGpu::NumberFormat num_format = image.GetNumberFmt();
            spec.is_integer = num_format == AmdGpu::NumberFormat::Uint ||
                              num_format == AmdGpu::NumberFormat::Sint;
            spec.is_storage = resource.is_written;
            spec.is_cube = image.IsCube();
            // The swizzle is recorded only for written images and the sRGB flag only for the
            // others, so read-only images that differ just in swizzle share a record.
            if (resource.is_written) {
                spec.dst_select = image.DstSelect();
            } else {
                spec.is_srgb = num_format == AmdGpu::NumberFormat::Srgb;
            }
            spec.num_conversion = image.GetNumberConversion();
            spec.num_bindings = resource.NumBindings(image);
        }
        ++slot;
    }

    for (const FMaskResource& resource : info_.fmasks) {
        FMaskSpecialization& spec = fmasks.emplace_back();
        const std::array<u32, 4> words = ReadFMaskWords(info_, resource.sharp_idx);
        // The address is 38 bits: all of word 0 and the low 6 bits of word 1. If both words lie
        // past the flat buffer's end they read as zero, and the fmask counts as unbound.
        const u64 base_address = (u64{words[0]} | u64{words[1]} << 32) & ((u64{1} << 38) - 1);
        if (base_address != 0) {
            bitset.set(slot);
            spec.width = words[2] & 0x3FFF;
            // A third word of 0x10DC77F gives width 1919 and height 1079, which is a 1920 by 1080
            // surface.
            spec.height = (words[2] >> 14) & 0x3FFF;
        }
        ++slot;
    }

    // Samplers take no slot: their two flags are compared whole.
    for (const SamplerResource& resource : info_.samplers) {
        SamplerSpecialization& spec = samplers.emplace_back();
        const AmdGpu::Sampler sampler = resource.GetSharp(info_);
        std::array<u64, 2> bits;
        std::memcpy(bits.data(), &sampler, sizeof(bits));
        // An all-zero descriptor counts as unbound and leaves both flags clear.
        if ((bits[0] | bits[1]) != 0) {
            spec.force_unnormalized = sampler.force_unnormalized;
            spec.force_degamma = sampler.force_degamma;
        }
    }

    // Has to come after runtime_info is assigned above, or that copy would overwrite the strides.
    // Once stored there, they take part in the comparison.
    if (info_.sw_stage == SwStage::TessellationControl ||
        info_.sw_stage == SwStage::TessellationEval) {
        TessellationDataConstantBuffer constants{};
        info_.ReadTessConstantBuffer(constants);
        runtime_info.InitFromTessConstants(constants);
    }
}

bool StageSpecialization::operator==(const StageSpecialization& other) const {
    // Equal sizes are checked first because the loops below index both records with one counter.
    if (info == nullptr || other.info == nullptr || buffers.size() != other.buffers.size() ||
        images.size() != other.images.size() || samplers.size() != other.samplers.size() ||
        vs_attribs != other.vs_attribs) {
        return false;
    }
    if (!(runtime_info == other.runtime_info)) {
        return false;
    }
    if (fetch_shader_data != other.fetch_shader_data) {
        return false;
    }
    if (fmasks != other.fmasks) {
        return false;
    }
    // With nothing bound on either side, the binding starts and sampler flags do not take part. A
    // bound fmask also sets a bit, so it is enough to prevent this shortcut.
    if (bitset.none() && other.bitset.none()) {
        return true;
    }
    if (start.unified != other.start.unified || start.buffer != other.start.buffer ||
        start.user_data != other.start.user_data) {
        return false;
    }
    for (size_t k = 0; k < buffers.size(); ++k) {
        // Only the right side's bit is tested, so the comparison is not symmetric: a stored entry
        // with stride 16 accepts an unbound buffer, but a stored unbound entry rejects a bound one
        // with stride 16.
        if (other.bitset.test(k) && !(buffers[k] == other.buffers[k])) {
            return false;
        }
    }
    for (size_t k = 0; k < images.size(); ++k) {
        // Image bits follow the buffer bits: with 3 buffers, image 1 is bit 4.
        if (other.bitset.test(buffers.size() + k) && !(images[k] == other.images[k])) {
            return false;
        }
    }
    return samplers == other.samplers;
}

} // namespace Shader
