// The v07 backend on lavapipe (validation and synchronization validation on),
// over the toy passes of the binding contract. The device probes of creation
// are replaced where lavapipe lacks the features the model needs.

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07.h"
#include "fsr3_device.h"
#include "v07_toy.h"

namespace {

using V07Test::ToyShaders;

// This baseline passes the checks of creation. Rows that need a weaker device copy it and switch
// one probe off, so a failure can be traced to that probe.
constexpr FfxFsr4VkDeviceProbes kCapable{true, true, true, true, true, true, true, true, true};

// Each test gets its own inputs and an empty table, and calls Create when it wants a context. The
// context lives inside `scratch`, so the fixture destroys it in the destructor's body, which runs
// before the members are freed.
class V07Backend : public testing::Test {
protected:
    // The members are already built when this body runs, so `info` can be filled from them here.
    // The probes are replaced first, as creation consults them.
    V07Backend() {
        ffxFsr4VkSetDeviceProbesForTest(&kCapable);
        info = V07Test::CreateInfo(shaders, weights, scratch);
    }
    ~V07Backend() override {
        // The table starts zeroed, so a null device means that the test made no context in it. The
        // creation test is such a case: it uses tables of its own and destroys those contexts
        // itself.
        if (table.device) {
            ffxFsr4VkDestroyContext(static_cast<FfxFsr4VkContext*>(table.device));
        }
        // The replacement outlives the fixture unless it is undone, and the next test in the
        // process would inherit it. Null brings back the real queries.
        ffxFsr4VkSetDeviceProbesForTest(nullptr);
        // Read after the context is gone, so that messages raised while destroying it fail the
        // test as well.
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }

    void Create() {
        ASSERT_EQ(ffxFsr4VkCreateContext(&info, &table), VK_SUCCESS);
    }

    ToyShaders shaders;
    V07Test::Weights weights;
    // Exactly the size the backend asks for. The creation test takes one byte off it and expects a
    // refusal.
    std::vector<uint8_t> scratch = std::vector<uint8_t>(ffxFsr4VkGetScratchMemorySize());
    FfxFsr4VkCreateInfo info;
    FfxInterface table{};
};

// Each row spoils one thing in fresh copies of a working setup, so the result it expects can come
// from that change alone. The first row spoils nothing and shows that the setup itself is
// accepted.
TEST_F(V07Backend, CreationChecksDeviceScratchAndShaders) {
    struct Row {
        const char* what;
        // Gets both the create info and the probes by reference and changes whichever the row is
        // about. The other argument stays as it was.
        std::function<void(FfxFsr4VkCreateInfo&, FfxFsr4VkDeviceProbes&)> spoil;
        VkResult expected;
    };
    // The shader entries in the rows point into these two vectors and the lambdas capture them by
    // reference, so both have to outlive the loop below.
    const std::vector<uint32_t> binding40 = V07Test::ReadWords(REFLECT_MODULE_SPV);
    const std::vector<uint32_t> combined = V07Test::ReadWords(COMBINED_SAMPLER_SPV);
    // The shader rows work on single entries of the shader array: 0 is the pre pass, 4 a model
    // pass, 13 a full pass and 15 SPD. Taking 2 off a size breaks the rule that SPIR-V comes in
    // words of 4 bytes.
    const Row rows[] = {
        {"capable", [](auto&, auto&) {}, VK_SUCCESS},
        {"no derivative extension", [](auto&, auto& p) { p.derivativesExtension = false; },
         VK_ERROR_FEATURE_NOT_PRESENT},
        {"no dot product", [](auto&, auto& p) { p.shaderIntegerDotProduct = false; },
         VK_ERROR_FEATURE_NOT_PRESENT},
        {"no formatless writes",
         [](auto&, auto& p) { p.shaderStorageImageWriteWithoutFormat = false; },
         VK_ERROR_FEATURE_NOT_PRESENT},
        {"formats not filterable", [](auto&, auto& p) { p.formatsFilterable = false; },
         VK_ERROR_FORMAT_NOT_SUPPORTED},
        {"scratch too small", [](auto& ci, auto&) { --ci.scratchBufferSize; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"no device", [](auto& ci, auto&) { ci.device = VK_NULL_HANDLE; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"size not a multiple of 4", [](auto& ci, auto&) { ci.shaders[3].sizeBytes -= 2; },
         static_cast<VkResult>(-1000012000)},
        {"size without code", [](auto& ci, auto&) { ci.shaders[5].spirv = nullptr; },
         static_cast<VkResult>(-1000012000)},
        {"initializer without size", [](auto& ci, auto&) { ci.modelInitializerSize = 0; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"binding 40 in the pre pass",
         [&](auto& ci, auto&) {
             // The size is in bytes while the vector counts 32-bit words, hence the factor of 4.
             ci.shaders[0] = {binding40.data(), binding40.size() * 4, "replay_main"};
         },
         static_cast<VkResult>(-1000012000)},
        {"combined image sampler in SPD",
         [&](auto& ci, auto&) { ci.shaders[15] = {combined.data(), combined.size() * 4, nullptr}; },
         static_cast<VkResult>(-1000012000)},
        {"model pass given a full pass's shader",
         [&](auto& ci, auto&) { ci.shaders[4] = ci.shaders[13]; },
         static_cast<VkResult>(-1000012000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh copy for each row keeps one row's damage out of the next.
        FfxFsr4VkCreateInfo ci = info;
        FfxFsr4VkDeviceProbes probes = kCapable;
        row.spoil(ci, probes);
        // The hook is given the address of a local of this pass of the loop. It must therefore be
        // set again before the next creation, which the next row does, or the reset after the
        // loop.
        ffxFsr4VkSetDeviceProbesForTest(&probes);
        FfxInterface out{};
        out.device = &out; // must be cleared on failure
        EXPECT_EQ(ffxFsr4VkCreateContext(&ci, &out), row.expected);
        if (row.expected == VK_SUCCESS) {
            // The context is placed at the start of the caller's scratch memory, and the table's
            // device pointer is that address. This is why the pointer can be cast back to a
            // context for destruction.
            EXPECT_EQ(out.device, scratch.data());
            EXPECT_EQ(out.fpGetSDKVersion(&out), 0x800000u);
            // All rows share one scratch buffer, so this context has to end before the next row
            // creates another in the same memory.
            ffxFsr4VkDestroyContext(static_cast<FfxFsr4VkContext*>(out.device));
        } else {
            EXPECT_EQ(out.device, nullptr);
        }
    }
    // Lavapipe itself lacks compute derivatives.
    ffxFsr4VkSetDeviceProbesForTest(nullptr);
    FfxInterface out{};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &out), VK_ERROR_FEATURE_NOT_PRESENT);
}

// A frame's slice holds 0x80000 bytes, which is 2048 steps of 256. The test fills the first slice
// to its last byte, tries the sizes around that limit, then reads the offsets that the next frame
// hands out.
TEST_F(V07Backend, ConstantsFillTheFrameSliceIn256ByteSteps) {
    Create();
    // As large as one whole slice, so a single call can fill it.
    std::vector<uint8_t> block(0x80000, 7);
    FfxConstantBuffer cb{};
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 100, &cb),
              FFX_ERROR_INVALID_ARGUMENT); // no frame is recording
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 0x80000, &cb), FFX_OK);
    // The resource field carries the byte offset of the data within the constant memory. The first
    // data of the first frame sits at 0.
    EXPECT_EQ(cb.resource, 0u);
    EXPECT_EQ(cb.description.width, 0x80000u);
    // The slice is full, so one more byte finds no room. That is a different error from the one
    // for a size that no slice could hold, checked next.
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 1, &cb),
              FFX_ERROR_OUT_OF_RANGE);
    // One byte more than `block` holds, so the size has to be refused before the data is read.
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 0x80001, &cb),
              FFX_ERROR_INVALID_SIZE);
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 0, &cb),
              FFX_ERROR_INVALID_SIZE);
    // Without a command list nothing can run, but the call still ends the recording. That lets
    // frame 2 begin below while frame 1 is not yet retired and keeps the first slice.
    EXPECT_EQ(table.fpExecuteGpuJobs(&table, nullptr, 0), FFX_ERROR_INVALID_POINTER);
    // The second frame takes the second slice.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 2), VK_SUCCESS);
    // 100 bytes use up a full step of 256: the first call gets 0x80000, the start of the second
    // slice, and the next gets 0x80000 + 256.
    for (uint64_t expected : {0x80000u, 0x80000u + 256}) {
        EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 100, &cb), FFX_OK);
        EXPECT_EQ(cb.resource, expected);
    }
}

// Follows the three frame slots through their life: beginning a frame takes a slot, executing ends
// its recording, and retiring gives the slot back. One frame can record at a time.
TEST_F(V07Backend, ThreeFramesInFlight) {
    Create();
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&table, id), VK_SUCCESS);
        // Frame `id` is still recording, so another cannot begin, even when slots are free as in
        // the first two rounds.
        EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 99), static_cast<VkResult>(-1000011001));
        table.fpExecuteGpuJobs(&table, nullptr, 0); // ends the recording
    }
    // Nothing is recording now, but frames 1 to 3 hold all three slots. The answer differs from
    // the one above because the caller can wait for a frame to finish and try again.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 4), VK_NOT_READY);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 4), VK_SUCCESS);
    // Retiring an older frame under a newer recording changes nothing.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&table, 3), static_cast<VkResult>(-1000011001));
    // Still refused, which shows that the recording of frame 4 survived the failed call before it.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 5), static_cast<VkResult>(-1000011001));
    // Retiring it ends a recording that never executed, and frees every slot.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&table, 4), VK_SUCCESS);
    // Frames 2 and 3 were not retired by name. Three new frames fit in a row because retiring
    // frame 4 released the older ones too.
    for (uint64_t id = 5; id <= 7; ++id) {
        EXPECT_EQ(ffxFsr4VkBeginFrame(&table, id), VK_SUCCESS);
        table.fpExecuteGpuJobs(&table, nullptr, 0);
    }
    EXPECT_EQ(ffxFsr4VkBeginFrame(nullptr, 8), VK_ERROR_INITIALIZATION_FAILED);
}

// Creates one resource per row and reads its description back. Refused requests must leave an
// index that names no resource.
TEST_F(V07Backend, ResourcesAndTheirDescriptions) {
    Create();
    struct Row {
        const char* what;
        FfxCreateResourceDescription desc;
        FfxErrorCode expected;
        // The size reported after creation, which for buffers is in bytes and so can differ from
        // the width asked for.
        uint32_t width, height;
    };
    const uint32_t init[2] = {1, 2};
    // A buffer's width counts words of 4 bytes, so 10 gives 40, and 0 still gives one word. With
    // initial data the data's size decides: a width of 99 is ignored and 8 bytes are reported. A
    // 1D texture with height 0 reports 1, while a 2D texture needs a height.
    const Row rows[] = {
        {"buffer of 10", {FFX_RESOURCE_TYPE_BUFFER, 0, 10}, FFX_OK, 40, 1},
        {"buffer of 0", {FFX_RESOURCE_TYPE_BUFFER, 0, 0}, FFX_OK, 4, 1},
        {"buffer with data", {.type = FFX_RESOURCE_TYPE_BUFFER, .width = 99, .initData = init, .initDataSize = 8},
         FFX_OK, 8, 1},
        {"data without size", {.type = FFX_RESOURCE_TYPE_BUFFER, .width = 4, .initData = init},
         FFX_ERROR_INVALID_SIZE, 0, 0},
        {"texture", {FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R16G16_FLOAT, 5, 3}, FFX_OK, 5, 3},
        {"1D texture", {FFX_RESOURCE_TYPE_TEXTURE1D, FFX_SURFACE_FORMAT_R32_UINT, 5, 0}, FFX_OK, 5, 1},
        {"unsupported format", {FFX_RESOURCE_TYPE_TEXTURE2D, 2, 5, 3}, FFX_ERROR_INVALID_ARGUMENT, 0, 0},
        {"2D without height", {FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R8_UNORM, 5, 0},
         FFX_ERROR_INVALID_ARGUMENT, 0, 0},
        {"cube", {FFX_RESOURCE_TYPE_TEXTURE_CUBE, FFX_SURFACE_FORMAT_R8_UNORM, 5, 5},
         FFX_ERROR_INVALID_ENUM, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts at 0, which is a valid index, so the check on failure shows that the call itself
        // wrote the empty value.
        FfxResourceInternal index{};
        EXPECT_EQ(table.fpCreateResource(&table, &row.desc, 0, &index), row.expected);
        if (row.expected != FFX_OK) {
            EXPECT_EQ(index.internalIndex, kFfxResourceNone);
            continue;
        }
        const FfxResourceDescription d = table.fpGetResourceDescription(&table, index);
        EXPECT_EQ(d.width, row.width);
        EXPECT_EQ(d.height, row.height);
        EXPECT_NE(table.fpGetResource(&table, index).resource, 0u);
    }
    // An index that was not handed out gives a zeroed description, since this call has no error
    // code to return. Destroying it does report an error.
    EXPECT_EQ(table.fpGetResourceDescription(&table, {99}).width, 0u);
    EXPECT_EQ(table.fpDestroyResource(&table, {99}, 0), FFX_ERROR_OUT_OF_RANGE);
    FfxEffectMemoryUsage usage{};
    EXPECT_EQ(table.fpGetEffectGpuMemoryUsage(&table, 0, &usage), FFX_OK);
    // A lower bound, because the memory a texture takes is up to the driver. 0x180000 is three
    // constant slices of 0x80000, one for each frame in flight; 40, 4 and 8 are the buffers made
    // above.
    EXPECT_GE(usage.totalUsageInBytes, 0x180000u + 40 + 4 + 8 + 8);
}

// Describes a 4 by 4 texture whose handle is simply the number given. No Vulkan object stands
// behind it, so it serves for registration and must not reach a job that executes.
FfxApiResource Texture(uint64_t view, uint32_t state) {
    return {view, {FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 4, 4, 1, 1},
            state};
}

// Declares the view that Texture() names with the same number. The image gets view + 1000 so that
// the two handles differ. The image is in the general layout for compute reads, and is to be
// handed back the same way.
FfxFsr4VkExternalImageState State(uint64_t view) {
    return {sizeof(FfxFsr4VkExternalImageState),
            reinterpret_cast<VkImage>(view + 1000),
            reinterpret_cast<VkImageView>(view),
            VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT};
}

// The backend cannot learn an image's layout from its view, so the caller has to declare it.
// Registration fails until a valid declaration for that view has been accepted.
TEST_F(V07Backend, ExternalImagesAreDeclaredBeforeRegistration) {
    Create();
    FfxResourceInternal index{};
    const FfxApiResource undeclared = Texture(5, FFX_RESOURCE_STATE_COMPUTE_READ);
    EXPECT_EQ(table.fpRegisterResource(&table, &undeclared, 0, &index), FFX_ERROR_INVALID_ARGUMENT);
    FfxFsr4VkExternalImageState state = State(5);
    // Each entry breaks one field. The two layouts at the end are refused because Vulkan does not
    // allow a transition into either of them, so the image could not be handed back that way.
    for (auto spoil : std::initializer_list<void (*)(FfxFsr4VkExternalImageState&)>{
             [](auto& s) { s.structSize = 40; },
             [](auto& s) { s.view = VK_NULL_HANDLE; },
             [](auto& s) { s.stageMask = 0; },
             [](auto& s) { s.restoreLayout = VK_IMAGE_LAYOUT_UNDEFINED; },
             [](auto& s) { s.restoreLayout = VK_IMAGE_LAYOUT_PREINITIALIZED; }}) {
        // Spoils a copy, as `state` itself must still be valid for the declaration after the loop.
        FfxFsr4VkExternalImageState bad = state;
        spoil(bad);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &bad), static_cast<VkResult>(-1000011001));
    }
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
    // The same resource that was refused above is accepted now; only the declaration has changed.
    EXPECT_EQ(table.fpRegisterResource(&table, &undeclared, 0, &index), FFX_OK);
    // The refused attempt used up no index, so the first resource registered gets 0.
    EXPECT_EQ(index.internalIndex, 0u);
    // A null handle registers nothing and is no error.
    const FfxApiResource empty{};
    EXPECT_EQ(table.fpRegisterResource(&table, &empty, 0, &index), FFX_OK);
    EXPECT_EQ(index.internalIndex, kFfxResourceNone);
}

// Views change when the caller rebuilds its images: a full table gives the
// entry set longest ago before this frame to a new view.
TEST_F(V07Backend, AFullViewTableReplacesTheOldestEntry) {
    Create();
    FfxResourceInternal index{};
    // The entries are set while frame 1 records, which ties them to that frame and decides below
    // whether they may be replaced.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    // Eight entries fill the table.
    for (uint64_t view = 1; view <= 8; ++view) {
        const auto state = State(view);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
    }
    auto ninth = State(9);
    // All eight were set during this frame, so none may give way and the ninth view is refused.
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &ninth), static_cast<VkResult>(-1000069000));
    table.fpExecuteGpuJobs(&table, nullptr, 0);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);

    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 2), VK_SUCCESS);
    const auto again = State(2); // set again this frame: not replaced
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &again), VK_SUCCESS);
    // View 2 was renewed, so the oldest entries are now 1, 3, 4 and so on. View 9 takes the place
    // of 1, and view 10 that of 3.
    for (uint64_t view : {9, 10}) {
        const auto state = State(view);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS) << view;
    }
    // Views 1 and 3 were replaced; 2 and 4 to 10 are known.
    for (uint64_t view = 1; view <= 10; ++view) {
        const FfxApiResource texture = Texture(view, FFX_RESOURCE_STATE_COMPUTE_READ);
        // Registration serves as the lookup: it fails for a view that the table no longer knows.
        EXPECT_EQ(table.fpRegisterResource(&table, &texture, 0, &index),
                  view == 1 || view == 3 ? FFX_ERROR_INVALID_ARGUMENT : FFX_OK)
            << view;
    }
}

// A compute job with every slot empty.
FfxGpuJobDescription ComputeJob(uint64_t handle, uint32_t x, uint32_t y) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& d = job.computeJobDescriptor;
    // Handles are small numbers: 1 is the pre pass and 2 is model pass 1, with the further model
    // passes after it.
    d.pipeline.pipeline = handle;
    d.dimensions[0] = x;
    d.dimensions[1] = y;
    d.dimensions[2] = 1;
    // A zeroed index would name resource 0, a real one. Each slot is therefore marked empty, and a
    // test fills those its pass needs.
    for (uint32_t i = 0; i < kFfxMaxSlots; ++i) {
        d.srvTextures[i].resource.internalIndex = kFfxResourceNone;
        d.uavTextures[i].resource.internalIndex = kFfxResourceNone;
        d.srvBuffers[i].resource.internalIndex = kFfxResourceNone;
        d.uavBuffers[i].resource.internalIndex = kFfxResourceNone;
    }
    return job;
}

// Checks in turn what scheduling refuses, what a clear and a model pass leave in memory, how a
// missing binding fails at execution, and that oversized values are caught. Frames are retired as
// it goes, so a slot is free for each new one.
TEST_F(V07Backend, ExecutionRunsTheQueueAndChecksEveryBinding) {
    Create();
    // Not 0, so the check below shows that the call wrote the index.
    uint32_t effect = 7;
    EXPECT_EQ(table.fpCreateBackendContext(&table, 21, nullptr, &effect), FFX_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(table.fpCreateBackendContext(&table, FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
    EXPECT_EQ(effect, 0u);
    FfxResourceInternal scratch_buffer{}, init_buffer{};
    // 256 words, so 1024 bytes.
    const FfxCreateResourceDescription scratch_desc{FFX_RESOURCE_TYPE_BUFFER, 0, 256};
    ASSERT_EQ(table.fpCreateResource(&table, &scratch_desc, 0, &scratch_buffer), FFX_OK);
    const FfxCreateResourceDescription init_desc{.type = FFX_RESOURCE_TYPE_BUFFER,
                                                 .width = V07Test::kInitializerBytes,
                                                 .initData = weights.initializer.data(),
                                                 .initDataSize = V07Test::kInitializerBytes};
    ASSERT_EQ(table.fpCreateResource(&table, &init_desc, 0, &init_buffer), FFX_OK);

    // Scheduling checks.
    const FfxGpuJobDescription unknown = ComputeJob(17, 1, 1);
    EXPECT_EQ(table.fpScheduleGpuJob(&table, &unknown), FFX_ERROR_INVALID_ARGUMENT);
    {
        // A dispatch with a dimension of 0 is refused when it is scheduled.
        const FfxGpuJobDescription flat = ComputeJob(2, 1, 0);
        EXPECT_EQ(table.fpScheduleGpuJob(&table, &flat), FFX_ERROR_INVALID_ARGUMENT);
        FfxGpuJobDescription copy{};
        copy.jobType = FFX_GPU_JOB_COPY;
        // 8 bytes at offset 1020 would end at 1028, past the 1024 bytes of the scratch buffer.
        copy.copyJobDescriptor = {scratch_buffer, 1020, init_buffer, 0, 8};
        EXPECT_EQ(table.fpScheduleGpuJob(&table, &copy), FFX_ERROR_INVALID_ARGUMENT);
        FfxGpuJobDescription barrier{};
        barrier.jobType = FFX_GPU_JOB_BARRIER;
        EXPECT_EQ(table.fpScheduleGpuJob(&table, &barrier), FFX_ERROR_INVALID_ENUM);
    }

    // A clear of the scratch and model pass 1 on the GPU.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    clear.clearJobDescriptor.target = scratch_buffer;
    ASSERT_EQ(table.fpScheduleGpuJob(&table, &clear), FFX_OK);
    FfxGpuJobDescription model = ComputeJob(2, 3, 2);
    FfxComputeJobDescription& d = model.computeJobDescriptor;
    d.pipeline.srvBufferCount = d.pipeline.uavBufferCount = 2;
    // The scratch buffer is both read and written by the pass, and the initializer is its second
    // input. The clear queued before it writes the same buffer, so the backend must order the two
    // on the GPU.
    d.srvBuffers[0].resource = d.uavBuffers[0].resource = d.uavBuffers[1].resource = scratch_buffer;
    d.srvBuffers[1].resource = init_buffer;
    ASSERT_EQ(table.fpScheduleGpuJob(&table, &model), FFX_OK);
    // Starts as an error, so the check cannot pass unless the callback ran and stored a result.
    FfxErrorCode executed = FFX_ERROR_BACKEND_API_ERROR;
    Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
    ASSERT_EQ(executed, FFX_OK);
    void* mapped = nullptr;
    ASSERT_EQ(table.fpMapResource(&table, scratch_buffer, &mapped), FFX_OK);
    const auto* words = static_cast<const uint32_t*>(mapped);
    EXPECT_EQ(words[1], 4u);      // scratch word 0 (cleared) + initializer word 1
    // The toy pass writes x * 1000 + y: 3 * 1000 + 2 for the 3 by 2 job. Model pass n uses word
    // 100 + n.
    EXPECT_EQ(words[101], 3002u); // the job's dimensions
    EXPECT_EQ(table.fpUnmapResource(&table, scratch_buffer), FFX_OK);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);

    // The pre pass declares colour at binding 3; a job without it fails, and
    // the queue and the recording end all the same.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 2), VK_SUCCESS);
    const std::vector<uint8_t> block(104);
    FfxConstantBuffer cb_m{}, cb_w{};
    // Constants belong to the slice of the frame being recorded, so they are staged anew in each
    // frame that uses them.
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 104, &cb_m), FFX_OK);
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, weights.pre.data(), 1024, &cb_w), FFX_OK);
    FfxResourceInternal image{};
    const FfxCreateResourceDescription image_desc{FFX_RESOURCE_TYPE_TEXTURE2D,
                                                  FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 4, 4};
    ASSERT_EQ(table.fpCreateResource(&table, &image_desc, 0, &image), FFX_OK);
    FfxGpuJobDescription pre = ComputeJob(1, 1, 1);
    FfxComputeJobDescription& p = pre.computeJobDescriptor;
    // The counts cover seven input and four output textures, but just input 6 and output 3 are
    // filled. Input 3, the colour, stays empty on purpose.
    p.pipeline.srvTextureCount = 7;
    p.pipeline.uavTextureCount = 4;
    p.pipeline.uavBufferCount = 1;
    p.pipeline.uavBufferBindings[0].bindingIndex = 11;
    p.pipeline.constCount = 2;
    p.srvTextures[6].resource = image;
    p.uavTextures[3].resource = image;
    p.uavBuffers[0].resource = scratch_buffer;
    p.cbs[0] = cb_m;
    p.cbs[1] = cb_w;
    // Scheduling accepts the incomplete job. Its bindings are compared with the shader's when the
    // queue is executed.
    ASSERT_EQ(table.fpScheduleGpuJob(&table, &pre), FFX_OK);
    Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
    EXPECT_EQ(executed, FFX_ERROR_INVALID_ARGUMENT);
    Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
    EXPECT_EQ(executed, FFX_ERROR_INVALID_ARGUMENT); // no frame is recording
    // With colour in slot 3 the same job runs.
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 2), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 3), VK_SUCCESS);
    // `p` refers into `pre`, so these calls update the job itself with this frame's offsets.
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 104, &p.cbs[0]), FFX_OK);
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, weights.pre.data(), 1024, &p.cbs[1]), FFX_OK);
    p.srvTextures[3].resource = image;
    FfxResourceInternal second{};
    ASSERT_EQ(table.fpCreateResource(&table, &image_desc, 0, &second), FFX_OK);
    // The job will run this time, so it writes to an image of its own instead of the one it reads.
    p.uavTextures[3].resource = second;
    ASSERT_EQ(table.fpScheduleGpuJob(&table, &pre), FFX_OK);
    Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
    EXPECT_EQ(executed, FFX_OK);
    ASSERT_EQ(table.fpMapResource(&table, scratch_buffer, &mapped), FFX_OK);
    // The 1024 bytes of weights are 256 words, and the last of them holds 255. This shows that the
    // whole block reached the shader.
    EXPECT_EQ(static_cast<const uint32_t*>(mapped)[0], 255u + 5u); // last weight word, width 0
    table.fpUnmapResource(&table, scratch_buffer);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 3), VK_SUCCESS);

    // Indices, counts and offsets too large for the queue's narrow fields fail
    // as themselves: cut short, each would name what runs.
    const struct {
        // The added amounts vanish when the value is cut to 8 or 32 bits: a texture count of 7 +
        // 256 = 263 would become 7 again, and buffer slot 11 + 256 = 267 would become 11. The job
        // would then run without an error.
        const char* what;
        void (*change)(FfxComputeJobDescription&);
        FfxErrorCode expected;
    } wide[] = {
        {"texture index",
         [](FfxComputeJobDescription& j) { j.srvTextures[3].resource.internalIndex += 256; },
         FFX_ERROR_INVALID_ARGUMENT},
        {"texture count", [](FfxComputeJobDescription& j) { j.pipeline.srvTextureCount += 256; },
         FFX_ERROR_OUT_OF_RANGE},
        {"buffer slot",
         [](FfxComputeJobDescription& j) { j.pipeline.uavBufferBindings[0].bindingIndex += 256; },
         FFX_ERROR_INVALID_ARGUMENT},
        {"constant offset",
         [](FfxComputeJobDescription& j) { j.cbs[0].resource += uint64_t{1} << 32; },
         FFX_ERROR_INVALID_SIZE},
    };
    uint64_t frame = 4;
    for (const auto& c : wide) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ffxFsr4VkBeginFrame(&table, frame), VK_SUCCESS);
        // A copy of the job that has just run, so the one change made below is what fails it.
        FfxGpuJobDescription job = pre;
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, block.data(), 104, &j.cbs[0]), FFX_OK);
        ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, weights.pre.data(), 1024, &j.cbs[1]),
                  FFX_OK);
        // Made after staging, which writes the constant buffers and would undo the change to the
        // offset.
        c.change(j);
        // Scheduling accepts these values too; the error comes from execution.
        ASSERT_EQ(table.fpScheduleGpuJob(&table, &job), FFX_OK);
        Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
        EXPECT_EQ(executed, c.expected);
        ASSERT_EQ(ffxFsr4VkRetireFrame(&table, frame++), VK_SUCCESS);
    }
    EXPECT_EQ(table.fpDestroyBackendContext(&table, 0), FFX_OK);
}

} // namespace

// A frame's descriptor sets stay in its pool for its next use; a frame that
// needs other layouts still has the whole pool of 64 sets, and no more.
TEST_F(V07Backend, AFrameHasItsPoolOfSixtyFourSets) {
    Create();
    uint32_t effect = 0;
    ASSERT_EQ(table.fpCreateBackendContext(&table, FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
    FfxResourceInternal buffer{};
    const FfxCreateResourceDescription desc{FFX_RESOURCE_TYPE_BUFFER, 0, 256};
    ASSERT_EQ(table.fpCreateResource(&table, &desc, 0, &buffer), FFX_OK);
    // Runs one frame of equal jobs and returns the result of its execution. It uses EXPECT
    // throughout because the ASSERT macros need a function that returns void.
    const auto run = [&](uint64_t id, uint64_t handle, uint32_t jobs) {
        EXPECT_EQ(ffxFsr4VkBeginFrame(&table, id), VK_SUCCESS);
        FfxGpuJobDescription model = ComputeJob(handle, 1, 1);
        FfxComputeJobDescription& d = model.computeJobDescriptor;
        d.pipeline.srvBufferCount = d.pipeline.uavBufferCount = 2;
        d.srvBuffers[0].resource = d.srvBuffers[1].resource = buffer;
        d.uavBuffers[0].resource = d.uavBuffers[1].resource = buffer;
        for (uint32_t j = 0; j < jobs; ++j) {
            EXPECT_EQ(table.fpScheduleGpuJob(&table, &model), FFX_OK);
        }
        FfxErrorCode executed = FFX_OK;
        Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
        // Retired even when execution failed, so that the next call gets the same slot and the
        // same pool.
        EXPECT_EQ(ffxFsr4VkRetireFrame(&table, id), VK_SUCCESS);
        return executed;
    };
    // Each frame takes the first slot again, so the same pool.
    EXPECT_EQ(run(1, 2, 64), FFX_OK);
    EXPECT_EQ(run(2, 2, 64), FFX_OK);
    EXPECT_EQ(run(3, 3, 64), FFX_OK);
    // One job over the limit fails the frame. The call after it shows that the pool still serves a
    // different pass afterwards.
    EXPECT_EQ(run(4, 2, 65), FFX_ERROR_BACKEND_API_ERROR);
    EXPECT_EQ(run(5, 4, 10), FFX_OK);
    EXPECT_EQ(table.fpDestroyBackendContext(&table, 0), FFX_OK);
}

// Model passes over the same buffers run on the set bound before them; a pass
// over other buffers gets its own.
TEST_F(V07Backend, ModelPassesKeepTheBoundSetOnlyOverTheSameBuffers) {
    Create();
    uint32_t effect = 0;
    ASSERT_EQ(table.fpCreateBackendContext(&table, FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
    FfxResourceInternal a{}, b{}, init{};
    const FfxCreateResourceDescription desc{FFX_RESOURCE_TYPE_BUFFER, 0, 256};
    ASSERT_EQ(table.fpCreateResource(&table, &desc, 0, &a), FFX_OK);
    ASSERT_EQ(table.fpCreateResource(&table, &desc, 0, &b), FFX_OK);
    const FfxCreateResourceDescription init_desc{.type = FFX_RESOURCE_TYPE_BUFFER,
                                                 .width = V07Test::kInitializerBytes,
                                                 .initData = weights.initializer.data(),
                                                 .initDataSize = V07Test::kInitializerBytes};
    ASSERT_EQ(table.fpCreateResource(&table, &init_desc, 0, &init), FFX_OK);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    // Both buffers start at zero, so a word that no pass wrote can be told from one that a pass
    // wrote by mistake.
    for (FfxResourceInternal target : {a, b}) {
        FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        clear.clearJobDescriptor.target = target;
        ASSERT_EQ(table.fpScheduleGpuJob(&table, &clear), FFX_OK);
    }
    // The first two passes share buffer `a`, so the second can keep the bound set. The third works
    // on `b` and needs another. Each job has its own x, so its result names the pass that wrote
    // it.
    const struct {
        uint64_t handle;
        FfxResourceInternal scratch;
        uint32_t x;
    } jobs[] = {{2, a, 1}, {3, a, 2}, {4, b, 3}};
    for (const auto& j : jobs) {
        FfxGpuJobDescription model = ComputeJob(j.handle, j.x, 1);
        FfxComputeJobDescription& d = model.computeJobDescriptor;
        d.pipeline.srvBufferCount = d.pipeline.uavBufferCount = 2;
        d.srvBuffers[0].resource = d.uavBuffers[0].resource = d.uavBuffers[1].resource = j.scratch;
        d.srvBuffers[1].resource = init;
        ASSERT_EQ(table.fpScheduleGpuJob(&table, &model), FFX_OK);
    }
    FfxErrorCode executed = FFX_ERROR_BACKEND_API_ERROR;
    Fsr3Test::Submit([&](VkCommandBuffer cmd) { executed = table.fpExecuteGpuJobs(&table, cmd, 0); });
    ASSERT_EQ(executed, FFX_OK);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);
    // Copies the contents out before unmapping, as the mapped pointer is not to be used after
    // that.
    const auto words = [&](FfxResourceInternal buffer) {
        void* mapped = nullptr;
        EXPECT_EQ(table.fpMapResource(&table, buffer, &mapped), FFX_OK);
        const auto* w = static_cast<const uint32_t*>(mapped);
        std::vector<uint32_t> copy(w, w + 256); // width 256: 1024 bytes
        table.fpUnmapResource(&table, buffer);
        return copy;
    };
    const std::vector<uint32_t> in_a = words(a), in_b = words(b);
    EXPECT_EQ(in_a[101], 1001u);
    EXPECT_EQ(in_a[102], 2001u);
    // Pass 3 would have left 3001 here if it had run on the set bound for `a`.
    EXPECT_EQ(in_a[103], 0u);
    EXPECT_EQ(in_b[103], 3001u);
    EXPECT_EQ(table.fpDestroyBackendContext(&table, 0), FFX_OK);
}

// A resource made while the caller's resources are registered moves down when
// they are unregistered; a kept set that held it by its old index takes the
// resource made there next anew.
TEST_F(V07Backend, AResourceMovedAtUnregistrationIsWrittenAnew) {
    Create();
    uint32_t effect = 0;
    ASSERT_EQ(table.fpCreateBackendContext(&table, FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
    // Their indices follow the order of creation: `init` gets 0, `caller` 1 and `moved` 2. Once
    // the caller's resource is gone, `next` gets 2 as well.
    FfxResourceInternal init{}, caller{}, moved{}, next{};
    const FfxCreateResourceDescription init_desc{.type = FFX_RESOURCE_TYPE_BUFFER,
                                                 .width = V07Test::kInitializerBytes,
                                                 .initData = weights.initializer.data(),
                                                 .initDataSize = V07Test::kInitializerBytes};
    ASSERT_EQ(table.fpCreateResource(&table, &init_desc, 0, &init), FFX_OK);
    const FfxCreateResourceDescription desc{FFX_RESOURCE_TYPE_BUFFER, 0, 256};
    // Runs model pass 1 on the given buffer in a frame of its own and can unregister the caller's
    // resources in the same command buffer. Each frame is retired at the end, so the second run
    // takes the slot, and the kept sets, of the first.
    const auto run = [&](uint64_t id, FfxResourceInternal scratch, uint32_t x, bool unregister) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&table, id), VK_SUCCESS);
        FfxGpuJobDescription model = ComputeJob(2, x, 1);
        FfxComputeJobDescription& d = model.computeJobDescriptor;
        d.pipeline.srvBufferCount = d.pipeline.uavBufferCount = 2;
        d.srvBuffers[0].resource = d.uavBuffers[0].resource = d.uavBuffers[1].resource = scratch;
        d.srvBuffers[1].resource = init;
        ASSERT_EQ(table.fpScheduleGpuJob(&table, &model), FFX_OK);
        FfxErrorCode executed = FFX_ERROR_BACKEND_API_ERROR;
        Fsr3Test::Submit([&](VkCommandBuffer cmd) {
            executed = table.fpExecuteGpuJobs(&table, cmd, 0);
            if (unregister) {
                EXPECT_EQ(table.fpUnregisterResources(&table, cmd, 0), FFX_OK);
            }
        });
        EXPECT_EQ(executed, FFX_OK);
        ASSERT_EQ(ffxFsr4VkRetireFrame(&table, id), VK_SUCCESS);
    };
    // Registered before `moved` is created so that it takes index 1, the place that `moved` slides
    // into later.
    FfxApiResource buffer{};
    buffer.resource = 0x1234; // never bound
    buffer.description = {FFX_RESOURCE_TYPE_BUFFER, 0, 16};
    ASSERT_EQ(table.fpRegisterResource(&table, &buffer, 0, &caller), FFX_OK);
    ASSERT_EQ(table.fpCreateResource(&table, &desc, 0, &moved), FFX_OK);
    EXPECT_EQ(moved.internalIndex, 2u);
    run(1, moved, 1, true); // `moved` is now at index 1
    // Takes index 2, which the set kept from frame 1 still connects with the buffer of `moved`.
    // Comparing indices alone would find that set a match.
    ASSERT_EQ(table.fpCreateResource(&table, &desc, 0, &next), FFX_OK);
    EXPECT_EQ(next.internalIndex, 2u);
    run(2, next, 2, false);
    // Takes a plain index because `moved` still holds 2, its place before the move.
    const auto word = [&](uint32_t index) {
        void* mapped = nullptr;
        EXPECT_EQ(table.fpMapResource(&table, {index}, &mapped), FFX_OK);
        const uint32_t value = static_cast<const uint32_t*>(mapped)[101];
        table.fpUnmapResource(&table, {index});
        return value;
    };
    // Had the second run used the old set, it would have written 2001 over the 1001 in the moved
    // buffer, and the new buffer would not have received its value.
    EXPECT_EQ(word(1), 1001u);
    EXPECT_EQ(word(2), 2001u);
    EXPECT_EQ(table.fpDestroyBackendContext(&table, 0), FFX_OK);
}
