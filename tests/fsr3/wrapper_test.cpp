// The portable layer's context over the recording fake SDK, on lavapipe (the
// capability query and the owned images are real): create's order of checks
// and its clean-up, the records handed to the SDK, dispatch, memory usage
// and destroy.

#include <cstring>

#include <gtest/gtest.h>

#include "fake_sdk.h"
#include "ffx_vk_portable.h"
#include "ffx_vk_portable_vulkan.h"
#include "fsr3_device.h"
#include "records.h"

namespace Fsr3Test {
namespace {

using namespace Fsr3Sdk;

// The loader's entries with image creation and allocation counted, and
// failures scripted by call number.
struct CountingVulkan {
    // Live images: successful creations less destructions, so 0 means that each one was given
    // back. The Vulkan entries are plain function pointers with no object behind them, so this
    // state has to be static. It outlives a test, and Reset must run before the next one.
    static inline int images = 0;
    static inline int memories = 0;
    // Counts calls, failed ones included, and never goes down. The scripted failures are matched
    // against it.
    static inline int image_calls = 0;
    // Zero-based number of the call to fail. Calls count up from 0, so -1 matches none of them.
    static inline int fail_image_call = -1;
    // The result a scripted failure returns. Reset leaves it alone, so set it together with
    // fail_image_call.
    static inline VkResult image_failure = VK_SUCCESS;
    static inline int allocate_calls = 0;
    static inline int fail_allocate_call = -1;

    static VkResult CreateImage(VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a,
                                VkImage* out) {
        // The number is compared before it is raised: with fail_image_call at 2, the calls
        // numbered 0 and 1 go through and the third fails. A scripted failure returns without
        // reaching Vulkan or writing the output handle.
        if (image_calls++ == fail_image_call) {
            return image_failure;
        }
        const VkResult r = vkCreateImage(d, i, a, out);
        // The comparison adds 1 or 0, so a failure reported by the driver is not counted as a live
        // image.
        images += r == VK_SUCCESS;
        return r;
    }
    static void DestroyImage(VkDevice d, VkImage image, const VkAllocationCallbacks* a) {
        // Counts down without looking at the handle. Vulkan itself ignores a null handle here, but
        // this count would drop to -1 and fail the test's checks for 0.
        --images;
        vkDestroyImage(d, image, a);
    }
    static VkResult Allocate(VkDevice d, const VkMemoryAllocateInfo* i, const VkAllocationCallbacks* a,
                             VkDeviceMemory* out) {
        // Allocations have their own numbering, separate from the images, and a scripted failure
        // is always out of device memory.
        if (allocate_calls++ == fail_allocate_call) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        const VkResult r = vkAllocateMemory(d, i, a, out);
        memories += r == VK_SUCCESS;
        return r;
    }
    static void Free(VkDevice d, VkDeviceMemory memory, const VkAllocationCallbacks* a) {
        --memories;
        vkFreeMemory(d, memory, a);
    }
    // Starts from the loader's table and replaces four entries, so any other call goes to the real
    // driver uncounted.
    static FfxVkPortable::VulkanEntries Entries() {
        FfxVkPortable::VulkanEntries entries = FfxVkPortable::LoaderEntries();
        entries.createImage = &CreateImage;
        entries.destroyImage = &DestroyImage;
        entries.allocateMemory = &Allocate;
        entries.freeMemory = &Free;
        return entries;
    }
    // Sets counts and scripts back together. A test that calls this between creates must do so
    // before it scripts a failure, as both call numbers return to -1, and with no context alive,
    // or its images would later count below 0.
    static void Reset() {
        images = memories = image_calls = allocate_calls = 0;
        fail_image_call = fail_allocate_call = -1;
    }
};

// Every test runs with a fake SDK installed and the counting entries in force, and starts from the
// same small, valid device and create records. Tests change these members before calling Create or
// ExpectCreateFails, which both read them.
class Fsr3Wrapper : public testing::Test {
protected:
    void SetUp() override {
        CountingVulkan::Reset();
        device = MakeDeviceInfo();
        create = ValidCreateInfo();
        // Dispatch() takes its sizes from these two, and several tests expect 64, 36, 96 and 54 in
        // the SDK's records, so they change together.
        create.maxRenderSize = {64, 36};
        create.maxOutputSize = {96, 54};
    }
    void TearDown() override {
        // Runs after every test body, while the fixture's members still exist. A test must
        // therefore have destroyed each context it created, even one that is about something else.
        EXPECT_EQ(CountingVulkan::images, 0);
        EXPECT_EQ(CountingVulkan::memories, 0);
        // Any text gathered here fails the test, even when all its own checks passed.
        EXPECT_EQ(TakeValidationMessages(), "");
    }

    // A create that must fail with `expected`, leaving nothing behind.
    void ExpectCreateFails(FfxVkPortableResult expected, const char* what) {
        // Starts as a pointer that is not null, so the check for null below proves that a failed
        // create writes the output. Only the value matters; nothing reads through it.
        FfxVkPortableUpscaleContext* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(8);
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), expected) << what;
        EXPECT_EQ(context, nullptr) << what;
        EXPECT_EQ(CountingVulkan::images, 0) << what;
        EXPECT_EQ(CountingVulkan::memories, 0) << what;
        // The fake keeps its own counts of what the SDK side has open, so a failed create is
        // checked for leftovers in the SDK as well as in Vulkan.
        EXPECT_EQ(Fake().backendContextsLive, 0) << what;
        EXPECT_EQ(Fake().contextsLive, 0) << what;
    }

    // Uses EXPECT because a GoogleTest ASSERT can't be used in a function that returns a value.
    // After a failed create the test runs on with whatever pointer it was left, so a test that
    // depends on it should assert for itself.
    FfxVkPortableUpscaleContext* Create() {
        FfxVkPortableUpscaleContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), FFX_VK_PORTABLE_OK);
        return context;
    }

    // Fits the valid dispatch record to this fixture's context. The sizes are set to the create
    // record's maxima, so a test that wants a size over the maximum need only add 1.
    FfxVkPortableUpscaleDispatchInfo Dispatch() const {
        FfxVkPortableUpscaleDispatchInfo info = ValidDispatchInfo();
        info.renderSize = create.maxRenderSize;
        info.outputSize = create.maxOutputSize;
        // Pointers, so the loop changes the images inside the record and not copies. Exposure is
        // left out because its extent is not tied to the render size.
        for (FfxVkPortableImage* image : {&info.color, &info.depth, &info.motionVectors,
                                          &info.reactiveMask, &info.transparencyAndCompositionMask}) {
            image->extent = info.renderSize;
        }
        info.output.extent = info.outputSize;
        return info;
    }

    InstallFake fake;
    // Must stay above the next member: members are built in the order declared, and scoped takes
    // this table. Going the other way, scoped is destroyed first and the table outlives it.
    const FfxVkPortable::VulkanEntries counting = CountingVulkan::Entries();
    FfxVkPortable::ScopedVulkanEntries scoped{counting};
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo create{};
};

// Shows the order of the checks by what is reported when two things are wrong at once. None of the
// refused creates may reach the SDK.
TEST_F(Fsr3Wrapper, CreateChecksArgumentsInOrderBeforeAnyWork) {
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    struct Row {
        const char* what;
        void (*change)(FfxVkPortableDeviceInfo&, FfxVkPortableUpscaleCreateInfo&);
        FfxVkPortableResult expected;
    };
    // Three rows break two rules to show which is checked first: record sizes come before missing
    // handles, handles before the sizes and flags in the create record, and those before the
    // device's missing feature. Flag 256 is the first bit above the eight that a later test passes
    // as 0xff.
    const Row rows[] = {
        {"short device record",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo&) { d.structSize = 100; },
         FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE},
        {"short create record, no device",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo& c) {
             c.structSize = 16;
             d.device = VK_NULL_HANDLE;
         },
         FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE},
        {"no physical device, bad sizes",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo& c) {
             d.physicalDevice = VK_NULL_HANDLE;
             c.maxRenderSize.width = 0;
         },
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"no getDeviceProcAddr",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo&) {
             d.getDeviceProcAddr = nullptr;
         },
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"output smaller than render, write without format off",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo& c) {
             c.maxOutputSize.width = c.maxRenderSize.width - 1;
             d.shaderStorageImageWriteWithoutFormatEnabled = VK_FALSE;
         },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
        {"flag 256",
         [](FfxVkPortableDeviceInfo&, FfxVkPortableUpscaleCreateInfo& c) { c.flags = 256; },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
        {"write without format not enabled",
         [](FfxVkPortableDeviceInfo& d, FfxVkPortableUpscaleCreateInfo&) {
             d.shaderStorageImageWriteWithoutFormatEnabled = VK_FALSE;
         },
         FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
    };
    // The rows change the fixture's own records, because ExpectCreateFails reads those. Each row
    // starts again from these copies.
    const FfxVkPortableDeviceInfo good_device = device;
    const FfxVkPortableUpscaleCreateInfo good_create = create;
    for (const Row& row : rows) {
        device = good_device;
        create = good_create;
        row.change(device, create);
        ExpectCreateFails(row.expected, row.what);
    }
    // The last row leaves the device without write without format, which would otherwise still be
    // set for the checks below.
    device = good_device;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &create, nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // A missing create record must also clear the output, so this pointer again starts out as
    // something other than null.
    FfxVkPortableUpscaleContext* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(8);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, nullptr, &context),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(context, nullptr);
    // The list has not been cleared since the test began, so this holds for every refused create
    // above.
    EXPECT_TRUE(Fake().calls.empty());
}

TEST_F(Fsr3Wrapper, CreateFillsTheSdkRecordsAndTheOwnedImages) {
    create.flags = 0xff; // every flag, debug checking included
    // The size claims 16 bytes more than the object has. The layer must accept that and read no
    // further than the fields it knows.
    device.structSize = sizeof(device) + 16; // a newer caller's larger record
    // These two are switched on here, synchronization2 is already on in the fixture's record and
    // shaderFloat16 stays off. The mix lets the checks below notice flags that are all set alike.
    device.deviceCoherentMemoryEnabled = VK_TRUE;
    device.accelerationStructureEnabled = VK_TRUE;
    FfxVkPortableUpscaleContext* context = Create();
    ASSERT_NE(context, nullptr);
    const FakeSdk& fake = Fake();
    // The order matters: the scratch size is asked first, the interface is then built, and only
    // after that is the context created. The backend context comes last because the SDK's own
    // create opens it through that interface.
    const std::vector<std::string> calls{"getScratchMemorySizeVK 1", "getInterfaceVK 1",
                                         "fsr3UpscalerContextCreate", "createBackendContext"};
    EXPECT_EQ(fake.calls, calls);
    // Scratch: the asked size, 32-byte aligned.
    EXPECT_EQ(fake.scratchSizes[0], 100u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fake.scratches[0]) % 32, 0u);
    const DeviceContextVk& sdk_device = *fake.devices[0];
    EXPECT_EQ(sdk_device.vkDevice, device.device);
    EXPECT_EQ(sdk_device.vkPhysicalDevice, device.physicalDevice);
    EXPECT_EQ(sdk_device.vkDeviceProcAddr, device.getDeviceProcAddr);
    EXPECT_TRUE(sdk_device.deviceCoherentMemoryEnabled);
    EXPECT_TRUE(sdk_device.synchronization2Enabled);
    EXPECT_TRUE(sdk_device.accelerationStructureEnabled);
    EXPECT_FALSE(sdk_device.shaderFloat16Enabled);
    const Fsr3UpscalerContextDescription& description = fake.creates[0];
    // Of the eight flags in 0xff the low seven arrive with their values unchanged, as 0x7f. Debug
    // checking is translated, and is expected as the SDK's own flag.
    EXPECT_EQ(description.flags, 0x7fu | FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING);
    EXPECT_EQ(description.maxRenderSize.width, 64u);
    EXPECT_EQ(description.maxRenderSize.height, 36u);
    EXPECT_EQ(description.maxUpscaleSize.width, 96u);
    EXPECT_EQ(description.maxUpscaleSize.height, 54u);
    EXPECT_NE(description.fpMessage, nullptr);
    // Three images at the maximum render size.
    EXPECT_EQ(CountingVulkan::images, 3);
    // As many allocations as images, which is what lets a later test fail the second allocation by
    // its number.
    EXPECT_EQ(CountingVulkan::memories, 3);

    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(Fake().backendContextsLive, 0);
    EXPECT_EQ(Fake().calls.back(), "destroyBackendContext");
}

TEST_F(Fsr3Wrapper, MessagesGoOnlyWithDebugCheckingAndPrintToStandardError) {
    FfxVkPortableUpscaleContext* context = Create();
    EXPECT_EQ(Fake().creates.back().fpMessage, nullptr);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);

    create.flags = FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING;
    context = Create();
    // Taken from the record handed to the SDK, so the calls below are those the SDK itself would
    // make to report a problem.
    const MessageFunc message = Fake().creates.back().fpMessage;
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Fake().creates.back().flags, FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING);
    testing::internal::CaptureStderr();
    // The text arrives as wide characters and is printed with a prefix chosen by the type. A null
    // text must not be read and prints as "(no message)".
    message(MessageType::ERROR, L"resource mismatch");
    message(MessageType::WARNING, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "portable FSR3 error: resource mismatch\nportable FSR3 warning: (no message)\n");
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, EachContextKeepsItsOwnDeviceRecord) {
    FfxVkPortableUpscaleContext* first = Create();
    // Changes the fixture's record after the first create. The first context must not notice, so
    // its device record can't be the caller's own or one shared between contexts.
    device.shaderFloat16Enabled = VK_TRUE;
    FfxVkPortableUpscaleContext* second = Create();
    ASSERT_EQ(Fake().devices.size(), 2u);
    // The fake holds pointers to the records it was given. Reading the first one after the second
    // create shows that it is still there and unchanged, and this has to happen before the
    // contexts are destroyed.
    EXPECT_NE(Fake().devices[0], Fake().devices[1]);
    EXPECT_FALSE(Fake().devices[0]->shaderFloat16Enabled);
    EXPECT_TRUE(Fake().devices[1]->shaderFloat16Enabled);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(first), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(second), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, FailedCreatesLeaveNothingAndMapTheirErrors) {
    struct Row {
        const char* what;
        void (*script)(FakeSdk&);
        FfxVkPortableResult expected;
        // True only where create failed after its backend context was opened, as that is what the
        // destroy must release. When the interface or the backend context failed there is nothing
        // to destroy, and the call must not be made.
        bool destroyed; // whether the SDK context was destroyed
    };
    // Several SDK errors share one result: a bad enum, range, size or argument all become
    // INVALID_ARGUMENT, and an incomplete interface is reported as BACKEND like an API error. Both
    // kinds of memory shortage become OUT_OF_MEMORY.
    const Row rows[] = {
        {"interface: null device", [](FakeSdk& f) { f.interfaceResult = FFX_ERROR_NULL_DEVICE; },
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER, false},
        {"interface: insufficient memory",
         [](FakeSdk& f) { f.interfaceResult = FFX_ERROR_INSUFFICIENT_MEMORY; },
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY, false},
        {"backend context fails",
         [](FakeSdk& f) { f.backendCreateResult = FFX_ERROR_OUT_OF_MEMORY; },
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY, false},
        {"create fails before the backend",
         [](FakeSdk& f) {
             // Makes the fake's create fail before it opens the backend context. The next row
             // leaves this switched on, fails later, and does expect the destroy.
             f.createReachesBackend = false;
             f.createResult = FFX_ERROR_INVALID_ENUM;
         },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT, false},
        {"create fails after the backend",
         [](FakeSdk& f) { f.createResult = FFX_ERROR_OUT_OF_RANGE; },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT, true},
        {"invalid size", [](FakeSdk& f) { f.createResult = FFX_ERROR_INVALID_SIZE; },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT, true},
        {"invalid argument", [](FakeSdk& f) { f.createResult = FFX_ERROR_INVALID_ARGUMENT; },
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT, true},
        {"invalid pointer", [](FakeSdk& f) { f.createResult = FFX_ERROR_INVALID_POINTER; },
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER, true},
        {"out of memory", [](FakeSdk& f) { f.createResult = FFX_ERROR_OUT_OF_MEMORY; },
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY, true},
        {"incomplete interface",
         [](FakeSdk& f) { f.createResult = FFX_ERROR_INCOMPLETE_INTERFACE; },
         FFX_VK_PORTABLE_ERROR_BACKEND, true},
        {"backend API error", [](FakeSdk& f) { f.createResult = FFX_ERROR_BACKEND_API_ERROR; },
         FFX_VK_PORTABLE_ERROR_BACKEND, true},
    };
    for (const Row& row : rows) {
        // A new fake for each row clears the previous script, the list of calls and the live
        // counts together.
        Fake() = FakeSdk{};
        row.script(Fake());
        ExpectCreateFails(row.expected, row.what);
        const std::vector<std::string>& calls = Fake().calls;
        const bool destroyed =
            std::find(calls.begin(), calls.end(), "fsr3UpscalerContextDestroy") != calls.end();
        EXPECT_EQ(destroyed, row.destroyed) << row.what;
    }
}

// The owned images are made once the SDK side is up, so a failure here has the most to undo: the
// images and memory made so far, the SDK's context and its backend context.
TEST_F(Fsr3Wrapper, FailedOwnedImagesUndoTheWholeCreate) {
    struct Row {
        const char* what;
        int fail_image;
        VkResult image_failure;
        int fail_allocate;
        FfxVkPortableResult expected;
    };
    // The numbers are zero-based calls within one create, with -1 for no failure. Image number 2
    // is the third, so two images already exist and must be destroyed again. A missing format or
    // feature becomes UNSUPPORTED, running out of memory has its own result, and any other Vulkan
    // error is reported as VULKAN.
    const Row rows[] = {
        {"first image out of memory", 0, VK_ERROR_OUT_OF_HOST_MEMORY, -1,
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY},
        {"third image format unsupported", 2, VK_ERROR_FORMAT_NOT_SUPPORTED, -1,
         FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
        {"second image feature missing", 1, VK_ERROR_FEATURE_NOT_PRESENT, -1,
         FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
        {"second image other error", 1, VK_ERROR_INITIALIZATION_FAILED, -1,
         FFX_VK_PORTABLE_ERROR_VULKAN},
        {"second allocation fails", -1, VK_SUCCESS, 1, FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY},
    };
    for (const Row& row : rows) {
        Fake() = FakeSdk{};
        // Has to come before the three lines below, as it sets the failing calls back to -1. It
        // also restarts the numbering, so that the row counts from its own create.
        CountingVulkan::Reset();
        CountingVulkan::fail_image_call = row.fail_image;
        CountingVulkan::image_failure = row.image_failure;
        CountingVulkan::fail_allocate_call = row.fail_allocate;
        ExpectCreateFails(row.expected, row.what);
        // Shows that the SDK side was really opened and then closed. Live counts of 0 alone would
        // also fit a create that never got that far.
        EXPECT_EQ(Fake().calls.back(), "destroyBackendContext") << row.what;
    }
}

TEST_F(Fsr3Wrapper, BackendCreationOutsideACreateCallIsAnIncompleteInterface) {
    FfxVkPortableUpscaleContext* context = Create();
    // A copy of the interface the SDK was given, with the function it uses to open its backend
    // context. That function works only while a create call is running. The context is still alive
    // here, and a call at this point must nevertheless be refused.
    Interface tracked = Fake().creates.back().backendInterface;
    std::uint32_t id = 0;
    EXPECT_EQ(tracked.fpCreateBackendContext(&tracked, &id), FFX_ERROR_INCOMPLETE_INTERFACE);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, DispatchConvertsTheRecord) {
    FfxVkPortableUpscaleContext* context = Create();
    FfxVkPortableUpscaleDispatchInfo info = Dispatch();
    // The changes up to the reset flag each pick a case of the conversion: a format with depth and
    // stencil together, a state with no contents to keep, a state passed on by name, and an absent
    // image.
    info.depth.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    info.motionVectors.state = FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED;
    info.output.state = FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT;
    info.exposure = NoImage();
    info.reset = VK_TRUE;
    ASSERT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), FFX_VK_PORTABLE_OK);
    ASSERT_EQ(Fake().dispatches.size(), 1u);
    const Fsr3UpscalerDispatchDescription& d = Fake().dispatches[0];
    EXPECT_EQ(d.commandList, info.commandBuffer);
    EXPECT_EQ(d.color.resource, info.color.image);
    // The caller's formats are expected as 1000 plus the Vulkan number, here 1000 + 97. The
    // context's own images further down carry SDK formats by name instead.
    EXPECT_EQ(d.color.description.format,
              static_cast<SurfaceFormat>(1000 + VK_FORMAT_R16G16B16A16_SFLOAT));
    EXPECT_EQ(d.color.description.width, 64u);
    EXPECT_EQ(d.color.description.usage, FFX_RESOURCE_USAGE_READ_ONLY);
    EXPECT_EQ(d.color.state, ResourceState::GENERIC_READ);
    // The depth format was set to one with a stencil part, so both usages must be present.
    EXPECT_EQ(d.depth.description.usage,
              FFX_RESOURCE_USAGE_DEPTHTARGET | FFX_RESOURCE_USAGE_STENCILTARGET);
    EXPECT_EQ(d.motionVectors.description.usage, FFX_RESOURCE_USAGE_UAV);
    // An undefined state becomes two things in the SDK's record: the COMMON state, and a flag
    // saying that the contents are undefined. An image in a known state, like the output below,
    // has no such flag.
    EXPECT_EQ(d.motionVectors.state, ResourceState::COMMON);
    EXPECT_EQ(d.motionVectors.description.flags, FFX_RESOURCE_FLAGS_UNDEFINED);
    EXPECT_EQ(d.output.state, ResourceState::PRESENT);
    EXPECT_EQ(d.output.description.flags, FFX_RESOURCE_FLAGS_NONE);
    const Resource empty{};
    // An absent image must be an empty record down to the last byte. The comparison is of raw
    // memory, so a leftover name or description would fail it.
    EXPECT_EQ(std::memcmp(&d.exposure, &empty, sizeof(empty)), 0);
    // From here on come the images the context owns. The caller's record has no fields for them;
    // the layer adds them to each dispatch at the maximum render size.
    EXPECT_STREQ(d.dilatedDepth.name, "portable FSR3 dilated depth");
    EXPECT_EQ(d.dilatedDepth.description.format, SurfaceFormat::R32_FLOAT);
    EXPECT_EQ(d.dilatedDepth.description.width, 64u);
    EXPECT_EQ(d.dilatedDepth.state, ResourceState::UNORDERED_ACCESS);
    EXPECT_EQ(d.dilatedMotionVectors.description.format, SurfaceFormat::R16G16_FLOAT);
    EXPECT_EQ(d.reconstructedPrevNearestDepth.description.format, SurfaceFormat::R32_UINT);
    EXPECT_EQ(d.reconstructedPrevNearestDepth.description.usage, FFX_RESOURCE_USAGE_UAV);
    // The numbers from here on come from ValidDispatchInfo, except the upscale size and reset,
    // which this fixture and test set. Changing that record means changing these lines.
    EXPECT_EQ(d.jitterOffset.x, 0.25f);
    EXPECT_EQ(d.jitterOffset.y, -0.25f);
    EXPECT_EQ(d.upscaleSize.width, 96u);
    EXPECT_EQ(d.frameTimeDelta, 16.6f);
    EXPECT_EQ(d.sharpness, 0.5f);
    EXPECT_TRUE(d.enableSharpening);
    EXPECT_TRUE(d.reset);
    EXPECT_EQ(d.cameraFar, 3000.0f);
    EXPECT_EQ(d.cameraFovAngleVertical, 1.0f);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, SharedImagesAreUndefinedUntilADispatchSucceeds) {
    FfxVkPortableUpscaleContext* context = Create();
    const FfxVkPortableUpscaleDispatchInfo info = Dispatch();
    // The first dispatch fails inside the SDK, so the shared images can't be taken as written. The
    // second must still mark them undefined, and only the third, which follows a success, may rely
    // on their contents.
    Fake().dispatchResult = FFX_ERROR_BACKEND_API_ERROR;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), FFX_VK_PORTABLE_ERROR_BACKEND);
    Fake().dispatchResult = FFX_OK;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), FFX_VK_PORTABLE_OK);
    const std::vector<Fsr3UpscalerDispatchDescription>& seen = Fake().dispatches;
    ASSERT_EQ(seen.size(), 3u);
    // One entry for each dispatch, in order: failed, first success, second success. The fake
    // records the failed one too, so there are three.
    const std::uint32_t expected[] = {FFX_RESOURCE_FLAGS_UNDEFINED, FFX_RESOURCE_FLAGS_UNDEFINED,
                                      FFX_RESOURCE_FLAGS_NONE};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].dilatedDepth.description.flags, expected[i]) << i;
        EXPECT_EQ(seen[i].dilatedMotionVectors.description.flags, expected[i]) << i;
        EXPECT_EQ(seen[i].reconstructedPrevNearestDepth.description.flags, expected[i]) << i;
    }
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, DispatchRefusesBadRecordsBeforeTheSdk) {
    FfxVkPortableUpscaleContext* context = Create();
    FfxVkPortableUpscaleDispatchInfo info = Dispatch();
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, &info),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    info.structSize = 400;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info),
              FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    info = Dispatch();
    // Width 65 is over the context's maximum of 64. The images that must cover the render size
    // grow with it, so that the maximum is the only rule broken and not an image extent as well.
    info.renderSize.width += 1;
    info.color.extent.width += 1;
    info.depth.extent.width += 1;
    info.motionVectors.extent.width += 1;
    info.reactiveMask.extent.width += 1;
    info.transparencyAndCompositionMask.extent.width += 1;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    info = Dispatch();
    // Just above the upper limit of 1. The validation functions have a bit of their own for this,
    // but dispatch returns the same INVALID_ARGUMENT as for the size.
    info.sharpness = 1.01f;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // Covers every refusal in this test: a record that fails a check is never passed on.
    EXPECT_TRUE(Fake().dispatches.empty());
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, MemoryUsageComesFromTheEffect) {
    FfxVkPortableUpscaleContext* context = Create();
    FfxVkPortableMemoryUsage usage{};
    // The structSize is still 0 here. It is an input the caller must fill in before the call, even
    // though the other fields are results.
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage),
              FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    usage.structSize = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(nullptr, &usage),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(usage.totalUsageInBytes, 123456u);
    EXPECT_EQ(usage.aliasableUsageInBytes, 789u);
    EXPECT_EQ(Fake().calls.back(), "getEffectGpuMemoryUsage 7");
    // An error from the SDK's query is mapped as in create, where a null device also becomes
    // INVALID_POINTER.
    Fake().memoryResult = FFX_ERROR_NULL_DEVICE;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
}

TEST_F(Fsr3Wrapper, DestroyedContextsAreRefused) {
    // Destroying null succeeds and does nothing, whereas dispatch and memory usage refuse a null
    // context as an invalid pointer.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), FFX_VK_PORTABLE_OK);
    FfxVkPortableUpscaleContext* context = Create();
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    // The pointer is stale: refused from the live set, never read.
    const FfxVkPortableUpscaleDispatchInfo info = Dispatch();
    // The structSize is filled in, and the dispatch record is valid too, so the stale context is
    // the only reason left to refuse these calls.
    FfxVkPortableMemoryUsage usage{sizeof(usage), 0, 0};
    // No context is created between the first destroy and these calls. A new one could be given
    // the same address, and the old pointer would then match a live context.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(Fake().dispatches.empty());
}

TEST_F(Fsr3Wrapper, DestroyMapsTheSdkResult) {
    // Running out of memory is reported as BACKEND here, unlike in create, where it keeps a result
    // of its own.
    const std::pair<ErrorCode, FfxVkPortableResult> rows[] = {
        {FFX_OK, FFX_VK_PORTABLE_OK},
        {FFX_ERROR_INVALID_POINTER, FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {FFX_ERROR_OUT_OF_MEMORY, FFX_VK_PORTABLE_ERROR_BACKEND},
    };
    for (const auto& [sdk, expected] : rows) {
        FfxVkPortableUpscaleContext* context = Create();
        // Set after Create, so it affects the destroy that follows. It stays in place until the
        // next row replaces it.
        Fake().destroyResult = sdk;
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), expected) << sdk;
        // The owned images are gone even when the SDK reports an error, so a failed destroy still
        // gives back what the layer itself created.
        EXPECT_EQ(CountingVulkan::images, 0) << sdk;
    }
}

} // namespace
} // namespace Fsr3Test
