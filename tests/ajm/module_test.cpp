// The guest entries: codes and their order of checks, batch slots, the
// unsupported-codec stop, resolution by import name, and whole batches
// through libavcodec compared with decoding the same superframes directly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "atrac9_reference.h"
#include "fake_decoder.h"
#include "guest_pages.h"
#include "runtime_ajm.h"
#include "runtime_ajm_job.h"

namespace {

// The codes have the top bit set and do not fit an int32_t as they stand. The cast wraps them, so
// 0x80930005 becomes -2137849851, the value the entries return.
constexpr int32_t code(uint32_t value) {
    return static_cast<int32_t>(value);
}

// A context with ATRAC9 registered, finalised at the end of the test.
struct Context {
    uint32_t number = 0;
    Context() {
        EXPECT_EQ(sceAjmInitialize(0, &number), 0);
        EXPECT_EQ(sceAjmModuleRegister(number, 1, 0), 0);
    }
    // There are 8 context numbers for the whole process, so a context left open would shift the
    // numbers that other tests expect.
    ~Context() { EXPECT_EQ(sceAjmFinalize(number), 0); }
};

TEST(AjmModuleTest, ContextsAndCodecs) {
    uint32_t number = 99;
    EXPECT_EQ(sceAjmInitialize(1, &number), code(0x80930005));
    EXPECT_EQ(sceAjmInitialize(0, nullptr), code(0x80930005));
    uint32_t numbers[8];
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(sceAjmInitialize(0, &numbers[i]), 0);
        EXPECT_EQ(numbers[i], i + 1) << "lowest free number";
    }
    // With 1 to 8 taken, a ninth is refused. Once 3 is finalised it is the lowest free number and
    // comes back next.
    EXPECT_EQ(sceAjmInitialize(0, &number), code(0x80930007));
    EXPECT_EQ(sceAjmFinalize(3), 0);
    EXPECT_EQ(sceAjmFinalize(3), code(0x80930002));
    EXPECT_EQ(sceAjmInitialize(0, &number), 0);
    EXPECT_EQ(number, 3u);

    // The calls in the braces run from top to bottom while the table is built, and some rows need
    // the ones before them: "register again" and the two unregister rows for codec 23 act on the
    // state the earlier rows left. Codec 23 is still accepted, and 24 is the first one refused.
    const struct {
        const char* name;
        int32_t got;
        uint32_t expected;
    } rows[] = {
        {"register, reserved set", sceAjmModuleRegister(1, 1, 1), 0x80930005},
        {"register, codec 24", sceAjmModuleRegister(1, 24, 0), 0x80930005},
        {"register, context 0", sceAjmModuleRegister(0, 1, 0), 0x80930002},
        {"register, context 9", sceAjmModuleRegister(9, 1, 0), 0x80930002},
        {"register", sceAjmModuleRegister(1, 23, 0), 0},
        {"register again", sceAjmModuleRegister(1, 23, 0), 0x80930009},
        {"unregister, codec 24", sceAjmModuleUnregister(1, 24), 0x80930005},
        {"unregister", sceAjmModuleUnregister(1, 23), 0},
        {"unregister again", sceAjmModuleUnregister(1, 23), 0x8093000A},
        {"memory register", sceAjmMemoryRegister(1, nullptr, 4), 0},
        {"memory register, context 9", sceAjmMemoryRegister(9, nullptr, 4), 0x80930002},
        {"error dump", sceAjmBatchErrorDump(), 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.got, code(row.expected)) << row.name;
    }
    for (uint32_t i = 1; i <= 8; i++) {
        EXPECT_EQ(sceAjmFinalize(i), 0);
    }
}

TEST(AjmModuleTest, Instances) {
    uint32_t id = 0;
    uint32_t unregistered = 0;
    ASSERT_EQ(sceAjmInitialize(0, &unregistered), 0);
    Context context;
    const uint32_t c = context.number;
    // An id is the codec shifted left by 14 with the index in the low bits: codec 1 with index 1
    // is 0x4001. Index 0 is not handed out, so 0x4000 is refused. 0x78 leaves the low three bits
    // clear, which counts as no revision. The output format starts at bit 7, where 0 to 2 are
    // accepted and 3 is not.
    const struct {
        const char* name;
        int32_t got;
        uint32_t expected;
    } rows[] = {
        {"codec 24", sceAjmInstanceCreate(c, 24, 1, &id), 0x80930005},
        {"no out", sceAjmInstanceCreate(c, 1, 1, nullptr), 0x80930005},
        {"no revision flag", sceAjmInstanceCreate(c, 1, 0x78, &id), 0x8093000B},
        {"bad context", sceAjmInstanceCreate(12, 1, 1, &id), 0x80930002},
        {"codec not registered", sceAjmInstanceCreate(unregistered, 1, 1, &id), 0x8093000A},
        {"format 3", sceAjmInstanceCreate(c, 1, 1 | 3 << 7, &id), 0x80930005},
        {"destroy index 0", sceAjmInstanceDestroy(c, 0x4000), 0x80930003},
        {"destroy unused", sceAjmInstanceDestroy(c, 0x4001), 0x80930003},
        {"destroy, bad context", sceAjmInstanceDestroy(0, 0x4001), 0x80930002},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.got, code(row.expected)) << row.name;
    }
    ASSERT_EQ(sceAjmInstanceCreate(c, 1, 1 | 2 << 7, &id), 0);
    EXPECT_EQ(id, 0x4001u) << "index 1 after the refused format: the slot was freed";
    uint32_t second = 0;
    ASSERT_EQ(sceAjmInstanceCreate(c, 1, 1, &second), 0);
    EXPECT_EQ(second, 0x4002u);
    EXPECT_EQ(sceAjmInstanceCodecType(second), 1u);
    EXPECT_EQ(sceAjmInstanceCodecType(0x80000), 0u);
    EXPECT_EQ(sceAjmInstanceDestroy(c, id), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(c, id), code(0x80930003));
    ASSERT_EQ(sceAjmInstanceCreate(c, 1, 1, &id), 0);
    EXPECT_EQ(id, 0x4001u) << "the lowest free index again";
    // This context was opened without a Context object, so it has to be finalised by hand.
    EXPECT_EQ(sceAjmFinalize(unregistered), 0);
}

TEST(AjmModuleTest, UnsupportedCodecStops) {
    uint32_t id = 0;
    for (uint32_t codec : {0u, 2u}) {
        // The call runs in a child process that has to exit with 21 and print the message on
        // stderr. No context is open, so the stop comes before the context check. The brackets are
        // escaped because the expected text is a regular expression.
        EXPECT_EXIT(sceAjmInstanceCreate(1, codec, 1, &id), ::testing::ExitedWithCode(21),
                    "STOP: Ajm codec " + std::to_string(codec) +
                        " \\(0=MP3, 2=AAC\\) is not implemented");
    }
}

TEST(AjmModuleTest, BatchSlots) {
    Context context;
    const uint32_t c = context.number;
    alignas(8) uint8_t buffer[64] = {};
    uint32_t batch = 0;
    // Checked before the context.
    EXPECT_EQ(sceAjmBatchStartBuffer(0, buffer, 12, 0, nullptr, &batch), code(0x80930011));
    // The 12 bytes above are not a multiple of 8 and are refused for that, even with context 0.
    // Size 0 passes that check, so here the bad context is what is reported.
    EXPECT_EQ(sceAjmBatchStartBuffer(0, buffer, 0, 0, nullptr, &batch), code(0x80930002));
    // An empty batch is valid and still takes a slot, which lets this test fill slots without
    // building jobs.
    ASSERT_EQ(sceAjmBatchStartBuffer(c, buffer, 0, 0, nullptr, &batch), 0);
    EXPECT_EQ(batch, 1u);
    // Cancel returns 0 but does not free the slot. The wait does, so the two calls after it get
    // 0x80930004.
    EXPECT_EQ(sceAjmBatchCancel(c, batch), 0);
    EXPECT_EQ(sceAjmBatchWait(c, batch, 0, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(c, batch, 0, nullptr), code(0x80930004));
    EXPECT_EQ(sceAjmBatchCancel(c, batch), code(0x80930004));
    for (uint32_t bad : {0u, 257u}) {
        EXPECT_EQ(sceAjmBatchWait(c, bad, 0, nullptr), code(0x80930004)) << bad;
        EXPECT_EQ(sceAjmBatchCancel(c, bad), code(0x80930004)) << bad;
    }
    // A batch belongs to the context that started it.
    {
        Context other;
        ASSERT_EQ(sceAjmBatchStartBuffer(c, buffer, 0, 0, nullptr, &batch), 0);
        // Calls from the wrong context must not free the slot: the wait by its owner still finds
        // it.
        EXPECT_EQ(sceAjmBatchCancel(other.number, batch), code(0x80930004));
        EXPECT_EQ(sceAjmBatchWait(other.number, batch, 0, nullptr), code(0x80930004));
        EXPECT_EQ(sceAjmBatchWait(c, batch, 0, nullptr), 0);
    }
    // 256 slots, lowest free first.
    for (uint32_t i = 1; i <= 256; i++) {
        ASSERT_EQ(sceAjmBatchStartBuffer(c, buffer, 0, 0, nullptr, &batch), 0);
        ASSERT_EQ(batch, i);
    }
    // A 257th batch finds no slot. Waiting on 100 opens one in the middle, and the next batch gets
    // that number.
    EXPECT_EQ(sceAjmBatchStartBuffer(c, buffer, 0, 0, nullptr, &batch), code(0x80930007));
    EXPECT_EQ(sceAjmBatchWait(c, 100, 0, nullptr), 0);
    ASSERT_EQ(sceAjmBatchStartBuffer(c, buffer, 0, 0, nullptr, &batch), 0);
    EXPECT_EQ(batch, 100u);
    for (uint32_t i = 1; i <= 256; i++) {
        EXPECT_EQ(sceAjmBatchWait(c, i, 0, nullptr), 0);
    }
}

TEST(AjmModuleTest, MalformedBatchRunsTheJobsBeforeIt) {
    // The decoder is a process-wide setting. The inner block closes the context and its instances
    // while the fake decoder is still in place, and the former decoder comes back after that.
    const AjmDecoderOps* previous = runtime_ajm_use_decoder(&fake_decoder);
    {
        Context context;
        uint32_t id = 0;
        ASSERT_EQ(sceAjmInstanceCreate(context.number, 1, 1, &id), 0);
        alignas(8) uint8_t buffer[256] = {};
        uint8_t control[8] = {};
        std::memcpy(control, FAKE_CONFIG, 4);
        uint32_t sideband[2] = {~0u, ~0u};
        // The control job comes to 8 + 16 + 8 + 16 = 48 bytes, so bad_offset is 48. The header
        // after it claims 256 bytes of chunks, where the 64 bytes added to the batch size leave 56
        // behind that header. This is what makes the batch malformed.
        uint8_t* end = ajm_job_control(buffer, id, 1 << 14, control, 8, sideband, 8, nullptr);
        const uint64_t bad_offset = static_cast<uint64_t>(end - buffer);
        const uint32_t past_end[2] = {0, 0x100};
        std::memcpy(end, past_end, 8);
        BatchError error{};
        uint32_t batch = 0;
        EXPECT_EQ(sceAjmBatchStartBuffer(context.number, buffer, bad_offset + 64, 0, &error, &batch),
                  code(0x80930011));
        // The error record names the job that could not be read, both by its address and by its
        // offset of 48 from the start of the batch.
        EXPECT_EQ(error.error_code, code(0x80930011));
        EXPECT_EQ(error.job_address, buffer + bad_offset);
        EXPECT_EQ(error.command_offset, bad_offset);
        EXPECT_EQ(error.job_return_address, nullptr);
        EXPECT_EQ(sideband[0], 0u) << "the control job ran";
        EXPECT_EQ(sceAjmBatchWait(context.number, 1, 0, nullptr), code(0x80930004))
            << "no slot taken";
        // A run job on a destroyed instance reports it in its own record.
        ASSERT_EQ(sceAjmInstanceDestroy(context.number, id), 0);
        int16_t in[4] = {}, out[4];
        // The start call succeeds here because the batch is well formed. The destroyed instance
        // concerns this one job, so its error goes to the job's sideband.
        end = ajm_job_run(buffer, id, 0, in, sizeof in, out, sizeof out, sideband, 8, nullptr);
        ASSERT_EQ(sceAjmBatchStartBuffer(context.number, buffer,
                                         static_cast<uint64_t>(end - buffer), 0, nullptr, &batch),
                  0);
        EXPECT_EQ(sideband[0], 0x80000004u);
        EXPECT_EQ(sceAjmBatchWait(context.number, batch, 0, nullptr), 0);
    }
    runtime_ajm_use_decoder(previous);
}

TEST(AjmModuleTest, ThreadsShareOneContext) {
    // Each thread takes an instance, configures it in a batch of its own
    // and gives both back; two threads handed one slot would fail a destroy.
    Context context;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                uint32_t id = 0, batch = 0;
                uint8_t control[8] = {0xFE, 0x74, 0x1F, 0xF0};
                uint32_t result[2] = {~0u, ~0u};
                alignas(8) uint8_t buffer[64];
                uint8_t* end = nullptr;
                // The steps run in order, and the first failure ends the round. `result` starts as
                // ones, so a control job that did not run fails the round too. It is read before
                // the wait, which works because the jobs have run by the time the start call
                // returns.
                const bool ok =
                    sceAjmInstanceCreate(context.number, 1, 1, &id) == 0 &&
                    (end = ajm_job_control(buffer, id, 1 << 14, control, 8, result, 8, nullptr)) &&
                    sceAjmBatchStartBuffer(context.number, buffer, uint64_t(end - buffer), 0,
                                           nullptr, &batch) == 0 &&
                    result[0] == 0 && sceAjmBatchWait(context.number, batch, 0, nullptr) == 0 &&
                    sceAjmInstanceDestroy(context.number, id) == 0;
                failures += !ok;
            }
        });
    }
    // The threads hold references to locals of this test, so they have to finish before `failures`
    // is read and the context is closed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(AjmModuleTest, ResolvedByImportName) {
    // Guest entries and job builders resolve through the same table, to the very functions that
    // host code calls, and a name that is not known gives null.
    const struct {
        const char* import_name;
        void* function;
    } rows[] = {
        {"dl+4eHSzUu4#N#O", reinterpret_cast<void*>(sceAjmInitialize)},
        {"MHur6qCsUus#N#O", reinterpret_cast<void*>(sceAjmFinalize)},
        {"AxoDrINp4J8#N#O", reinterpret_cast<void*>(sceAjmInstanceCreate)},
        {"dmDybN--Fn8#N#O", reinterpret_cast<void*>(ajm_job_control)},
        {"ElslOCpOIns#N#O", reinterpret_cast<void*>(ajm_job_run)},
        {"fFFkk0xfGWs#N#O", reinterpret_cast<void*>(sceAjmBatchStartBuffer)},
        {"-qLsfDAywIY#N#O", reinterpret_cast<void*>(sceAjmBatchWait)},
        {"WfAiBW8Wcek#N#O", reinterpret_cast<void*>(sceAjmBatchErrorDump)},
        {"XXXXXXXXXXX#N#O", nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runtime_ajm_resolve(row.import_name), row.function) << row.import_name;
    }
}

// A file that cannot be opened gives an empty vector and no error here; the superframe count
// checked in SetUp catches it.
std::vector<uint8_t> read_fixture(const char* name) {
    std::ifstream in(std::string(AJM_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stored superframes: 48 kHz stereo, 4 frames of 256 bytes each. They were
// found by a seeded random search, each candidate decoded after the ones
// accepted before it, so they decode in order from a fresh decoder.
class AjmStoredStream : public ::testing::Test {
protected:
    // `frame_samples` is per channel, so 4 frames give 1024 samples a channel. That this equals
    // the 1024 bytes of a superframe has no meaning: the two must not be swapped.
    static constexpr int superframe_size = 1024, channels = 2, frame_samples = 256;

    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        // A failed ASSERT in SetUp keeps the test body from running. Eight superframes are also
        // enough for some to follow the sixth, where the window of the RIFF test ends.
        ASSERT_GE(superframes, 8u);
        // The reference: every superframe in order, as 16-bit samples.
        Direct direct(config, superframe_size);
        // One decoder takes the superframes in order, since the result depends on the ones decoded
        // before. A new decoder for each would give a different reference.
        for (size_t s = 0; s < superframes; s++) {
            const auto planes = direct.decode(std::vector<uint8_t>(
                stream.begin() + s * superframe_size, stream.begin() + (s + 1) * superframe_size));
            ASSERT_EQ(planes.size(), 2u) << s;
            for (int i = 0; i < frame_samples * 4; i++) {
                for (int c = 0; c < channels; c++) {
                    expected.push_back(reference_s16(planes[c][i]));
                }
            }
        }
    }

    const Config config = make_config(7, 2, 256, 2);
    const std::vector<uint8_t> stream = read_fixture("stereo_48k_4x256.bin");
    // Members are initialised in the order they are declared, so `stream` has to stay above this
    // line.
    const size_t superframes = stream.size() / superframe_size;
    std::vector<int16_t> expected;  // interleaved
};

TEST_F(AjmStoredStream, RunJobsWriteWhatLibavcodecDecodes) {
    for (int format = 0; format < 3; format++) {
        for (int planar = 0; planar < 2; planar++) {
            Context context;
            uint32_t id = 0;
            // Format goes in at bit 7 and planar at bit 40, which needs a 64-bit shift. The upper
            // 32 bits line up with the codec flags of the job tests: bit 40 is their 0x100, and
            // bit 32 their RIFF flag 1.
            ASSERT_EQ(sceAjmInstanceCreate(context.number, 1,
                                           1 | format << 7 | uint64_t(planar) << 40, &id),
                      0);
            const size_t bytes = format == 0 ? 2 : 4;
            // Room beyond the stream: the job stops for want of input only.
            std::vector<uint8_t> out(expected.size() * bytes + 8192, 0xEE);
            uint8_t control[8] = {};
            std::memcpy(control, config.data(), 4);
            uint32_t control_records[2];
            // The fields follow the sideband order for these flags: result, stream record, then
            // the frame count.
            struct {
                int32_t result, internal;
                int32_t consumed, written;
                uint64_t total;
                uint32_t frames, zero;
            } records{};
            alignas(8) uint8_t batch_buffer[256];
            // Both jobs share one buffer, the second starting where the first ended. The control
            // job has to come first, because the run job needs a configured instance.
            uint8_t* end = ajm_job_control(batch_buffer, id, 1 << 14, control, 8, control_records,
                                           8, nullptr);
            end = ajm_job_run(end, id, 1ull << 47 | 1 << 12, const_cast<uint8_t*>(stream.data()),
                              stream.size(), out.data(), out.size(), &records, sizeof records,
                              nullptr);
            uint32_t batch = 0;
            ASSERT_EQ(sceAjmBatchStartBuffer(context.number, batch_buffer,
                                             static_cast<uint64_t>(end - batch_buffer), 0, nullptr,
                                             &batch),
                      0);
            EXPECT_EQ(control_records[0], 0u);
            EXPECT_EQ(records.result, 0x8) << format << planar;
            EXPECT_EQ(records.consumed, static_cast<int32_t>(stream.size()));
            EXPECT_EQ(records.written, static_cast<int32_t>(expected.size() * bytes));
            EXPECT_EQ(records.total, expected.size() / channels);
            EXPECT_EQ(records.frames, superframes * 4);
            for (size_t n = 0; n < expected.size(); n++) {
                // Planar output holds each frame's channel 0, then channel 1.
                const size_t frame = n / (frame_samples * channels);
                const size_t in_frame = n % (frame_samples * channels);
                const size_t i = in_frame / channels, c = in_frame % channels;
                // For n = 515 this is frame 1 and place 3 in it, so sample 1 of channel 1. Planar
                // puts that at 512 + 256 + 1 = 769, because the channels are separated within a
                // frame and not over the whole stream.
                const size_t slot = planar ? frame * frame_samples * channels + c * frame_samples + i
                                           : n;
                const int16_t sample = expected[n];
                // The three formats are checked against the same 16-bit reference. Multiplying by
                // 65536 and dividing by 32768 are both exact, so the samples can be compared for
                // equality, float included.
                if (format == 0) {
                    int16_t got;
                    std::memcpy(&got, &out[slot * 2], 2);
                    ASSERT_EQ(got, sample) << format << planar << " " << n;
                } else if (format == 1) {
                    int32_t got;
                    std::memcpy(&got, &out[slot * 4], 4);
                    ASSERT_EQ(got, sample * 65536) << format << planar << " " << n;
                } else {
                    float got;
                    std::memcpy(&got, &out[slot * 4], 4);
                    ASSERT_EQ(got, sample / 32768.0f) << format << planar << " " << n;
                }
            }
            // The first byte after the expected output still has the fill, so the job did not run
            // past the size it reported.
            EXPECT_EQ(out[expected.size() * bytes], 0xEE);
            EXPECT_EQ(sceAjmBatchWait(context.number, batch, 0, nullptr), 0);
        }
    }
}

// The stream behind a RIFF header: "fmt " configures the instance and
// "fact" sets a window that ends inside a superframe. The rest of that
// superframe is decoded and dropped, so the superframes after it still
// decode in step with the reference.
TEST_F(AjmStoredStream, RiffHeaderAndGaplessWindow) {
    // The window covers samples 300 to 5299. Five superframes hold 5120 samples, so it ends 180
    // samples into the sixth, and the stream has at least two more after that.
    const uint32_t total = 5000;
    const uint16_t skip = 300;
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // The size goes in with the host's byte order, which matches RIFF's on a little-endian
    // machine. The payloads have even lengths, so no pad byte is needed.
    auto chunk = [&](const char* id, const std::vector<uint8_t>& payload) {
        const auto size = static_cast<uint32_t>(payload.size());
        file.insert(file.end(), id, id + 4);
        file.insert(file.end(), reinterpret_cast<const uint8_t*>(&size),
                    reinterpret_cast<const uint8_t*>(&size) + 4);
        file.insert(file.end(), payload.begin(), payload.end());
    };
    std::vector<uint8_t> fmt(52);
    std::memcpy(fmt.data() + 44, config.data(), 4);
    chunk("fmt ", fmt);
    std::vector<uint8_t> fact(12);
    std::memcpy(fact.data(), &total, 4);
    std::memcpy(fact.data() + 4, &skip, 2);
    chunk("fact", fact);
    chunk("data", stream);

    Context context;
    uint32_t id = 0;
    // Bit 32 turns on header parsing. The batch has no control job, so the configuration has to
    // come from the "fmt " chunk.
    ASSERT_EQ(sceAjmInstanceCreate(context.number, 1, 1 | 1ull << 32, &id), 0);
    std::vector<int16_t> out(expected.size(), 0x5555);
    struct {
        int32_t result, internal;
        int32_t consumed, written;
        uint64_t total_samples;
        SidebandGapless window;
    } records{};
    alignas(8) uint8_t batch_buffer[128];
    uint8_t* end = ajm_job_run(batch_buffer, id, 1ull << 47 | 1ull << 45 | 1 << 12, file.data(),
                               file.size(), out.data(), out.size() * 2, &records, sizeof records,
                               nullptr);
    uint32_t batch = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context.number, batch_buffer,
                                     static_cast<uint64_t>(end - batch_buffer), 0, nullptr, &batch),
              0);
    EXPECT_EQ(records.result, 0x8) << "every superframe decoded, none failed";
    EXPECT_EQ(records.consumed, static_cast<int32_t>(file.size()));
    EXPECT_EQ(records.written, static_cast<int32_t>(total * channels * 2));
    EXPECT_EQ(records.window.total_samples, 0u);
    for (size_t n = 0; n < total * channels; n++) {
        // The skip counts samples per channel, so in the interleaved reference it is 300 * 2 = 600
        // values. For instance, out[0] must equal expected[600].
        ASSERT_EQ(out[n], expected[skip * channels + n]) << n;
    }
    EXPECT_EQ(out[total * channels], 0x5555);
    EXPECT_EQ(sceAjmBatchWait(context.number, batch, 0, nullptr), 0);
}

// Out pointers, batch buffers and error records the host may not touch,
// whole or in part: the invalid-parameter code with one line naming the
// entry, and no context, instance or batch taken for the refused call.
TEST(AjmModuleTest, BadPointersAreInvalidParameters) {
    const TestSupport::GuestPages pages;
    Context context;
    using P = void*;
    // NoAccess() - 2 is the partial case: the last two bytes of a 4-byte word there fall in the
    // page without access. The last entry lies in the upper half of the address space, which user
    // code cannot reach on x86-64.
    const std::vector<P> unwritable{pages.ReadOnly(), pages.NoAccess(), pages.NoAccess() - 2,
                                    reinterpret_cast<P>(0xFFFF'8000'0000'1000)};
    std::string wrong;
    const auto expect_refused = [&](const char* call, int32_t result) {
        if (result != code(0x80930005)) {
            wrong += std::string(call) + ": " + std::to_string(result) + "\n";
        }
    };
    testing::internal::CaptureStderr();
    for (P p : unwritable) {
        auto* word = static_cast<uint32_t*>(p);
        expect_refused("initialize", sceAjmInitialize(0, word));
        expect_refused("instance", sceAjmInstanceCreate(context.number, 1, 1, word));
        // Size 0 leaves no batch data to read, so the out pointer is the one thing to refuse. The
        // call after it does the same for the error record, with a null batch number.
        expect_refused("batch number", sceAjmBatchStartBuffer(context.number, nullptr, 0, 0,
                                                              nullptr, word));
        expect_refused("batch error", sceAjmBatchStartBuffer(context.number, nullptr, 0, 0,
                                                             static_cast<BatchError*>(p), nullptr));
    }
    // A batch buffer is input, so the read-only page is left out here. The second pointer has its
    // first 8 bytes before the page and the other 8 in it. 16 is a multiple of 8, so the size
    // check does not answer first.
    for (P p : {pages.NoAccess(), pages.NoAccess() - 8}) {
        expect_refused("batch buffer", sceAjmBatchStartBuffer(context.number,
                                                              static_cast<const uint8_t*>(p), 16,
                                                              0, nullptr, nullptr));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* entry : {"sceAjmInitialize", "sceAjmInstanceCreate", "sceAjmBatchStartBuffer"}) {
        if (err.find(std::string(entry) + ": bad guest pointer") == std::string::npos) {
            wrong += std::string(entry) + " logged nothing\n";
        }
    }
    EXPECT_EQ(wrong, "");
    // The next context and instance are the first free ones.
    uint32_t number = 0;
    // Had a refused call kept a context, this number would be higher than the one after `context`;
    // a kept instance would likewise push the id below past index 1.
    EXPECT_EQ(sceAjmInitialize(0, &number), 0);
    EXPECT_EQ(number, context.number + 1);
    EXPECT_EQ(sceAjmFinalize(number), 0);
    uint32_t id = 0;
    EXPECT_EQ(sceAjmInstanceCreate(context.number, 1, 1, &id), 0);
    EXPECT_EQ(id, 0x4001u);
}

}  // namespace
