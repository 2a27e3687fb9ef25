/*
 * Stores compiled permutations in a program and fills a stage's Info and specialization from guest
 * memory that may fault. Each fill goes through FillStageOnce, which packs its arguments into a
 * StageFill and runs RunStageFill under the recovery point. GetWorkerProgram builds on this for
 * workers: under a shared lock it fills the worker's own Info copy, then looks for a stored
 * permutation with an equal specialization.
 */
#include "video_core/renderer_vulkan/vk_program.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/hash.h"
#include "runtime_guest_pointer.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"

namespace Vulkan {

void Program::AddPermut(VkShaderModule module, Shader::StageSpecialization&& spec) {
    modules.push_back(Module{module, std::move(spec)});
}

void Program::InsertPermut(VkShaderModule module, Shader::StageSpecialization&& spec,
                           size_t perm_idx) {
    // Growing to perm_idx + 1 keeps the stored index: with 2 modules and perm_idx 4 the list
    // becomes 5 long, and slots 2 and 3 hold null modules. An index already in range is
    // overwritten.
    if (perm_idx >= modules.size()) {
        modules.resize(perm_idx + 1);
    }
    modules[perm_idx] = Module{module, std::move(spec)};
}

namespace {

struct StageFill {
    Shader::Info* info;
    // May be null, as may profile, only while spec is null: RunStageFill dereferences both to
    // build.
    const Shader::RuntimeInfo* runtime_info;
    const Shader::Profile* profile;
    Shader::Backend::Bindings start;
    Shader::StageSpecialization* spec;
    // False on a retry, so that the zeroed flat buffer is not read from guest memory again.
    bool refresh;
};

// The only code run under the recovery point: it writes into the caller's
// Info and specialization and owns nothing of its own.
[[gnu::noinline]] void RunStageFill(void* context) {
    const auto& fill = *static_cast<const StageFill*>(context);
    // The refresh comes first because the specialization is built from the flat buffer.
    if (fill.refresh) {
        fill.info->RefreshFlatBuf();
    }
    if (fill.spec != nullptr) {
        fill.spec->Build(*fill.info, *fill.runtime_info, *fill.profile, fill.start);
    }
}

bool FillStageOnce(Shader::Info& info, const Shader::RuntimeInfo* runtime_info,
                   const Shader::Profile* profile, Shader::Backend::Bindings start,
                   Shader::StageSpecialization* spec, bool refresh) {
    StageFill fill{&info, runtime_info, profile, start, spec, refresh};
    if (runtime_guest_guarded(&RunStageFill, &fill)) {
        return true;
    }
    // A fault can stop the build midway, so a partial specialization is discarded.
    if (spec != nullptr) {
        *spec = Shader::StageSpecialization{};
    }
    auto& flat = info.flattened_ud_buf;
    // The min keeps the start in range: a buffer shorter than NumUserDataRegs has nothing cleared.
    std::fill(flat.begin() + std::min<size_t>(Shader::NumUserDataRegs, flat.size()), flat.end(),
              0u);
    return false;
}

} // namespace

bool FillStage(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               const Shader::Profile& profile, Shader::Backend::Bindings start,
               Shader::StageSpecialization& spec) {
    return FillStageOnce(info, &runtime_info, &profile, start, &spec, true);
}

bool RefreshFlatGuarded(Shader::Info& info) {
    return FillStageOnce(info, nullptr, nullptr, {}, nullptr, true);
}

bool FillStageUnbound(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Profile& profile, Shader::Backend::Bindings start,
                      Shader::StageSpecialization& spec) {
    if (FillStageOnce(info, &runtime_info, &profile, start, &spec, true)) {
        return true;
    }
    // The flat buffer now reads as unbound descriptors; only the reads
    // through the user data remain.
    return FillStageOnce(info, &runtime_info, &profile, start, &spec, false);
}

ProgramResult GetWorkerProgram(const ProgramMap& programs, std::shared_mutex& programs_mutex,
                               PrepWorker& worker, Shader::HwStage hw,
                               const Shader::ShaderParams& params,
                               const Shader::RuntimeInfo& runtime_info,
                               const Shader::Profile& profile,
                               Shader::Backend::Bindings& bindings) {
    std::shared_lock lock{programs_mutex};
    const auto fail = [&] {
        lock.unlock();
        worker.failed = true;
        return ProgramResult{};
    };
    const auto it = programs.find(params.hash);
    if (it == programs.end() || !it->second->info_template) {
        return fail();
    }
    const Program& program = *it->second;
    // The template is copied only on the worker's first use of the program; later calls reuse that
    // copy, so base and user data are set every time.
    Shader::Info& copy = worker.infos.try_emplace(&program, *program.info_template).first->second;
    copy.pgm_base = params.Base();
    copy.user_data = params.user_data;
    Shader::StageSpecialization spec;
    if (!FillStage(copy, runtime_info, profile, bindings, spec)) {
        return fail();
    }
    const auto match = std::ranges::find_if(
        program.modules, [&spec](const Program::Module& module) { return module.spec == spec; });
    // A full stage list also fails, so push_back never has to grow it.
    if (match == program.modules.end() || worker.stages.size() == worker.stages.capacity()) {
        return fail();
    }
    // The slot position goes into perm_hash, so stored permutations must keep their order.
    const auto perm_idx = static_cast<u64>(match - program.modules.begin());
    // Bindings advance only after a match; a failed call leaves the caller's unchanged.
    copy.AddBindings(bindings);
    worker.stages.push_back(PrepWorker::Stage{&program, params.hash, hw, copy.pgm_base,
                                              &copy.flattened_ud_buf});
    return ProgramResult{&copy, match->module, std::move(spec.fetch_shader_data),
                         Common::HashCombine(params.hash, perm_idx)};
}

} // namespace Vulkan
