// The fake NGX core: the eight Vulkan entries the DLSS provider looks up, and
// parameter blocks whose table of setters and getters has NGX's layout.

#include "fake_ngx.h"

#include <vulkan/vulkan_core.h>

namespace FakeNgx {

// The tests and the exported entries share this object: answers go in through it and records come
// out.
State& Get() {
    static State state;
    return state;
}

// Assigns into the existing object, so references from Get stay valid. Features and blocks still
// alive are not freed, and their later release would take the fresh counts below zero.
void Reset() {
    Get() = State{};
}

} // namespace FakeNgx

namespace {

using FakeNgx::Get;

// Table positions 0 set pointer, 3 set int, 4 set unsigned, 6 set float,
// 11 get int, 12 get unsigned, 14 get float; the others are unused here. No
// virtual destructor: it would take table slots of its own.
class Parameters final {
public:
    virtual void SetPointer(const char* name, void* value) {
        values[name] = value;
    }
    // The unused functions only hold their slots. Removing one shifts the later entries: without
    // Unused5, SetFloat would move from position 6 to 5.
    virtual void Unused1() {}
    virtual void Unused2() {}
    virtual void SetInt(const char* name, int value) {
        values[name] = value;
    }
    virtual void SetUInt(const char* name, unsigned value) {
        values[name] = value;
    }
    virtual void Unused5() {}
    virtual void SetFloat(const char* name, float value) {
        values[name] = value;
    }
    virtual void Unused7() {}
    virtual void Unused8() {}
    virtual void Unused9() {}
    virtual void Unused10() {}
    virtual unsigned GetInt(const char* name, int* out) {
        return Read(name, out);
    }
    virtual unsigned GetUInt(const char* name, unsigned* out) {
        return Read(name, out);
    }
    virtual void Unused13() {}
    virtual unsigned GetFloat(const char* name, float* out) {
        return Read(name, out);
    }

    FakeNgx::Values values;

private:
    // Returns a value only for the exact type it was set with, without converting between int and
    // unsigned. On failure *out is left as it was.
    template <typename T>
    unsigned Read(const char* name, T* out) {
        const auto found = values.find(name);
        if (found == values.end() || !std::holds_alternative<T>(found->second)) {
            return FakeNgx::kFailure;
        }
        *out = std::get<T>(found->second);
        // The call still reports success, so only the value gives the mismatch away: a parameter
        // set to 1 reads back as 2.
        if (!Get().honest_getters) {
            *out = *out + T{1};
        }
        return FakeNgx::kSuccess;
    }
};

struct Feature {
    int unused = 0;
};

// Read through the caller's pointer, so the order and types of the fields must match the struct
// the provider passes. Only paths, count and minimum_level are used.
struct CommonInfo {
    const wchar_t* const* paths;
    unsigned count;
    void* internal_data;
    void* callback;
    int minimum_level;
    bool disable_other_sinks;
};

// Counts capability blocks and allocated blocks alike; DestroyParameters takes the count down
// again.
Parameters* NewBlock() {
    ++Get().live_blocks;
    return new Parameters;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_Init_Ext2(
    unsigned long long app_id, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
    PFN_vkGetInstanceProcAddr, PFN_vkGetDeviceProcAddr, const CommonInfo* info, int version) {
    FakeNgx::State& state = Get();
    state.app_id = app_id;
    state.api_version = version;
    // Copies the strings, so that tests can read them whatever happens to the caller's array. This
    // is done even when init_result is a failure.
    state.search_paths.assign(info->paths, info->paths + info->count);
    state.log_level = info->minimum_level;
    return state.init_result;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_GetCapabilityParameters(
    Parameters** out) {
    if (!Get().capabilities) {
        return FakeNgx::kFailure;
    }
    *out = NewBlock();
    (*out)->SetInt("SuperSampling.Available", Get().super_resolution);
    (*out)->SetInt("SuperSampling.NeedsUpdatedDriver", Get().needs_driver);
    (*out)->SetInt("SuperSampling.FeatureInitResult", Get().feature_init_result);
    return FakeNgx::kSuccess;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_AllocateParameters(
    Parameters** out) {
    if (!Get().allocate) {
        return FakeNgx::kFailure;
    }
    *out = NewBlock();
    return FakeNgx::kSuccess;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_DestroyParameters(
    Parameters* parameters) {
    --Get().live_blocks;
    delete parameters;
    return FakeNgx::kSuccess;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_CreateFeature1(
    VkDevice, VkCommandBuffer, int feature, Parameters* parameters, Feature** out) {
    FakeNgx::State& state = Get();
    // Recorded before the outcome is decided, so refused attempts count as creations too. The copy
    // keeps the values as they were at this moment.
    state.creations.push_back(parameters->values);
    const auto hint = parameters->values.find("DLSS.Hint.Render.Preset.Quality");
    // The Quality hint alone decides, since the provider sets the same number for each quality.
    // Without a hint, as with Auto, no model is refused.
    const bool refused = feature != 1 ||
                         (hint != parameters->values.end() &&
                          state.refused_models.count(std::get<unsigned>(hint->second)) != 0);
    if (refused && !state.refused_gives_handle) {
        // 0xbad00000 | 0x1 gives 0xbad00001, the code the tests expect in the rejection text.
        return FakeNgx::kFailure | 0x1;
    }
    *out = new Feature;
    ++state.live_features;
    return refused ? FakeNgx::kFailure | 0x1 : FakeNgx::kSuccess;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_EvaluateFeature(
    VkCommandBuffer, const Feature*, const Parameters* parameters, void*) {
    Get().evaluations.push_back(parameters->values);
    // The parameters hold only pointers to the image records, so the records are copied while the
    // call runs. A name that is not set keeps the copy from an earlier evaluation.
    for (const char* name : {"Color", "Depth", "MotionVectors", "Output"}) {
        if (const auto found = parameters->values.find(name); found != parameters->values.end()) {
            Get().resources[name] = *static_cast<const Vulkan::ResourceVk*>(
                std::get<void*>(found->second));
        }
    }
    return Get().evaluate_result;
}

__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_ReleaseFeature(Feature* feature) {
    --Get().live_features;
    ++Get().released;
    delete feature;
    return FakeNgx::kSuccess;
}

#ifndef FAKE_NGX_WITHOUT_SHUTDOWN
// Defining FAKE_NGX_WITHOUT_SHUTDOWN builds a core that lacks this one entry.
__attribute__((visibility("default"))) unsigned NVSDK_NGX_VULKAN_Shutdown() {
    ++Get().shutdowns;
    return Get().shutdown_result;
}
#endif
}
