#pragma once

// One translated guest shader and its compiled permutations, and the
// program lookup of the draw-preparation workers. A worker never compiles:
// it finds the permutation the processing thread made for the same state,
// or reports that the draw must wait for the processing thread.

#include <memory>
#include <optional>
#include <shared_mutex>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"

namespace Vulkan {

struct PrepWorker;

class Program {
public:
    static constexpr size_t MaxPermutations = 8;

    struct Module {
        VkShaderModule module = VK_NULL_HANDLE;
        Shader::StageSpecialization spec;
    };

    Program() = default;
    // A program read back by the disk-cache preload, its Info as recorded:
    // copied in, where assigning it over a value-initialised program first
    // cleared all 19 KB, permutation slots included.
    explicit Program(const Shader::Info& info_) : info{info_} {}
    Program(Shader::HwStage hw, Shader::SwStage sw, const Shader::ShaderParams& params)
        : info{hw, sw, params} {}
    // The shader modules stay: they live as long as the device.
    ~Program() = default;

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void AddPermut(VkShaderModule module, Shader::StageSpecialization&& spec);
    // Places a permutation at its stored index; the slots it skips stay
    // empty (a null Info never matches a specialization).
    void InsertPermut(VkShaderModule module, Shader::StageSpecialization&& spec, size_t perm_idx);

    Shader::Info info;
    boost::container::small_vector<Module, MaxPermutations> modules;
    size_t last_used = 0;
    // The Info workers copy; null until the processing thread sets it.
    std::unique_ptr<Shader::Info> info_template;
};

// Program hashes are hashes already.
struct ProgramHashIdentity {
    size_t operator()(u64 hash) const noexcept {
        return static_cast<size_t>(hash);
    }
};
using ProgramMap = tsl::robin_map<u64, std::unique_ptr<Program>, ProgramHashIdentity>;

// What one stage of a draw or dispatch gets: all empty when it failed.
struct ProgramResult {
    const Shader::Info* info = nullptr;
    VkShaderModule module = VK_NULL_HANDLE;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    u64 perm_hash = 0;
};

// Refreshes info's flat user-data buffer and builds spec from it for this
// draw, under the calling thread's recovery point: guest memory may fault.
// False when a fault was recovered; spec is then emptied and the flat buffer
// past the user data reads as zero (every descriptor unbound).
bool FillStage(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               const Shader::Profile& profile, Shader::Backend::Bindings start,
               Shader::StageSpecialization& spec);
// The processing thread's form: after a recovered fault the descriptors read
// as unbound and the specialization is built once more from the user data
// alone; false only when that faults too.
bool FillStageUnbound(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Profile& profile, Shader::Backend::Bindings start,
                      Shader::StageSpecialization& spec);

// Refreshes the flat user-data buffer under the recovery point; false when
// a fault was recovered (the buffer past the user data then reads zero).
bool RefreshFlatGuarded(Shader::Info& info);

// The worker's lookup: shared lock on programs_mutex for its whole run,
// a private Info per program, no compilation. An empty result sets
// worker.failed.
ProgramResult GetWorkerProgram(const ProgramMap& programs, std::shared_mutex& programs_mutex,
                               PrepWorker& worker, Shader::HwStage hw,
                               const Shader::ShaderParams& params,
                               const Shader::RuntimeInfo& runtime_info,
                               const Shader::Profile& profile,
                               Shader::Backend::Bindings& bindings);

} // namespace Vulkan
