#pragma once

// A stand-in for NVIDIA's NGX core, loaded by the DLSS provider as the real
// one would be. Tests set what it answers and read what it was handed.

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "video_core/renderer_vulkan/vk_dlss.h"

namespace FakeNgx {

using Value = std::variant<void*, int, unsigned, float>;
using Values = std::map<std::string, Value>;

constexpr unsigned kSuccess = 0x1;
constexpr unsigned kFailure = 0xbad00000;

struct State {
    // Answers.
    unsigned init_result = kSuccess;
    bool capabilities = true;
    bool honest_getters = true; // false: the getters answer another layout
    int super_resolution = 1;
    int needs_driver = 0;
    int feature_init_result = 0;
    bool allocate = true;
    std::set<unsigned> refused_models; // creation with this preset hint fails
    bool refused_gives_handle = false;
    unsigned evaluate_result = kSuccess;
    unsigned shutdown_result = kSuccess;

    // What the provider handed over.
    unsigned long long app_id = 0;
    int api_version = 0;
    std::vector<std::wstring> search_paths;
    int log_level = -1;
    std::vector<Values> creations; // the parameter block at each creation
    std::vector<Values> evaluations;
    // The image records of the last evaluation, read while it ran.
    std::map<std::string, Vulkan::ResourceVk> resources;
    int live_features = 0;
    int released = 0;
    int live_blocks = 0; // allocated and not destroyed, capabilities included
    int shutdowns = 0;
};

// The one state of the loaded library, reset to its defaults by Reset.
State& Get();
void Reset();

} // namespace FakeNgx
