// The v07 provider over a recording fake backend table: the resources it
// makes, the jobs it schedules with their slots and sizes, the constants it
// stages, and its codes.

#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07_provider.h"
#include "ffx_vk_fsr4_v07_schedule.h"

namespace {

// What the provider asked of its backend, and the codes to answer with.
struct Fake {
    // The position in this vector is the internalIndex handed back, so a test finds a resource's
    // description by subscripting with its index.
    std::vector<FfxCreateResourceDescription> created;
    std::vector<FfxApiResource> registered;
    // One byte copy per staged constant block, in staging order, which lets a test read the blocks
    // after the dispatch has returned.
    std::vector<std::vector<uint8_t>> staged;
    std::vector<FfxGpuJobDescription> jobs;
    int executes = 0, unregisters = 0, backend_creates = 0, backend_destroys = 0;
    FfxBindlessConfig bindless{};
    uint32_t effect = 0;
    FfxErrorCode create_result = FFX_OK, resource_result = FFX_OK, register_result = FFX_OK,
                 execute_result = FFX_OK;
    // Reported by PreWeights in place of weights.size(), so a test can claim 1023 bytes while the
    // buffer still holds 1024.
    size_t weights_size = 1024;
    std::vector<uint8_t> initializer = std::vector<uint8_t>(89216, 1);
    std::vector<uint8_t> weights = std::vector<uint8_t>(1024, 2);
};
// The backend table holds plain function pointers with no room for captured state, so the
// callbacks below reach the current fixture's Fake through this pointer. The fixture sets it on
// construction and nulls it on destruction.
Fake* g_fake = nullptr;

// Records the request first and then answers with create_result, so a refused creation is counted
// too.
FfxErrorCode CreateBackend(FfxInterface*, uint32_t effect, const FfxBindlessConfig* b, uint32_t* id) {
    ++g_fake->backend_creates;
    g_fake->effect = effect;
    g_fake->bindless = *b;
    *id = 42;
    return g_fake->create_result;
}
// The id must be the 42 that CreateBackend gave out; a different one fails the running test.
FfxErrorCode DestroyBackend(FfxInterface*, uint32_t id) {
    EXPECT_EQ(id, 42u);
    ++g_fake->backend_destroys;
    return FFX_OK;
}
FfxErrorCode CreateResource(FfxInterface*, const FfxCreateResourceDescription* d, uint32_t,
                            FfxResourceInternal* out) {
    // Taken before the push, so the first resource gets 0 and the index matches its place in
    // created.
    out->internalIndex = static_cast<uint32_t>(g_fake->created.size());
    // The copy is shallow: initData stays the caller's pointer, which the creation test compares
    // by address.
    g_fake->created.push_back(*d);
    return g_fake->resource_result;
}
FfxErrorCode RegisterResource(FfxInterface*, const FfxApiResource* r, uint32_t,
                              FfxResourceInternal* out) {
    // Starting at 100 keeps registered resources apart from the internal ones, whose indices run
    // from 0 to 9. The count restarts when a test clears registered.
    out->internalIndex = 100 + static_cast<uint32_t>(g_fake->registered.size());
    g_fake->registered.push_back(*r);
    return g_fake->register_result;
}
FfxErrorCode Unregister(FfxInterface*, void*, uint32_t) {
    ++g_fake->unregisters;
    return FFX_OK;
}
FfxErrorCode Stage(FfxInterface*, const void* data, uint32_t size, FfxConstantBuffer* out) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Gives each block its own offset: 0 for the first, 256 for the second, 512 for the third.
    out->resource = 256 * g_fake->staged.size();
    out->description.width = size;
    // Copies the bytes now, since the caller's block need not outlive this call.
    g_fake->staged.emplace_back(bytes, bytes + size);
    return FFX_OK;
}
FfxErrorCode Schedule(FfxInterface*, const FfxGpuJobDescription* job) {
    g_fake->jobs.push_back(*job);
    return FFX_OK;
}
FfxErrorCode Execute(FfxInterface*, void*, uint32_t) {
    // Counted before the answer, so a failed execution is included.
    ++g_fake->executes;
    return g_fake->execute_result;
}
const void* Initializer(FfxInterface*, size_t* bytes) {
    *bytes = g_fake->initializer.size();
    // An emptied vector answers with null and a size of 0, which is how the "no initializer" row
    // makes creation fail.
    return g_fake->initializer.empty() ? nullptr : g_fake->initializer.data();
}
const void* PreWeights(FfxInterface*, size_t* bytes) {
    *bytes = g_fake->weights_size;
    return g_fake->weights.data();
}

// The index a job must show in a texture slot that has nothing bound.
constexpr uint32_t kNone = kFfxResourceNone;
// Creation order of the internal resources.
enum : uint32_t { Scratch, Init, History, Recurrent0, Recurrent1, Reprojected, RcasTemp,
                  // Scratch is 0 and SpdMip5 is 9. The names serve both as subscripts into
                  // fake.created and as the internalIndex expected in job bindings, so a change in
                  // creation order has to be repeated here.
                  Exposure, SpdAtomic, SpdMip5 };
// Registration indices given by the fake.
constexpr uint32_t Color = 100, Depth = 101, Motion = 102, Output = 103;

// Wires the fake into a backend table and prepares creation and dispatch records that succeed as
// they stand. A test changes the fields it cares about, calls Create() and then Dispatch(), and
// reads the results from fake.
class V07Provider : public testing::Test {
public:
    V07Provider() {
        g_fake = &fake;
        table.fpCreateBackendContext = CreateBackend;
        table.fpDestroyBackendContext = DestroyBackend;
        table.fpCreateResource = CreateResource;
        table.fpRegisterResource = RegisterResource;
        table.fpUnregisterResources = Unregister;
        table.fpStageConstantBufferDataFunc = Stage;
        table.fpScheduleGpuJob = Schedule;
        table.fpExecuteGpuJobs = Execute;
        // These hooks are global to the provider, not part of the table, so the destructor has to
        // put them back to null for later tests.
        ffxFsr4V07SetBlobQueriesForTest(Initializer, PreWeights);
        create.header.type = kFsr4CreateContextDescUpscale;
        create.flags = 0x21;
        create.maxRenderSize = {1920, 1080};
        create.maxUpscaleSize = {1920, 1080};
        dispatch.header.type = kFsr4DispatchDescUpscale;
        // Only has to be non-null: the fake Execute ignores the command list, while a null one is
        // refused as a parameter error.
        dispatch.commandList = reinterpret_cast<void*>(0x1234);
        // The four resources carry the distinct handles 11 to 14, so the order of registration can
        // be read back from fake.registered.
        dispatch.color = {11, {FFX_RESOURCE_TYPE_TEXTURE2D}, 4};
        dispatch.depth = {12, {FFX_RESOURCE_TYPE_TEXTURE2D}, 4};
        dispatch.motionVectors = {13, {FFX_RESOURCE_TYPE_TEXTURE2D}, 4};
        dispatch.output = {14, {FFX_RESOURCE_TYPE_TEXTURE2D}, 2};
        dispatch.renderSize = {960, 540};
        dispatch.upscaleSize = {1920, 1080};
        dispatch.motionVectorScale = {1.0f, -1.0f};
        dispatch.preExposure = 1.0f;
    }
    // The context goes first, while g_fake is still set, because DestroyBackend counts through
    // that pointer.
    ~V07Provider() override {
        if (context) {
            ffxFsr4V07DestroyContext(&context);
        }
        ffxFsr4V07SetBlobQueriesForTest(nullptr, nullptr);
        ffxFsr4V07SetBackendInterface(nullptr);
        g_fake = nullptr;
    }

    // The interface is installed only around the creation call. Dispatches therefore run with none
    // set, and the context has to work from what it took at creation.
    int32_t Create() {
        ffxFsr4V07SetBackendInterface(&table);
        const int32_t result = ffxFsr4V07CreateContext(&context, &create.header, nullptr);
        ffxFsr4V07SetBackendInterface(nullptr);
        return result;
    }
    // Runs one dispatch and returns the jobs it scheduled.
    std::vector<FfxGpuJobDescription> Dispatch(int32_t expected = kFsr4Ok) {
        // Remembers where this dispatch starts, so the clears from creation and the jobs of
        // earlier dispatches are left out of the result.
        const size_t before = fake.jobs.size();
        EXPECT_EQ(ffxFsr4V07Dispatch(&context, &dispatch.header), expected);
        return {fake.jobs.begin() + static_cast<long>(before), fake.jobs.end()};
    }

    Fake fake;
    FfxInterface table{};
    ffxCreateContextDescUpscale create{};
    ffxDispatchDescUpscale dispatch{};
    // Stays null until a creation succeeds; the destructor relies on that to decide whether there
    // is anything to destroy.
    Fsr4ContextHandle context = nullptr;
};

TEST_F(V07Provider, CreationMakesTheResourcesAndClearsThem) {
    ASSERT_EQ(Create(), kFsr4Ok);
    EXPECT_EQ(fake.effect, FFX_EFFECT_FSR4UPSCALER);
    EXPECT_EQ(fake.bindless.maxBufferUavs, 1u);
    EXPECT_EQ(fake.bindless.maxTextureSrvs, 0u);
    ASSERT_EQ(fake.created.size(), 10u);
    EXPECT_EQ(fake.created[Scratch].type, FFX_RESOURCE_TYPE_BUFFER);
    // The same figure ffxFsr4GetDot4ScratchSize gives for 1920x1080 in the tables test.
    EXPECT_EQ(fake.created[Scratch].width, 20880256u);
    EXPECT_EQ(fake.created[Scratch].initDataSize, 20880256u);
    // The scratch buffer states a size but has no source bytes, whereas the initializer buffer
    // below has both.
    EXPECT_EQ(fake.created[Scratch].initData, nullptr);
    EXPECT_EQ(fake.created[Init].initDataSize, 89216u);
    // Compares addresses, not contents: the blob goes to the backend straight from the query,
    // without a copy in between.
    EXPECT_EQ(fake.created[Init].initData, fake.initializer.data());
    // Index, format, width and height of a sample of the textures. SpdMip5 is the maximum render
    // size over 16, rounded up: 1920 / 16 = 120 and 1080 / 16 = 67.5, so 68.
    const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> textures[] = {
        {History, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 1920, 1080},
        {Recurrent1, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, 1920, 1080},
        {Exposure, FFX_SURFACE_FORMAT_R32_FLOAT, 2, 1},
        {SpdAtomic, FFX_SURFACE_FORMAT_R32_UINT, 1, 1},
        {SpdMip5, FFX_SURFACE_FORMAT_R32_FLOAT, 120, 68}};
    for (const auto& [index, format, w, h] : textures) {
        SCOPED_TRACE(index);
        EXPECT_EQ(fake.created[index].type, FFX_RESOURCE_TYPE_TEXTURE2D);
        EXPECT_EQ(fake.created[index].format, format);
        EXPECT_EQ(fake.created[index].width, w);
        EXPECT_EQ(fake.created[index].height, h);
        EXPECT_EQ(fake.created[index].mipCount, 1u);
    }
    // Compared position by position, so the order counts. Exposure starts at 1 and the other
    // images at 0; Scratch, Init and SpdMip5 get no clear job.
    const std::pair<uint32_t, float> clears[] = {{History, 0}, {Recurrent0, 0}, {Recurrent1, 0},
                                                 {Reprojected, 0}, {RcasTemp, 0}, {SpdAtomic, 0},
                                                 {Exposure, 1}};
    ASSERT_EQ(fake.jobs.size(), std::size(clears));
    for (size_t i = 0; i < std::size(clears); ++i) {
        EXPECT_EQ(fake.jobs[i].jobType, FFX_GPU_JOB_CLEAR_FLOAT);
        EXPECT_EQ(fake.jobs[i].clearJobDescriptor.target.internalIndex, clears[i].first);
        EXPECT_EQ(fake.jobs[i].clearJobDescriptor.color[0], clears[i].second);
    }
}

// Each row breaks one thing, expects a given code, and checks that a backend context is destroyed
// exactly when one had been made.
TEST_F(V07Provider, CreationFailures) {
    struct Row {
        const char* what;
        std::function<void(V07Provider&)> spoil;
        int32_t expected;
        // 0 for the first five rows, which fail before a backend context exists, and 1 for the
        // last two, which fail after it.
        int destroys;
    };
    const Row rows[] = {
        {"no backend", [](V07Provider& t) { t.table.fpCreateBackendContext = nullptr; }, kFsr4Error, 0},
        {"wrong record", [](V07Provider& t) { t.create.header.type = kFsr4DispatchDescUpscale; },
         kFsr4ErrorParameter, 0},
        {"zero render side", [](V07Provider& t) { t.create.maxRenderSize.height = 0; },
         kFsr4ErrorParameter, 0},
        {"output too wide", [](V07Provider& t) { t.create.maxUpscaleSize.width = 7681; },
         kFsr4ErrorParameter, 0},
        {"backend context refused", [](V07Provider& t) { t.fake.create_result = FFX_ERROR_INVALID_ARGUMENT; },
         kFsr4Error, 0},
        {"no initializer", [](V07Provider& t) { t.fake.initializer.clear(); }, kFsr4Error, 1},
        {"resource refused", [](V07Provider& t) { t.fake.resource_result = FFX_ERROR_OUT_OF_RANGE; },
         kFsr4Error, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Assigning in place resets counters, codes and blobs while g_fake keeps pointing at the
        // same object.
        fake = Fake{};
        FfxInterface saved = table;
        row.spoil(*this);
        int32_t result;
        // For the "no backend" row the nulled entry acts as a marker: creation runs with no
        // interface installed at all, instead of with a damaged table.
        if (!table.fpCreateBackendContext) {
            result = ffxFsr4V07CreateContext(&context, &create.header, nullptr); // no table set
        } else {
            result = Create();
        }
        EXPECT_EQ(result, row.expected);
        // A failed creation must leave the handle null, or the fixture's destructor would try to
        // destroy it.
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(fake.backend_destroys, row.destroys);
        table = saved;
        // The rows also spoil the creation record, so the fields they touch are set back by hand
        // before the next row.
        create.header.type = kFsr4CreateContextDescUpscale;
        create.maxRenderSize = {1920, 1080};
        create.maxUpscaleSize = {1920, 1080};
    }
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &create.header, nullptr), kFsr4ErrorParameter);
    EXPECT_EQ(ffxFsr4V07DestroyContext(nullptr), kFsr4ErrorParameter);
}

// The expected shape of one compute job: its pipeline handle, its binding counts, and the texture
// slots that hold a resource. A slot below the count but absent from the lists must be unbound.
struct Slots {
    uint64_t handle;
    uint32_t srv, uav, srv_buffers, uav_buffers, consts;
    std::vector<std::pair<uint32_t, uint32_t>> srv_slots, uav_slots; // slot -> resource
};

// Checks handle, counts, group counts and every texture slot. Buffer bindings are left to the
// caller, which knows which buffers the pass uses.
void ExpectJob(const FfxGpuJobDescription& job, const Slots& s, const FfxFsr4DispatchSize& size) {
    SCOPED_TRACE(testing::Message() << "handle " << s.handle);
    // A failure here returns from this helper only; the calling test goes on to its next job.
    ASSERT_EQ(job.jobType, FFX_GPU_JOB_COMPUTE);
    const FfxComputeJobDescription& d = job.computeJobDescriptor;
    EXPECT_EQ(d.pipeline.pipeline, s.handle);
    EXPECT_EQ(d.pipeline.srvTextureCount, s.srv);
    EXPECT_EQ(d.pipeline.uavTextureCount, s.uav);
    EXPECT_EQ(d.pipeline.srvBufferCount, s.srv_buffers);
    EXPECT_EQ(d.pipeline.uavBufferCount, s.uav_buffers);
    EXPECT_EQ(d.pipeline.constCount, s.consts);
    EXPECT_EQ(d.dimensions[0], size.x);
    EXPECT_EQ(d.dimensions[1], size.y);
    EXPECT_EQ(d.dimensions[2], size.z);
    for (uint32_t i = 0; i < s.srv; ++i) {
        // Starts as unbound and is replaced if the list names this slot. The job with handle 1 has
        // seven SRVs but lists slots 0 to 4 and 6, so slot 5 must read kNone.
        uint32_t expected = kNone;
        for (auto [slot, res] : s.srv_slots) {
            expected = slot == i ? res : expected;
        }
        EXPECT_EQ(d.srvTextures[i].resource.internalIndex, expected) << "srv " << i;
    }
    for (uint32_t i = 0; i < s.uav; ++i) {
        uint32_t expected = kNone;
        for (auto [slot, res] : s.uav_slots) {
            expected = slot == i ? res : expected;
        }
        EXPECT_EQ(d.uavTextures[i].resource.internalIndex, expected) << "uav " << i;
    }
}

TEST_F(V07Provider, DispatchSchedulesTheModelInOrder) {
    ASSERT_EQ(Create(), kFsr4Ok);
    FfxFsr4Dot4Schedule s;
    // The model's group counts follow the upscale size, while the SPD counts below follow the
    // render size of 960x540.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    FfxFsr4SpdSchedule spd;
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(960, 540, &spd));
    // The order matters: the second round depends on the exposure and the recurrent image that the
    // first one left behind.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "SPD and sharpening" : "neither");
        dispatch.enableAutoExposure = dispatch.enableSharpening = on;
        dispatch.sharpness = 0.5f;
        // Emptying both lists restarts the block positions at 0 and the registration indices at
        // 100, which Color to Output assume.
        fake.staged.clear();
        fake.registered.clear();
        const auto jobs = Dispatch();
        // Off after on: one exposure clear instead of SPD.
        ASSERT_EQ(jobs.size(), on ? 16u : 15u);
        size_t n = 0;
        if (on) {
            // This job comes first because it writes Exposure, which the next job reads in SRV
            // slot 6.
            ExpectJob(jobs[n++], {16, 1, 3, 0, 0, 1, {{0, Color}}, {{0, SpdAtomic}, {1, SpdMip5}, {2, Exposure}}},
                      spd.dispatch);
        } else {
            // The previous round computed an exposure, so it has to be put back to 1 before the
            // model reads it.
            EXPECT_EQ(jobs[n].jobType, FFX_GPU_JOB_CLEAR_FLOAT);
            EXPECT_EQ(jobs[n].clearJobDescriptor.target.internalIndex, Exposure);
            EXPECT_EQ(jobs[n++].clearJobDescriptor.color[0], 1.0f);
        }
        const uint32_t r = on ? Recurrent0 : Recurrent1; // flips after each dispatch
        ExpectJob(jobs[n], {1, 7, 4, 0, 1, 2,
                            {{0, History}, {1, Motion}, {2, Depth}, {3, Color}, {4, r}, {6, Exposure}},
                            {{3, Reprojected}}},
                  s.pre);
        // n stays on this job until the next line has checked its binding too.
        EXPECT_EQ(jobs[n].computeJobDescriptor.uavBuffers[0].resource.internalIndex, Scratch);
        EXPECT_EQ(jobs[n++].computeJobDescriptor.pipeline.uavBufferBindings[0].bindingIndex, 11u);
        // Handles run one ahead of the pass: pass 1 has handle 2 and sizes model[0], pass 12 has
        // handle 13 and model[11].
        for (uint32_t pass = 1; pass <= 12; ++pass) {
            ExpectJob(jobs[n], {pass + 1, 0, 0, 2, 2, 0, {}, {}}, s.model[pass - 1]);
            const auto& d = jobs[n++].computeJobDescriptor;
            // Every pass reads and writes the same scratch buffer, so the passes hand their
            // results on through it and cannot be reordered.
            EXPECT_EQ(d.srvBuffers[0].resource.internalIndex, Scratch);
            EXPECT_EQ(d.srvBuffers[1].resource.internalIndex, Init);
            EXPECT_EQ(d.uavBuffers[0].resource.internalIndex, Scratch);
            EXPECT_EQ(d.uavBuffers[1].resource.internalIndex, Scratch);
        }
        // The image the first job did not read. Round one reads Recurrent0 and writes Recurrent1,
        // which round two then reads.
        const uint32_t next = on ? Recurrent1 : Recurrent0;
        // Slot 2 receives the image: RcasTemp if a sharpening job follows, otherwise Output
        // directly. History is written here for the next dispatch to read.
        ExpectJob(jobs[n++], {14, 10, 7, 0, 1, 1, {{3, Color}, {6, Exposure}, {9, Reprojected}},
                              {{1, History}, {2, on ? RcasTemp : Output}, {6, next}}},
                  s.post);
        if (on) {
            ExpectJob(jobs[n++], {15, 19, 12, 0, 0, 1, {{6, Exposure}, {18, RcasTemp}}, {{11, Output}}},
                      s.rcas);
        }
        // Confirms that each scheduled job was looked at: 1 + 1 + 12 + 1 + 1 = 16 with both
        // options on, 15 without the last.
        EXPECT_EQ(n, on ? 16u : 15u);
        // Registered in order; constants: MLSR, weights, then SPD and RCAS.
        ASSERT_EQ(fake.registered.size(), 4u);
        EXPECT_EQ(fake.registered[0].resource, 11u);
        EXPECT_EQ(fake.registered[3].resource, 14u);
        std::vector<size_t> sizes;
        for (const auto& block : fake.staged) {
            sizes.push_back(block.size());
        }
        const std::vector<size_t> expected_sizes =
            on ? std::vector<size_t>{104, 1024, 32, 32} : std::vector<size_t>{104, 1024};
        EXPECT_EQ(sizes, expected_sizes);
    }
    // One execution per dispatch. Exactly two also means that creation schedules its clears
    // without executing them.
    EXPECT_EQ(fake.executes, 2);
    EXPECT_EQ(fake.unregisters, 2);
    // A third dispatch without auto exposure clears nothing.
    const auto jobs = Dispatch();
    // One pre job, twelve passes and one post job. Exposure is already 1 from the second dispatch,
    // so no clear is needed.
    EXPECT_EQ(jobs.size(), 14u);
    EXPECT_EQ(jobs[0].jobType, FFX_GPU_JOB_COMPUTE);
}

TEST_F(V07Provider, ConstantBlocks) {
    ASSERT_EQ(Create(), kFsr4Ok);
    dispatch.upscaleSize = {0, 0}; // the maximum
    // Odd sizes that do not divide the output evenly, so swapped or inverted ratios would show up
    // in the block.
    dispatch.renderSize = {1277, 719};
    dispatch.jitterOffset = {0.25f, -0.125f};
    // Equal to the render size with y negated, so the scale stored as a fraction of it comes out
    // as 1 and -1 in words 8 and 9.
    dispatch.motionVectorScale = {1277.0f, -719.0f};
    dispatch.preExposure = 0.0f; // counts as 1
    dispatch.enableSharpening = true;
    dispatch.sharpness = 0.3f;
    dispatch.reset = true;
    Dispatch();
    // Auto exposure is off, so there is no SPD block: the 104-byte constants, the weights and the
    // RCAS block remain.
    ASSERT_EQ(fake.staged.size(), 3u);
    // 26 words of 4 bytes make the 104-byte block. It mixes floats and integers, so the same bytes
    // are viewed both ways.
    float f[26];
    uint32_t u[26];
    std::memcpy(f, fake.staged[0].data(), 104);
    std::memcpy(u, fake.staged[0].data(), 104);
    EXPECT_EQ(f[0], 1.0f / 1920);
    // Output height over render height; word 5 below is the inverse.
    EXPECT_EQ(f[3], 1080.0f / 719);
    EXPECT_EQ(f[5], 719.0f / 1080);
    EXPECT_EQ(f[7], -0.125f);
    EXPECT_EQ(f[8], 1.0f);
    EXPECT_EQ(f[9], -1.0f);
    EXPECT_EQ(f[10], 1920.0f);
    EXPECT_EQ(u[16], 1920u); // aligned to 8
    EXPECT_EQ(u[17], 1080u);
    EXPECT_EQ(u[18], 1u);
    EXPECT_EQ(u[19], 1277u);
    EXPECT_EQ(f[21], 1.0f);
    EXPECT_EQ(f[22], 1.0f); // the previous pre-exposure starts at 1
    EXPECT_EQ(u[23], 1u);
    EXPECT_EQ(f[24], 0.3f);
    EXPECT_EQ(fake.staged[1], fake.weights);
    // RCAS: A = 2^-1.4 and its truncated half in both halves.
    uint32_t rcas[8];
    std::memcpy(rcas, fake.staged[2].data(), 32);
    // For the sharpness of 0.3 set above, the exponent is 2 * 0.3 - 2 = -1.4, so a is about
    // 0.3789.
    const float a = std::exp2(-1.4f);
    EXPECT_EQ(rcas[0], std::bit_cast<uint32_t>(a));
    // Widened to 32 bits before the shift below. 0.3789 truncates to 0x3610, so the packed word is
    // 0x36103610.
    const uint32_t h = float_to_half(a);
    EXPECT_EQ(rcas[1], h | h << 16);
    EXPECT_EQ(std::bit_cast<float>(rcas[4]), 1.0f);
}

// Separates two kinds of failure: bad sizes are refused before anything is registered, later
// errors must still release what was registered.
TEST_F(V07Provider, DispatchFailures) {
    ASSERT_EQ(Create(), kFsr4Ok);
    // The jobs creation left behind, taken as the baseline for "nothing scheduled".
    const size_t clears = fake.jobs.size();
    // Render size above the maximum: 6, nothing registered or scheduled.
    dispatch.renderSize = {1921, 540};
    Dispatch(kFsr4ErrorParameter);
    dispatch.renderSize = {960, 540};
    dispatch.upscaleSize = {1920, 1088};
    Dispatch(kFsr4ErrorParameter);
    dispatch.upscaleSize = {1920, 1080};
    EXPECT_TRUE(fake.registered.empty());
    EXPECT_EQ(fake.jobs.size(), clears);
    EXPECT_EQ(fake.unregisters, 0);
    // Failures after registration unregister; the recurrent image stays.
    struct Row {
        const char* what;
        std::function<void(V07Provider&)> spoil;
    };
    // Each row fails at a different point of the dispatch, and all of them must end in kFsr4Error
    // with a single unregister call.
    const Row rows[] = {
        {"no depth", [](V07Provider& t) { t.dispatch.depth.resource = 0; }},
        {"registration refused", [](V07Provider& t) { t.fake.register_result = FFX_ERROR_INVALID_ARGUMENT; }},
        {"weights of 1023 bytes", [](V07Provider& t) { t.fake.weights_size = 1023; }},
        {"execution failed", [](V07Provider& t) { t.fake.execute_result = FFX_ERROR_BACKEND_API_ERROR; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Restores the dispatch record after the row; the fake's codes and weight size are reset
        // separately below.
        const ffxDispatchDescUpscale saved = dispatch;
        const int unregisters = fake.unregisters;
        row.spoil(*this);
        Dispatch(kFsr4Error);
        EXPECT_EQ(fake.unregisters, unregisters + 1);
        dispatch = saved;
        fake.register_result = fake.execute_result = FFX_OK;
        fake.weights_size = 1024;
    }
    const auto jobs = Dispatch();
    // After four failed dispatches the first image is still the one read, so the flip happens only
    // on success. jobs[0] is the pre job because auto exposure was never on in this test.
    EXPECT_EQ(jobs[0].computeJobDescriptor.srvTextures[4].resource.internalIndex, Recurrent0);
    dispatch.commandList = nullptr;
    Dispatch(kFsr4ErrorParameter);
    ffxDispatchDescUpscale chained{};
    // Not the type of a dispatch record, so the provider has to pass over this header and follow
    // pNext to the real one.
    chained.header.type = 7;
    chained.header.pNext = &dispatch.header; // found down the chain
    dispatch.commandList = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(ffxFsr4V07Dispatch(&context, &chained.header), kFsr4Ok);
}

} // namespace
