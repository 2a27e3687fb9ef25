// The preload of the per-game disk cache before the first frame, and the
// shutdown save. Nothing of the guest is read: the records carry all.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/hash.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_cache_blob.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

constexpr const char* ProfileName = "profile";
// The highest slot a metadata record may claim. The index later addresses a program's module list,
// so a record claiming 4096 is turned down before it can reach that list.
constexpr u64 MaxPermutationIndex = 4095;
constexpr u32 SpirvMagic = 0x07230203;
// A SPIR-V module opens with five words: magic, version, generator, id bound and schema. The first
// instruction therefore stands at index 5, and a module of exactly five words passes with the loop
// never entered.
constexpr size_t SpirvHeaderWords = 5;

Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// The width of 18 counts the 0x prefix, which leaves 16 zero-padded digits: 0x1a2b becomes
// 0x0000000000001a2b. The text has to equal the listed record names, since those are the keys of
// the metadata map searched with it.
std::string MetaName(u64 hash) {
    return fmt::format("{:#018x}", hash);
}

// The header, then instructions that each fit in what is left.
bool IsSpirv(const std::vector<u32>& words) {
    if (words.size() < SpirvHeaderWords || words[0] != SpirvMagic) {
        return false;
    }
    for (size_t at = SpirvHeaderWords; at < words.size();) {
        // The high half of an instruction's first word is its length in words, that word included:
        // 0x00020011 spans two words. A length of zero would never advance the loop, and one past
        // the end would step outside the vector. The subtraction cannot wrap because the loop
        // condition keeps at below the size.
        const u32 count = words[at] >> 16;
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        at += count;
    }
    return true;
}

// Reads a metadata record into info and spec; the walker code it carries
// is installed only once every check has passed.
bool LoadShaderMeta(Serialization::Archive& ar, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader_data,
                    Shader::StageSpecialization& spec, size_t& perm_idx, u64& spirv_hash,
                    u64 expected_hash) {
    // The reader, the specialization and the info take their parts from the same archive in turn,
    // so the order of these reads is the layout of the record. The versions come first and end the
    // read before any field of an unknown layout is touched.
    Serialization::Reader reader{ar};
    u32 meta_version = 0;
    u32 binary_version = 0;
    reader.Read(meta_version);
    reader.Read(binary_version);
    if (meta_version != Serialization::ShaderMetaVersion ||
        (binary_version != Serialization::ShaderBinaryVersion &&
         binary_version != Serialization::MotionShaderBinaryVersion)) {
        return false;
    }
    u64 perm_hash = 0;
    u64 index = 0;
    reader.Read(perm_hash);
    reader.Read(index);
    reader.Read(spirv_hash);
    if (!spec.Deserialize(ar)) {
        return false;
    }
    std::vector<u8> walker_code;
    DeserializeInfo(ar, info, walker_code);
    // The hash asked for must agree with the one stored in the record and with the one recomputed
    // from program hash and slot index. A record filed under another name, or with either part
    // changed, fails here.
    if (index > MaxPermutationIndex || perm_hash != expected_hash ||
        Common::HashCombine(info.pgm_hash, index) != expected_hash) {
        return false;
    }
    // The vertex part of the runtime info is read only after both the info and the runtime info
    // name the vertex stage.
    const bool motion = info.hw_stage == Shader::HwStage::Vertex &&
                        spec.runtime_info.hw_stage == Shader::HwStage::Vertex &&
                        spec.runtime_info.hw.vs.motion_vectors;
    const u32 wanted =
        motion ? Serialization::MotionShaderBinaryVersion : Serialization::ShaderBinaryVersion;
    // The binary version must match the content in both directions: a vertex shader with motion
    // vectors under the plain version fails, and so does any other shader under the motion
    // version. The installation stands last, so a wrong version leaves it undone.
    if (binary_version != wanted || !InstallWalkerCode(info, walker_code)) {
        return false;
    }
    // These two outputs are set on success only, whereas info, spec and spirv_hash may already
    // hold part of a refused record. Callers must not use them after a false return.
    perm_idx = static_cast<size_t>(index);
    fetch_shader_data = spec.fetch_shader_data;
    return true;
}

// The profile record: absent (first run), unreadable, or its bytes.
enum class ProfileRecord { Missing, Unreadable, Present };

// The listing of profile records answers for a file that is there; only
// without one is the name looked up (something else may stand there).
ProfileRecord LoadProfile(const std::vector<std::string>& listed, std::vector<u8>& bytes) {
    if (std::ranges::find(listed, ProfileName) == listed.end()) {
        std::filesystem::path path = Store().CachePath() / ProfileName;
        path.replace_extension(Storage::GetBlobFileExtension(Storage::BlobType::ShaderProfile));
        // With an error code the call does not throw. A file that is not there leaves the code
        // clear and means a first run, while a refused lookup sets it and counts as unreadable,
        // which keeps the cache on disk.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return ec ? ProfileRecord::Unreadable : ProfileRecord::Missing;
        }
    }
    Store().Load(Storage::BlobType::ShaderProfile, ProfileName, bytes);
    // A profile file without bytes also counts as unreadable, not as missing, so it does not cause
    // a rebuild.
    return bytes.empty() ? ProfileRecord::Unreadable : ProfileRecord::Present;
}

} // namespace

// Clears what the previous record selected but keeps the register pointer. The stage loaders fill
// only the slots a key names, so without this a pipeline lacking a stage would inherit the one of
// the record before.
void PipelineCache::ResetSelection() {
    const AmdGpu::Regs* regs = sel.regs;
    sel = PipelineSelection{};
    sel.regs = regs;
    compute_key = {};
}

// Destroys the modules of all programs, then the programs. Pipelines keep pointers to the Info
// inside these programs, so they have to be dropped first, as WarmUp does. The last draw's
// pipeline is forgotten too, since it may be one of those.
void PipelineCache::DestroyPrograms() {
    const vk::Device device = instance.GetDevice();
    std::unordered_set<VkShaderModule> destroyed;
    for (const auto& [hash, program] : program_cache) {
        for (const Program::Module& module : program->modules) {
            // Slots can be empty, because a record for slot 3 may be loaded when slot 0 never was.
            // The set lets a handle held by several slots be destroyed just once.
            if (module.module != VK_NULL_HANDLE && destroyed.insert(module.module).second) {
                device.destroyShaderModule(module.module);
            }
        }
    }
    program_cache.clear();
    last_draw.pipeline = nullptr;
}

// Checks the stored profile, reads all records into memory, then builds the pipelines one by one.
// Every return path marks the progress complete, so that whoever waits for it is released even
// when the cache is off or rebuilt.
void PipelineCache::WarmUp() {
    const auto progress = [](auto&& change) {
        std::scoped_lock lock{progress_mutex};
        change(precache_progress);
    };
    const auto complete = [&] { progress([](PrecacheProgress& p) { p.complete = true; }); };
    // Empties the store and leaves the current profile as its first record, so the next start
    // finds a match. The clearing must come first, or it would take the new profile along.
    const auto start_over = [&] {
        Store().Clear();
        std::vector<u8> bytes(sizeof(profile));
        std::memcpy(bytes.data(), &profile, sizeof(profile));
        Store().Save(Storage::BlobType::ShaderProfile, ProfileName, std::move(bytes));
    };
    progress([](PrecacheProgress& p) { p = {}; });
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        complete();
        return;
    }
    Store().Open();
    if (!Store().IsOpened()) {
        complete();
        return;
    }
    // The lists handed out by names_of are references into this object, so it has to live until
    // the last record is read.
    const Storage::BlobNames listed = Store().ListAllBlobs();
    const auto names_of = [&listed](Storage::BlobType type) -> const std::vector<std::string>& {
        return listed[static_cast<size_t>(type)];
    };
    const std::vector<std::string>& names = names_of(Storage::BlobType::PipelineKey);
    progress([&](PrecacheProgress& p) { p.total = static_cast<u32>(names.size()); });

    std::vector<u8> stored;
    switch (LoadProfile(names_of(Storage::BlobType::ShaderProfile), stored)) {
    case ProfileRecord::Missing:
        start_over();
        complete();
        return;
    case ProfileRecord::Unreadable:
        // A passing read error must not throw away a good cache: this run
        // neither reads nor writes it.
        LOG_WARNING("Render", "Pipeline cache profile cannot be read; the cache is off this run");
        Store().Close();
        complete();
        return;
    case ProfileRecord::Present:
        break;
    }
    if (stored.size() != sizeof(Shader::Profile)) {
        LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})",
                    stored.size(), sizeof(Shader::Profile));
    }
    Shader::Profile previous{};
    if (stored.size() == sizeof(previous)) {
        std::memcpy(&previous, stored.data(), sizeof(previous));
    }
    // The size is tested again because previous stays at its defaults when the sizes differ, and
    // defaults could happen to equal the current profile.
    if (stored.size() != sizeof(previous) || !(previous == profile)) {
        LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: rebuilding it");
        start_over();
        complete();
        return;
    }

    // The maps are sized for the records at once: each growth moved every
    // entry into fresh pages. Compute record names start with c_, graphics
    // ones with g_; stage records name at most one program each.
    const auto graphics = static_cast<size_t>(std::ranges::count_if(
        names, [](const std::string& name) { return name.starts_with("g_"); }));
    // With ten names of which seven start with g_, this reserves seven and three. The prefix
    // serves the sizing only; which loader runs is decided by the flag inside the record.
    graphics_pipelines.reserve(graphics);
    compute_pipelines.reserve(names.size() - graphics);
    program_cache.reserve(names_of(Storage::BlobType::ShaderMeta).size());

    // The pipeline and stage records are read before the first pipeline is
    // made: a read after a pipeline creation finds the caches cold and costs
    // many times as much, and pipelines share stage records.
    std::vector<std::vector<u8>> records(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        Store().Load(Storage::BlobType::PipelineKey, names[i], records[i]);
    }
    scratch = std::make_unique<WarmUpScratch>();
    for (const std::string& meta : names_of(Storage::BlobType::ShaderMeta)) {
        // The entry is created even when the load yields nothing. Empty metadata is treated as
        // absent by LoadStageRecord, and an empty binary fails the SPIR-V check.
        Store().Load(Storage::BlobType::ShaderMeta, meta, scratch->metas[meta]);
    }
    for (const std::string& binary : names_of(Storage::BlobType::ShaderBinary)) {
        Store().Load(Storage::BlobType::ShaderBinary, binary, scratch->binaries[binary]);
    }
    u32 damaged = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        ResetSelection();
        bool loaded = false;
        // A record can fail in two ways. A false return, as for an unknown version or a flag other
        // than 0 or 1, only rejects this pipeline; an exception marks the cache as damaged, and a
        // single one leads to the rebuild after the loop.
        try {
            Serialization::Archive ar{std::move(records[i])};
            Serialization::Reader reader{ar};
            u32 version = 0;
            u32 is_compute = 0;
            reader.Read(version);
            reader.Read(is_compute);
            const bool known = version == Serialization::PipelineKeyVersion ||
                               version == Serialization::PipelineKeyVersionOld;
            if (known && is_compute == 1) {
                loaded = LoadComputePipeline(ar);
            } else if (known && is_compute == 0) {
                loaded = LoadGraphicsPipeline(ar, version == Serialization::PipelineKeyVersionOld);
            }
        } catch (const std::exception& e) {
            LOG_WARNING("Render", "Skipping pipeline {}: {}", name, e.what());
            ++damaged;
            loaded = false;
        }
        progress([&](PrecacheProgress& p) { ++(loaded ? p.loaded : p.rejected); });
    }
    scratch.reset();
    // The selection points at Info objects owned by the programs, which the next step may destroy.
    ResetSelection();
    if (damaged != 0) {
        // Pipelines go before the programs they point into, and the disk cache is emptied last.
        // The loaded count returns to zero while the rejected count stays: 100 records with 97
        // loaded and 3 rejected, one of them damaged, end as 0 loaded and 3 rejected.
        graphics_pipelines.clear();
        compute_pipelines.clear();
        DestroyPrograms();
        start_over();
        progress([](PrecacheProgress& p) { p.loaded = 0; });
    }
    const PrecacheProgress done = GetPrecacheProgress();
    LOG_INFO("Render", "Preloaded {} of {} pipelines ({} rejected)", done.loaded, done.total,
             done.rejected);
    complete();
}

bool PipelineCache::LoadComputePipeline(Serialization::Archive& ar) {
    compute_key.Deserialize(ar);
    // A compute pipeline has a single stage, kept in slot 0, and its key value is the hash of that
    // stage's record. The slot says nothing of the kind of shader here, so the hardware stage is
    // checked instead.
    if (!LoadStageRecord(0, compute_key.value) || sel.infos[0] == nullptr ||
        sel.infos[0]->hw_stage != Shader::HwStage::Compute) {
        return false;
    }
    if (compute_pipelines.contains(compute_key)) {
        return true;
    }
    ComputePipeline::SerializationSupport support;
    auto pipeline =
        std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile, *pipeline_cache,
                                          compute_key, *sel.infos[0], sel.modules[0], support, true);
    compute_pipelines.emplace(compute_key, std::move(pipeline));
    return true;
}

// Reads the key straight into the selection, then the support data, then each stage the key names.
// The archive must be read in that order. False leaves the record merely rejected, while corrupt
// data is thrown.
bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& ar, bool old_version) {
    GraphicsPipelineKey& key = sel.graphics_key;
    key.Deserialize(ar);
    // A changed byte can name a state with no Vulkan value, whose
    // conversion would stop the process: the record is damaged.
    if (!PipelineState::KeyConvertible(key)) {
        throw Serialization::CorruptData("Pipeline cache key out of range");
    }
    // This depends on the device and not on the record, so the pipeline is rejected without
    // counting as damage.
    if (key.motion_vectors != 0 &&
        !instance.GetPhysicalDevice().getFeatures().vertexPipelineStoresAndAtomics) {
        return false;
    }
    GraphicsPipeline::SerializationSupport support;
    if (!support.Deserialize(ar, old_version ? Serialization::PipelineKeyVersionOld
                                             : Serialization::PipelineKeyVersion)) {
        return false;
    }
    // Such a pipeline needs the generated fragment shader an old record lacks.
    if (old_version && profile.needs_clip_distance_emulation && key.stage_hashes[0] == 0) {
        return false;
    }
    // A zero hash means the pipeline has no such stage. A record must also belong to the slot that
    // names it: a vertex shader, logical stage 3, named in slot 0 is refused.
    for (size_t stage = 0; stage < key.stage_hashes.size(); ++stage) {
        const u64 hash = key.stage_hashes[stage];
        if (hash == 0) {
            continue;
        }
        if (!LoadStageRecord(stage, hash) || sel.infos[stage] == nullptr ||
            static_cast<size_t>(sel.infos[stage]->sw_stage) != stage) {
            return false;
        }
    }
    if (graphics_pipelines.contains(key)) {
        return true;
    }
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, key, *pipeline_cache, sel.infos,
        sel.runtime_infos, sel.fetch_shader, sel.modules, support, true);
    graphics_pipelines.emplace(key, std::move(pipeline));
    return true;
}

// Fills one slot of the selection, from the results of earlier records when the hash was loaded
// before, else by parsing the metadata. Only successes are remembered, so a refused record is
// parsed anew for each pipeline that names it.
bool PipelineCache::LoadStageRecord(size_t stage, u64 hash) {
    if (const auto done = scratch->loaded.find(hash); done != scratch->loaded.end()) {
        const LoadedStage& loaded = done->second;
        sel.runtime_infos[stage] = loaded.runtime_info;
        // One fetch shader is shared by all stages of the selection, so a stage without one must
        // not erase what another stage set.
        if (loaded.fetch_shader) {
            sel.fetch_shader = loaded.fetch_shader;
        }
        sel.infos[stage] = loaded.info;
        sel.modules[stage] = loaded.module;
        return true;
    }
    const auto at = scratch->metas.find(MetaName(hash));
    if (at == scratch->metas.end() || at->second.empty()) {
        return false;
    }
    // The bytes go back for the next pipeline naming the record, a damaged
    // record's too: it fails again.
    Serialization::Archive meta{std::move(at->second)};
    bool loaded = false;
    try {
        loaded = LoadPipelineStage(meta, stage, hash);
    } catch (...) {
        at->second = meta.TakeOff();
        // Passed on so that WarmUp counts the damage.
        throw;
    }
    at->second = meta.TakeOff();
    return loaded;
}

bool PipelineCache::LoadPipelineStage(Serialization::Archive& meta, size_t stage,
                                      u64 expected_hash) {
    // Most records name a program loaded before: the record is read into
    // scratch, and only a new program is made from it.
    Shader::Info& info = scratch->info;
    info = Shader::Info{};
    Shader::StageSpecialization spec;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    size_t perm_idx = 0;
    u64 spirv_hash = 0;
    if (!LoadShaderMeta(meta, info, fetch_shader, spec, perm_idx, spirv_hash, expected_hash)) {
        return false;
    }
    const u64 pgm_hash = info.pgm_hash;
    // The fetch shader is copied here because the original is moved into the selection a few lines
    // down.
    LoadedStage loaded{.runtime_info = spec.runtime_info, .fetch_shader = fetch_shader};
    const auto found = program_cache.find(pgm_hash);
    // A new program stays in this local pointer until everything has succeeded, so a failed record
    // adds no half-built program to the cache.
    std::unique_ptr<Program> fresh;
    if (found == program_cache.end()) {
        fresh = std::make_unique<Program>(info);
    }
    Program& target = fresh ? *fresh : *found.value();
    sel.runtime_infos[stage] = spec.runtime_info;
    if (fetch_shader) {
        sel.fetch_shader = std::move(fetch_shader);
    }
    // Before the comparison: a specialization without its Info equals none,
    // and a slot shared by two records would refuse the second.
    spec.info = &target.info;
    VkShaderModule module = VK_NULL_HANDLE;
    if (perm_idx < target.modules.size() && target.modules[perm_idx].module != VK_NULL_HANDLE) {
        // A slot is shared only by an equal state.
        if (!(target.modules[perm_idx].spec == spec)) {
            return false;
        }
        module = target.modules[perm_idx].module;
    } else {
        // Code is filed by program and slot: hash 0x1a2b with slot 3 is looked up as
        // 0x0000000000001a2b_3.
        const auto binary =
            scratch->binaries.find(fmt::format("{:#018x}_{}", pgm_hash, perm_idx));
        if (binary == scratch->binaries.end() || !IsSpirv(binary->second)) {
            return false;
        }
        const std::vector<u32>& words = binary->second;
        // Two processes sharing the folder can leave one state's metadata
        // beside the other's code.
        if (SpirvHash(words) != spirv_hash) {
            throw Serialization::CorruptData("Shader metadata names other code");
        }
        // Vulkan takes the code size in bytes, so 100 words are passed as 400.
        const vk::ShaderModuleCreateInfo create_info{{}, words.size() * sizeof(u32), words.data()};
        const auto created = instance.GetDevice().createShaderModule(create_info);
        if (created.result != vk::Result::eSuccess) {
            throw Serialization::CorruptData("cached SPIR-V rejected by the driver");
        }
        module = created.value;
        // The program now holds the module, which is how DestroyPrograms finds it later. The
        // specialization is moved away and must not be read below this line.
        target.InsertPermut(module, std::move(spec), perm_idx);
    }
    if (!target.info_template) {
        target.info_template = std::make_unique<Shader::Info>(target.info);
    }
    // These pointers outlive the move of a fresh program into the cache: the map takes over the
    // pointer, and the Program itself stays where it is.
    sel.infos[stage] = &target.info;
    sel.modules[stage] = module;
    loaded.info = &target.info;
    loaded.module = module;
    scratch->loaded.emplace(expected_hash, std::move(loaded));
    if (fresh) {
        program_cache.emplace(pgm_hash, std::move(fresh));
    }
    return true;
}

// Writes the driver's cache while holding its mutex, and closes the store only afterwards. A
// standard exception ends in a warning, so the shutdown goes on.
void PipelineCache::Sync(bool close_store) {
    std::scoped_lock lock{native_cache_mutex};
    try {
        DriverCache::SaveNativeCache(instance.GetDevice(), *pipeline_cache,
                                     DriverCache::Identity::Of(instance));
        if (close_store) {
            Store().Close();
        }
    } catch (const std::exception& e) {
        LOG_WARNING("Render", "Pipeline cache shutdown save failed: {}", e.what());
    }
}

} // namespace Vulkan
