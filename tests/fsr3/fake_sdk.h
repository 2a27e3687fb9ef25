#pragma once

// A recording stand-in for the upscaler SDK: every call and description is
// kept, and each entry answers what the test scripted.

#include <string>
#include <vector>

#include "fsr3_sdk.h"

namespace Fsr3Test {

struct FakeSdk {
    // Scripted answers.
    std::size_t scratchSize = 100;
    Fsr3Sdk::ErrorCode interfaceResult = Fsr3Sdk::FFX_OK;
    Fsr3Sdk::ErrorCode backendCreateResult = Fsr3Sdk::FFX_OK;
    // Whether the upscaler create reaches its backend context before it
    // answers `createResult`.
    bool createReachesBackend = true;
    Fsr3Sdk::ErrorCode createResult = Fsr3Sdk::FFX_OK;
    Fsr3Sdk::ErrorCode destroyResult = Fsr3Sdk::FFX_OK;
    Fsr3Sdk::ErrorCode dispatchResult = Fsr3Sdk::FFX_OK;
    Fsr3Sdk::ErrorCode memoryResult = Fsr3Sdk::FFX_OK;
    Fsr3Sdk::EffectMemoryUsage memory{123456, 789};

    // What was seen.
    std::vector<std::string> calls;
    std::vector<void*> scratches;
    std::vector<std::size_t> scratchSizes;
    std::vector<Fsr3Sdk::Device> devices;
    std::vector<Fsr3Sdk::Fsr3UpscalerContextDescription> creates;
    std::vector<Fsr3Sdk::Fsr3UpscalerDispatchDescription> dispatches;
    int backendContextsLive = 0;
    int contextsLive = 0;
};

// The fake the entries below answer from; reset by `Install`.
FakeSdk& Fake();

// Makes the layer call the fake, fresh, for the life of the object.
class InstallFake {
public:
    InstallFake();

private:
    Fsr3Sdk::ScopedEntries scoped;
};

} // namespace Fsr3Test
