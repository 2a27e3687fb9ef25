/*
 * Turns pipeline keys, generated pipeline state and shader permutation metadata into byte records
 * for the shared store, and reads the parts back. A registration function builds one archive, a
 * version word first, and hands its bytes to the store under a name made from a hash. The stream
 * carries no field names, so each reader has to take its fields in the exact order and width its
 * writer used. Values read from a record are range-checked before they serve as sizes, indices or
 * enums. Walker code travels last as plain bytes, and InstallWalkerCode makes it callable in a
 * separate step.
 */
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/specialization.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

namespace {

using Serialization::CorruptData;
using Serialization::Reader;
using Serialization::Writer;

// A walker longer than this is no walker the translator makes.
constexpr u64 MaxWalkerCodeBytes = 1u << 20;
// The flat buffer holds the 16 user-data words and at most 65519 slots.
constexpr u32 MinFlatBufferDwords = Shader::NumUserDataRegs;
// 16 + 65519 = 65535, which is also the largest value 16 bits hold.
constexpr u32 MaxFlatBufferDwords = 65535;
// Slots of the fragment inputs and rows of the vertex outputs.
constexpr u32 MaxFragmentInputs = 32;
constexpr u32 MaxOutputRows = 3;
// Fetch attributes feed Param0 to Param31.
constexpr size_t MaxFetchAttributes = 32;
constexpr u8 MaxFetchSemantic = 31;
// Mip levels one image binds at most.
constexpr u32 MaxImageBindings = 16;

// A failed range test unwinds the whole reader from here, so the lines after a check can rely on
// the value.
void Check(bool valid) {
    if (!valid) {
        throw CorruptData(Serialization::InvalidShaderRecord);
    }
}

Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// A span names memory of the process that wrote it: never stored, never read.
Shader::RuntimeInfo WithoutProcessAddresses(Shader::RuntimeInfo info) {
    // hw_stage says which member of hw is meaningful, so vs_copy is touched only for a geometry
    // stage. The parameter is a copy: the caller's info keeps its span.
    if (info.hw_stage == Shader::HwStage::Geometry) {
        info.hw.gs.vs_copy = {};
    }
    return info;
}

// Both enums are tested before the switch relies on one of them. Compute is itself a valid
// hardware stage, hence <=, while NumLogicalStages is a count, hence <. Only the count belonging
// to the active stage is looked at.
void CheckRuntimeInfo(const Shader::RuntimeInfo& info) {
    Check(static_cast<u32>(info.hw_stage) <= static_cast<u32>(Shader::HwStage::Compute));
    Check(static_cast<u32>(info.sw_stage) < static_cast<u32>(Shader::SwStage::NumLogicalStages));
    switch (info.hw_stage) {
    case Shader::HwStage::Fragment:
        Check(info.hw.fs.num_inputs <= MaxFragmentInputs);
        break;
    case Shader::HwStage::Vertex:
        Check(info.hw.vs.num_outputs <= MaxOutputRows);
        break;
    case Shader::HwStage::Geometry:
        Check(info.hw.gs.num_outputs <= MaxOutputRows);
        break;
    // The remaining stages have no count that is limited here.
    default:
        break;
    }
}

// A stored flag is one byte, 0 or 1; anything else is damage.
bool ReadFlag(Reader& reader) {
    // Read as a u8 because a bool holding a byte such as 2 would be undefined behavior; here 2
    // throws instead.
    u8 byte = 0;
    reader.Read(byte);
    Check(byte <= 1);
    return byte == 1;
}

// A fixed-capacity list as its full array of slots, then its count.
template <typename List>
void WriteSlots(Writer& writer, const List& list) {
    using T = typename List::value_type;
    // Value-initialized, so the slots past the end of the list are written as zeros rather than
    // leftover stack memory. A list of 3 takes as many bytes as a full one.
    std::array<T, List::static_capacity> slots{};
    std::copy(list.begin(), list.end(), slots.begin());
    writer.Write(slots);
    writer.Write(static_cast<u64>(list.size()));
}

// The counterpart of WriteSlots: all slots first, then how many of them count. Whatever the list
// held before is replaced.
template <typename List>
void ReadSlots(Reader& reader, List& list) {
    using T = typename List::value_type;
    std::array<T, List::static_capacity> slots;
    u64 count = 0;
    reader.Read(slots);
    reader.Read(count);
    // Must precede the assign, which would otherwise copy from beyond the array. With a capacity
    // of 32, a count of 32 passes and 33 throws.
    Check(count <= slots.size());
    list.assign(slots.begin(), slots.begin() + count);
}

} // namespace

// The order of these four writes is the format; DeserializeFetchShader repeats it and has to
// change with it.
void SerializeFetchShader(Serialization::Archive& ar, const Shader::Gcn::FetchShaderData& data) {
    Writer writer{ar};
    writer.Write(data.size);
    writer.Write(data.vertex_offset_sgpr);
    writer.Write(data.instance_offset_sgpr);
    writer.Write(data.attributes);
}

void DeserializeFetchShader(Serialization::Archive& ar, Shader::Gcn::FetchShaderData& data) {
    Reader reader{ar};
    reader.Read(data.size);
    reader.Read(data.vertex_offset_sgpr);
    reader.Read(data.instance_offset_sgpr);
    reader.Read(data.attributes);
    // Both limits describe the same 32 parameters: 32 attributes are accepted, and a semantic of
    // 31 passes while 32 throws.
    Check(data.attributes.size() <= MaxFetchAttributes);
    for (const Shader::Gcn::VertexAttribute& attribute : data.attributes) {
        Check(attribute.semantic <= MaxFetchSemantic);
    }
}

void SerializeSrtInfo(Serialization::Archive& ar, const Shader::PersistentSrtInfo& srt_info) {
    // The walker's address belongs to this process: the code itself follows.
    Shader::PersistentSrtInfo stored = srt_info;
    // Only the local copy loses its pointer; walker_func_size stays in it and tells the reader how
    // many code bytes follow.
    stored.walker_func = nullptr;
    Writer{ar}.Write(stored);
}

void DeserializeSrtInfo(Serialization::Archive& ar, Shader::PersistentSrtInfo& srt_info) {
    // The structure is read whole, pointer field included, so the next line has to clear whatever
    // the record held there before anything can call it.
    Reader{ar}.Read(srt_info);
    srt_info.walker_func = nullptr;
    // Limits the size to 1048576 bytes before DeserializeInfo copies that much code from the
    // archive.
    Check(srt_info.walker_func_size <= MaxWalkerCodeBytes);
    Check(srt_info.flattened_bufsize_dw >= MinFlatBufferDwords &&
          srt_info.flattened_bufsize_dw <= MaxFlatBufferDwords);
}

// Writes the four resource lists, the scalar fields, the flat buffer, the walker description and
// finally the walker code. DeserializeInfo depends on this order.
void SerializeInfo(Serialization::Archive& ar, const Shader::Info& info) {
    Writer writer{ar};
    WriteSlots(writer, info.buffers);
    WriteSlots(writer, info.images);
    WriteSlots(writer, info.samplers);
    WriteSlots(writer, info.fmasks);
    writer.Write(info.ud_mask);
    writer.Write(info.fetch_shader_sgpr_base);
    writer.Write(info.shared_memory_scratch_size);
    // A zero word with a fixed place in the layout. The reader consumes it into a scratch
    // variable, so dropping it would shift every field behind it.
    writer.Write(u32{0});
    writer.Write(info.pgm_hash);
    writer.Write(info.tess_consts_dword_offset);
    writer.Write(info.tess_consts_ptr_base);
    writer.Write(info.hw_stage);
    writer.Write(info.sw_stage);
    writer.Write(info.mrt_mask);
    writer.Write(info.has_fetch_shader);
    writer.Write(info.has_bitwise_xor);
    writer.Write(info.uses_dma);
    writer.Write(u32{0});
    writer.Write(info.flattened_ud_buf);
    SerializeSrtInfo(ar, info.srt_info);
    // The reader takes walker_func_size bytes whatever the pointer was, so writing nothing for a
    // null walker matches only a size of 0.
    if (info.srt_info.walker_func != nullptr) {
        writer.Write(reinterpret_cast<const u8*>(info.srt_info.walker_func), info.srt_info.walker_func_size);
    }
}

void DeserializeInfo(Serialization::Archive& ar, Shader::Info& info,
                     std::vector<u8>& walker_code) {
    Reader reader{ar};
    ReadSlots(reader, info.buffers);
    ReadSlots(reader, info.images);
    ReadSlots(reader, info.samplers);
    ReadSlots(reader, info.fmasks);
    // Takes both filler words of the layout; their value is not examined.
    u32 padding = 0;
    reader.Read(info.ud_mask);
    reader.Read(info.fetch_shader_sgpr_base);
    reader.Read(info.shared_memory_scratch_size);
    reader.Read(padding);
    reader.Read(info.pgm_hash);
    reader.Read(info.tess_consts_dword_offset);
    reader.Read(info.tess_consts_ptr_base);
    reader.Read(info.hw_stage);
    reader.Read(info.sw_stage);
    reader.Read(info.mrt_mask);
    // The writer stores these bools directly, one byte each; ReadFlag turns a damaged byte into an
    // error before it can become a bool.
    info.has_fetch_shader = ReadFlag(reader);
    info.has_bitwise_xor = ReadFlag(reader);
    info.uses_dma = ReadFlag(reader);
    reader.Read(padding);
    // The enums come in as raw bytes, so they are limited here before later code can switch on
    // them or index per-stage arrays with them.
    Check(static_cast<u32>(info.hw_stage) <= static_cast<u32>(Shader::HwStage::Compute));
    Check(static_cast<u32>(info.sw_stage) < static_cast<u32>(Shader::SwStage::NumLogicalStages));
    reader.Read(info.flattened_ud_buf);
    DeserializeSrtInfo(ar, info.srt_info);
    // Kept, not installed: the caller installs it once the record passed.
    ar.Require(info.srt_info.walker_func_size);
    walker_code.assign(ar.CurrPtr(), ar.CurrPtr() + info.srt_info.walker_func_size);
    // Copying through CurrPtr does not consume the bytes, so the archive is moved past the code
    // explicitly.
    ar.Advance(info.srt_info.walker_func_size);
}

void GraphicsPipelineSerializationSupport::Serialize(Serialization::Archive& ar) const {
    // Only five plain values of the structure are stored, so a chain or mask would be lost without
    // notice. The structure type and the null pointers come back from EmptyMultisampleState.
    ASSERT(multisampling.pNext == nullptr && multisampling.pSampleMask == nullptr);
    Writer writer{ar};
    writer.Write(vertex_attributes);
    writer.Write(vertex_bindings);
    writer.Write(divisors);
    // Written as a u32 to give the enum a fixed width; the reader casts it back.
    writer.Write(static_cast<u32>(multisampling.rasterizationSamples));
    writer.Write(multisampling.sampleShadingEnable);
    writer.Write(multisampling.minSampleShading);
    writer.Write(multisampling.alphaToCoverageEnable);
    writer.Write(multisampling.alphaToOneEnable);
    writer.Write(tcs);
    writer.Write(tes);
    writer.Write(fragment);
}

bool GraphicsPipelineSerializationSupport::Deserialize(Serialization::Archive& ar, u32 version) {
    Reader reader{ar};
    // Resetting first lets both layouts fill in just the five stored values, and leaves nothing
    // from an earlier use of the object.
    multisampling = EmptyMultisampleState();
    if (version == Serialization::PipelineKeyVersionOld) {
        // The earlier layout: the lists as full slot arrays with their counts
        // and the create-info structure as it lay in memory.
        const auto read_slots = [&](auto& list) {
            using T = typename std::remove_reference_t<decltype(list)>::value_type;
            std::array<T, MaxVertexInputs> slots;
            u64 count = 0;
            reader.Read(slots);
            reader.Read(count);
            // Checked before the assign for the same reason as in ReadSlots, but reported with its
            // own error code.
            if (count > MaxVertexInputs) {
                throw CorruptData(Serialization::InvalidVertexInputCount);
            }
            list.assign(slots.begin(), slots.begin() + count);
        };
        read_slots(vertex_attributes);
        read_slots(vertex_bindings);
        read_slots(divisors);
        static_assert(sizeof(VkPipelineMultisampleStateCreateInfo) == 48);
        VkPipelineMultisampleStateCreateInfo stored;
        reader.Read(stored);
        // Such pointers are addresses from the process that wrote the record and cannot be
        // followed. The record is turned down by return value, not by exception, with the vertex
        // lists already filled.
        if (stored.pNext != nullptr || stored.pSampleMask != nullptr) {
            return false;
        }
        // Copied value by value, so the stored structure type and flags never reach the live
        // state.
        multisampling.rasterizationSamples = stored.rasterizationSamples;
        multisampling.sampleShadingEnable = stored.sampleShadingEnable;
        multisampling.minSampleShading = stored.minSampleShading;
        multisampling.alphaToCoverageEnable = stored.alphaToCoverageEnable;
        multisampling.alphaToOneEnable = stored.alphaToOneEnable;
        reader.Read(tcs);
        reader.Read(tes);
        // This layout has no fragment stage; clearing keeps an older one in a reused object from
        // passing as part of the record.
        fragment.clear();
        return true;
    }
    reader.Read(vertex_attributes);
    reader.Read(vertex_bindings);
    reader.Read(divisors);
    u32 samples = 0;
    reader.Read(samples);
    multisampling.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples);
    reader.Read(multisampling.sampleShadingEnable);
    reader.Read(multisampling.minSampleShading);
    reader.Read(multisampling.alphaToCoverageEnable);
    reader.Read(multisampling.alphaToOneEnable);
    reader.Read(tcs);
    reader.Read(tes);
    reader.Read(fragment);
    return true;
}

void RegisterPipelineData(const ComputePipelineKey& key, ComputePipelineSerializationSupport&) {
    if (!Store().IsOpened()) {
        return;
    }
    // Both pipeline overloads start with the version and the is_compute word, which tells the two
    // key kinds apart within one blob type.
    Serialization::Archive ar;
    Writer writer{ar};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(u32{1}); // is_compute
    writer.Write(static_cast<u64>(key.value));
    // Width 18 counts the 0x, so a value of 0x1a gives c_0x000000000000001a. The c_ and g_
    // prefixes keep equal compute and graphics hashes from sharing a name.
    Store().Save(Storage::BlobType::PipelineKey, fmt::format("c_{:#018x}", key.value),
                 ar.TakeOff());
}

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                          GraphicsPipelineSerializationSupport& sdata) {
    if (!Store().IsOpened()) {
        return;
    }
    Serialization::Archive ar;
    Writer writer{ar};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(u32{0}); // is_compute
    writer.Write(key);
    // Serialize puts its own Writer on the same archive, so its data lands directly behind the
    // key.
    sdata.Serialize(ar);
    // The passed hash only names the record; the body holds the full key.
    Store().Save(Storage::BlobType::PipelineKey, fmt::format("g_{:#018x}", hash), ar.TakeOff());
}

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>&,
                        const Shader::StageSpecialization& spec, size_t perm_hash,
                        size_t perm_idx, u64 spirv_hash) {
    if (!Store().IsOpened()) {
        return;
    }
    Serialization::Archive ar;
    Writer writer{ar};
    writer.Write(Serialization::ShaderMetaVersion);
    // Both stage tags are tested before hw.vs is read, since that member means something only for
    // a vertex stage.
    const bool motion = info.hw_stage == Shader::HwStage::Vertex &&
                        spec.runtime_info.hw_stage == Shader::HwStage::Vertex &&
                        spec.runtime_info.hw.vs.motion_vectors;
    // Motion variants carry a separate binary version, so one kind can be outdated without the
    // other.
    writer.Write(motion ? Serialization::MotionShaderBinaryVersion
                        : Serialization::ShaderBinaryVersion);
    writer.Write(static_cast<u64>(perm_hash));
    writer.Write(static_cast<u64>(perm_idx));
    writer.Write(spirv_hash);
    // The specialization goes before the Info, and both append to this archive, so a reader has to
    // take them in that order too.
    spec.Serialize(ar);
    SerializeInfo(ar, info);
    Store().Save(Storage::BlobType::ShaderMeta, fmt::format("{:#018x}", perm_hash),
                 ar.TakeOff());
}

u64 SpirvHash(std::span<const u32> words) {
    return XXH3_64bits(words.data(), words.size_bytes());
}

u64 RegisterShaderBinary(std::vector<u32>&& spv, u64 pgm_hash, u64 perm_idx) {
    // Taken before the words are moved into the store, after which spv could no longer be hashed.
    // With the store closed, spv is not moved from.
    const u64 hash = SpirvHash(spv);
    if (Store().IsOpened()) {
        // Program hash 0x2b with permutation 3 is saved as 0x000000000000002b_3, whereas the
        // metadata record is named by the permutation hash.
        Store().Save(Storage::BlobType::ShaderBinary,
                     fmt::format("{:#018x}_{}", pgm_hash, perm_idx), std::move(spv));
    }
    return hash;
}

bool InstallWalkerCode(Shader::Info& info, std::span<const u8> code) {
    // No code means the permutation has no walker, which counts as success.
    if (code.empty()) {
        info.srt_info.walker_func = nullptr;
        return true;
    }
    // Uses flattened_bufsize_dw, so the Info must already be restored. On refusal walker_func
    // keeps the value it had.
    u8* const installed =
        Shader::RegisterWalkerCode(code.data(), code.size(), info.srt_info.flattened_bufsize_dw);
    if (installed == nullptr) {
        return false;
    }
    info.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(installed);
    return true;
}

} // namespace Vulkan

namespace Shader {

using Serialization::CorruptData;
using Serialization::Reader;
using Serialization::Writer;
using Vulkan::Check;

// Writes the key side of a permutation. The list order matches Deserialize below, and the fetch
// data is optional, announced by a marker.
void StageSpecialization::Serialize(Serialization::Archive& ar) const {
    Writer writer{ar};
    writer.Write(start);
    writer.Write(Vulkan::WithoutProcessAddresses(runtime_info));
    // Stored as text, highest bit first: a 4-bit set with only bit 0 set would read 0001.
    writer.Write(bitset.to_string());
    if (fetch_shader_data) {
        // The marker is a tag for the reader: 40 says fetch data follows, 0 says none does, and
        // any other value makes Deserialize return false.
        writer.Write(u64{40});
        Vulkan::SerializeFetchShader(ar, *fetch_shader_data);
    } else {
        writer.Write(u64{0});
    }
    writer.Write(vs_attribs);
    writer.Write(buffers);
    writer.Write(images);
    writer.Write(fmasks);
    writer.Write(samplers);
}

bool StageSpecialization::Deserialize(Serialization::Archive& ar) {
    Reader reader{ar};
    reader.Read(start);
    reader.Read(runtime_info);
    // Cleared on reading as well, so a span in the record's bytes cannot survive into this
    // process.
    runtime_info = Vulkan::WithoutProcessAddresses(runtime_info);
    Vulkan::CheckRuntimeInfo(runtime_info);
    std::string text;
    reader.Read(text);
    // Covers the whole text, including characters the constructor below would not look at. It
    // throws std::invalid_argument, the type the bitset constructor itself uses, rather than
    // CorruptData.
    if (text.find_first_not_of("01") != std::string::npos) {
        throw std::invalid_argument("bitset string ctor has invalid argument");
    }
    // Takes at most MaxStageResources characters; a shorter text fills the low bits and leaves the
    // rest zero.
    bitset = std::bitset<MaxStageResources>(text, 0, MaxStageResources);
    u64 marker = 0;
    reader.Read(marker);
    if (marker == 40) {
        // emplace starts from a fresh object, so nothing of earlier fetch data mixes with what is
        // read.
        Vulkan::DeserializeFetchShader(ar, fetch_shader_data.emplace());
    } else if (marker == 0) {
        fetch_shader_data.reset();
    } else {
        // The fields read so far are already overwritten, so the object is not usable after false.
        return false;
    }
    reader.Read(vs_attribs);
    reader.Read(buffers);
    reader.Read(images);
    reader.Read(fmasks);
    reader.Read(samplers);
    // Every list fits the Info it was built from, so slots stay in the bitset.
    Check(vs_attribs.size() <= Vulkan::MaxFetchAttributes && buffers.size() <= MaxBuffers &&
          images.size() <= MaxImages && fmasks.size() <= MaxFMasks &&
          samplers.size() <= MaxSamplers);
    for (const ImageSpecialization& image : images) {
        // Its four flags, read as bytes before anything reads them as bools.
        std::array<u8, sizeof(ImageSpecialization)> raw;
        std::memcpy(raw.data(), &image, raw.size());
        // The flags are expected at bytes 8 to 11, so moving them within ImageSpecialization means
        // changing this range.
        Check(std::all_of(raw.begin() + 8, raw.begin() + 12, [](u8 b) { return b <= 1; }));
        Check(image.num_bindings <= Vulkan::MaxImageBindings);
    }
    return true;
}

} // namespace Shader
