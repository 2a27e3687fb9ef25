/*
 * Stands in for the SDK's entry points with functions that log to one shared record, g_fake, and
 * answer with the results scripted in it. Constructing InstallFake puts the table kFake in place
 * and clears the record, so a test must script answers through Fake() after that, not before. The
 * backend functions are not in the table: GetInterface hands them out as pointers, and the context
 * calls reach them through the description they were given.
 */
#include "fake_sdk.h"

namespace Fsr3Test {

using namespace Fsr3Sdk;

namespace {

FakeSdk g_fake;

ErrorCode CreateBackendContext(Interface*, std::uint32_t* id) {
    g_fake.calls.push_back("createBackendContext");
    if (g_fake.backendCreateResult == FFX_OK) {
        // Counted only on success, so a scripted failure leaves the id unwritten and nothing to
        // destroy.
        ++g_fake.backendContextsLive;
        *id = 7;
    }
    return g_fake.backendCreateResult;
}

ErrorCode DestroyBackendContext(Interface*, std::uint32_t) {
    g_fake.calls.push_back("destroyBackendContext");
    --g_fake.backendContextsLive;
    return FFX_OK;
}

ErrorCode GetMemoryUsage(Interface*, std::uint32_t id, EffectMemoryUsage* usage) {
    g_fake.calls.push_back("getEffectGpuMemoryUsage " + std::to_string(id));
    if (g_fake.memoryResult == FFX_OK) {
        *usage = g_fake.memory;
    }
    return g_fake.memoryResult;
}

std::size_t GetScratchMemorySize(VkPhysicalDevice, std::size_t contexts) {
    g_fake.calls.push_back("getScratchMemorySizeVK " + std::to_string(contexts));
    return g_fake.scratchSize;
}

ErrorCode GetInterface(Interface* backend, Device device, void* scratch, std::size_t size,
                       std::size_t contexts) {
    g_fake.calls.push_back("getInterfaceVK " + std::to_string(contexts));
    g_fake.scratches.push_back(scratch);
    g_fake.scratchSizes.push_back(size);
    g_fake.devices.push_back(device);
    if (g_fake.interfaceResult != FFX_OK) {
        return g_fake.interfaceResult;
    }
    *backend = Interface{&CreateBackendContext, &DestroyBackendContext, &GetMemoryUsage,
                         device, scratch, size, contexts};
    return FFX_OK;
}

ErrorCode CreateContext(Fsr3UpscalerContext* context,
                        const Fsr3UpscalerContextDescription* description) {
    g_fake.calls.push_back("fsr3UpscalerContextCreate");
    g_fake.creates.push_back(*description);
    // The copy has to outlive this call, because DestroyContext finds the backend through it.
    context->contextDescription = *description;
    context->device = description->backendInterface.device;
    if (g_fake.createReachesBackend) {
        Interface& backend = context->contextDescription.backendInterface;
        const ErrorCode code = backend.fpCreateBackendContext(&backend, &context->effectContextId);
        if (code != FFX_OK) {
            return code;
        }
    }
    // A backend context made above stays live when createResult is an error: backendContextsLive
    // is then 1 and contextsLive 0, which shows a test who cleans up.
    if (g_fake.createResult == FFX_OK) {
        ++g_fake.contextsLive;
    }
    return g_fake.createResult;
}

ErrorCode DestroyContext(Fsr3UpscalerContext* context) {
    g_fake.calls.push_back("fsr3UpscalerContextDestroy");
    // Reads the script as it is now, so createResult must not change between a create and its
    // destroy or the count drifts.
    if (g_fake.createResult == FFX_OK) {
        --g_fake.contextsLive;
    }
    Interface& backend = context->contextDescription.backendInterface;
    backend.fpDestroyBackendContext(&backend, context->effectContextId);
    return g_fake.destroyResult;
}

// Not logged in calls. VK_FORMAT_R8_UNORM, which is 9, becomes 1009.
SurfaceFormat GetSurfaceFormat(VkFormat format) {
    // Any distinct value does: the test reads it back.
    return static_cast<SurfaceFormat>(1000 + static_cast<std::uint32_t>(format));
}

ErrorCode Dispatch(Fsr3UpscalerContext*, const Fsr3UpscalerDispatchDescription* description) {
    g_fake.calls.push_back("fsr3upscalerDispatch");
    g_fake.dispatches.push_back(*description);
    return g_fake.dispatchResult;
}

const Entries kFake{&GetScratchMemorySize, &GetInterface,     &CreateContext,
                    &DestroyContext,       &GetSurfaceFormat, &Dispatch};

} // namespace

FakeSdk& Fake() {
    return g_fake;
}

// The entries are swapped first, then the record is replaced, dropping old scripts and logs alike.
InstallFake::InstallFake() : scoped{kFake} {
    g_fake = FakeSdk{};
}

} // namespace Fsr3Test
