// Jobs on the fake decoder: control data, the decode loop with its stops,
// gapless windows, RIFF headers, output formats and the sideband records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_decoder.h"
#include "runtime_ajm_job.h"

namespace {

// Two of these flags work on both sides of a job: FORMAT skips 24 bytes of control data and also
// asks for a sideband record, and GAPLESS sets a window from control data and also asks for the
// window's record.
constexpr uint64_t INFO = 1ull << 11, MULTIPLE = 1ull << 12, RESET = 1ull << 13,
                   INITIALIZE = 1ull << 14, SKIP_CONTROL = 1ull << 15, GAPLESS = 1ull << 45,
                   FORMAT = 1ull << 46, STREAM = 1ull << 47;

// The 8-byte result comes first, then the records the flags ask for, one after the other: stream,
// format, gapless, frame count, codec info. A record that was not asked for takes no space, so the
// offsets in the tests depend on the flags of the job.
struct Records {
    uint32_t result;
    int32_t internal_result;
    uint8_t rest[120];

    // `offset` counts from the start of the sideband, so it must be at least 8: at(8) reads
    // rest[0]. The value is copied out because a byte array promises no alignment for T.
    template <typename T>
    T at(size_t offset) const {
        T value;
        std::memcpy(&value, rest + offset - 8, sizeof value);
        return value;
    }
};

class AjmJobTest : public ::testing::Test {
protected:
    // The fake decoder's settings and call count are globals, so they are put back before each
    // test. The instance is filled in by hand, since no guest entry creates it here.
    void SetUp() override {
        fake_settings = {};
        fake_decode_calls = 0;
        instance.used = 1;
        instance.codec = 1;
    }
    // This releases the handle `instance` holds at the end. A test that overwrites `instance` has
    // to release the old handle itself first.
    void TearDown() override {
        if (instance.handle) {
            fake_decoder.release_handle(instance.handle);
        }
    }

    // A control job: the configuration word, optionally after a gapless window.
    void configure(const uint8_t config[4] = FAKE_CONFIG) {
        uint8_t control[8] = {};
        std::memcpy(control, config, 4);
        AjmJob job{};
        job.instance = 0x4001;
        job.flags = INITIALIZE;
        job.control = {control, sizeof control};
        ajm_run_job(&instance, job, fake_decoder);
    }

    // The window is a 32-bit total at byte 0 and a 16-bit skip at byte 4; a zero leaves that value
    // as it was. INITIALIZE is left off, so the instance keeps its configuration.
    void set_window(uint32_t total, uint16_t skip, Records* records = nullptr) {
        uint8_t control[8] = {};
        std::memcpy(control, &total, 4);
        std::memcpy(control + 4, &skip, 2);
        AjmJob job{};
        job.instance = 0x4001;
        job.flags = GAPLESS;
        job.control = {control, sizeof control};
        if (records) {
            job.sideband = {records, sizeof *records};
        }
        ajm_run_job(&instance, job, fake_decoder);
    }

    // A run job over `input` into `output`; the records land in `records`.
    void run(uint64_t flags, std::vector<uint8_t>& input, void* output, uint64_t room,
             Records* records, uint64_t sideband_size = sizeof(Records)) {
        AjmJob job{};
        job.instance = 0x4001;
        job.flags = flags;
        job.input_count = 1;
        job.inputs[0] = {input.data(), input.size()};
        job.output_count = 1;
        job.outputs[0] = {output, room};
        job.sideband = {records, sideband_size};
        ajm_run_job(&instance, job, fake_decoder);
    }

    AjmInstance instance{};
};

TEST_F(AjmJobTest, UnconfiguredInstanceDecodesNothing) {
    std::vector<uint8_t> input(64);
    int16_t out[64] = {};
    Records records{};
    run(MULTIPLE | STREAM, input, out, sizeof out, &records);
    EXPECT_EQ(records.result, 0x1u);
    EXPECT_EQ(records.at<int32_t>(8), 0) << "input consumed";
    EXPECT_EQ(fake_decode_calls, 0);
}

TEST_F(AjmJobTest, MultipleFramesOverOneSuperframeEndsWithPartialInput) {
    configure();
    std::vector<uint8_t> input(32);
    int16_t out[64] = {};
    Records records{};
    // With the fake's default settings a superframe is 4 frames of 8 bytes, and a frame is 4 mono
    // samples. The 32 bytes thus give 16 samples, or 32 bytes of output. There is still room after
    // that, so the job ends with 0x8 for lack of input although nothing was left over.
    run(MULTIPLE | STREAM | INFO, input, out, sizeof out, &records);
    EXPECT_EQ(records.result, 0x8u);
    EXPECT_EQ(records.at<int32_t>(8), 32) << "input consumed";
    EXPECT_EQ(records.at<int32_t>(12), 16 * 2) << "output written";
    EXPECT_EQ(records.at<uint64_t>(16), 16u) << "total samples";
    EXPECT_EQ(records.at<uint32_t>(24), 4u) << "frame count";
    EXPECT_EQ(records.at<uint32_t>(32), 32u) << "superframe size";
    EXPECT_EQ(records.at<uint32_t>(40), 32u) << "next frame size: a new superframe";
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(out[i], fake_sample(i / 4, i % 4, 0)) << i;
    }
}

TEST_F(AjmJobTest, WithoutMultipleFramesOneFrameIsDecoded) {
    configure();
    std::vector<uint8_t> input(64);
    int16_t out[64] = {};
    Records records{};
    // Without MULTIPLE there is no frame count record, so the codec record starts at 24 and not at
    // 32. The job stops after 8 of the superframe's 32 bytes, leaving 24, and the unread input
    // does not count as an error.
    run(STREAM | INFO, input, out, sizeof out, &records);
    EXPECT_EQ(records.result, 0u);
    EXPECT_EQ(records.at<int32_t>(8), 8);
    EXPECT_EQ(records.at<uint32_t>(24), 32u) << "superframe size";
    EXPECT_EQ(records.at<uint32_t>(32), 24u) << "bytes still to come in the superframe";
}

TEST_F(AjmJobTest, ShortSideband) {
    configure();
    std::vector<uint8_t> input(32);
    int16_t out[16] = {};
    // 4 bytes: no result record, still decodes.
    Records records{};
    std::memset(&records, 0xAB, sizeof records);
    run(0, input, out, sizeof out, &records, 4);
    EXPECT_EQ(records.result, 0xABABABABu);
    EXPECT_EQ(out[1], fake_sample(0, 1, 0));
    // Room for the result and the 16-byte stream record only: the 24-byte
    // format record does not fit, and no later record takes its place.
    std::memset(&records, 0xAB, sizeof records);
    // The result and stream records take 24 of the 32 bytes. The 8 left over would be enough for
    // the window's total and skip, so the untouched fill at 24 shows that writing ends at the
    // first record that does not fit.
    run(STREAM | FORMAT | GAPLESS, input, out, sizeof out, &records, 32);
    EXPECT_EQ(records.result, 0u);
    EXPECT_EQ(records.at<int32_t>(8), 8);
    EXPECT_EQ(records.at<uint32_t>(24), 0xABABABABu);
}

TEST_F(AjmJobTest, StopsAndTheirResults) {
    // A room of 7 bytes is one short of a frame of 4 samples at 2 bytes, so nothing is decoded.
    // fail_at_decode counts from 0: the first call succeeds, the second fails and its code lands
    // in the internal result. The 2048 limit covers the channels together, so 2 x 1025 = 2050 is
    // refused before a decode.
    struct Row {
        const char* name;
        FakeDecoderSettings settings;
        size_t input_bytes;
        size_t room;
        uint32_t result;
        int32_t internal;
        int decodes;
    } rows[] = {
        {"room for less than a frame", {}, 32, 7, 0x10, 0, 0},
        {"no input at all", {}, 0, 64, 0x8, 0, 0},
        {"decoder error", {.fail_at_decode = 1, .error = -1094995529}, 32, 64, 0xC0000000,
         -1094995529, 2},
        {"frame above 2048 samples", {.channels = 2, .frame_samples = 1025}, 32, 1 << 16,
         0xC0000000, 0, 0},
    };
    for (const Row& row : rows) {
        fake_settings = row.settings;
        fake_decode_calls = 0;
        AjmInstance fresh{};
        fresh.used = 1;
        // The old handle has to go before `instance` is overwritten, or nothing would point to it
        // any more.
        if (instance.handle) {
            fake_decoder.release_handle(instance.handle);
        }
        instance = fresh;
        configure();
        std::vector<uint8_t> input(row.input_bytes);
        std::vector<uint8_t> out(row.room + 1);
        Records records{};
        run(MULTIPLE, input, out.data(), row.room, &records);
        EXPECT_EQ(records.result, row.result) << row.name;
        EXPECT_EQ(records.internal_result, row.internal) << row.name;
        EXPECT_EQ(fake_decode_calls, row.decodes) << row.name;
    }
}

TEST_F(AjmJobTest, ShortFramesLeaveTheSuperframeRemainderSkipped) {
    fake_settings.frame_bytes = 5;  // 4 x 5 of a 32-byte superframe
    configure();
    // Each of the two superframes has 20 bytes decoded and 12 skipped. The 10 bytes at the end
    // would hold two 5-byte frames but not a whole superframe, so they stay unread.
    std::vector<uint8_t> input(64 + 10);
    int16_t out[64] = {};
    Records records{};
    run(MULTIPLE | STREAM, input, out, sizeof out, &records);
    EXPECT_EQ(records.result, 0x8u);
    EXPECT_EQ(records.at<int32_t>(8), 64) << "two whole superframes";
    EXPECT_EQ(records.at<uint32_t>(24), 8u);
}

TEST_F(AjmJobTest, GaplessWindowWritesExactlyItsSamples) {
    // 256-sample frames, 4 per superframe: skip 100, then 1000 samples end
    // inside the second superframe, whose remaining frames are dropped.
    fake_settings.frame_samples = 256;
    // Four frames of 256 samples make 1024 per superframe. The window covers samples 100 to 1099,
    // so it ends 76 samples into frame 4, the first of the second superframe, and out[999] is
    // sample 75 of that frame.
    fake_settings.superframe_size = 64;
    fake_settings.frame_bytes = 16;
    configure();
    set_window(1000, 100);
    std::vector<uint8_t> input(64 * 2);
    std::vector<int16_t> out(4096, 0x5555);
    Records records{};
    run(MULTIPLE | STREAM | GAPLESS, input, out.data(), out.size() * 2, &records);
    EXPECT_EQ(records.at<int32_t>(12), 1000 * 2) << "output written";
    EXPECT_EQ(out[0], fake_sample(0, 100, 0));
    EXPECT_EQ(out[999], fake_sample(4, 75, 0));
    EXPECT_EQ(out[1000], 0x5555);
    EXPECT_EQ(fake_decode_calls, 8) << "the second superframe's rest decoded and dropped";
    EXPECT_EQ(records.at<uint32_t>(24), 0u) << "nothing left of the window";
    EXPECT_EQ(records.at<uint16_t>(28), 0u) << "nothing left to skip";
    EXPECT_EQ(records.result, 0x8u);

    // With the loop flag, the finished window starts again.
    instance.gapless_loop = 1;
    // One superframe against the restarted window: 100 samples are skipped again, which leaves 156
    // of the first frame and 3 x 256 after it, 924 of the 1000 the window allows.
    std::vector<uint8_t> more(64);
    run(MULTIPLE | STREAM, more, out.data(), out.size() * 2, &records);
    EXPECT_EQ(records.at<int32_t>(12), 156 * 2 + 256 * 3 * 2);
}

TEST_F(AjmJobTest, GaplessControlValues) {
    configure();
    Records records{};
    set_window(100, 10, &records);
    EXPECT_EQ(records.result, 0u);
    std::vector<uint8_t> input(32);
    int16_t out[64];
    run(MULTIPLE, input, out, sizeof out, &records);  // 16 samples: 10 skipped, 6 out
    // The rows build on each other, starting from 94 left of 100 and no skip. A new value is for
    // the whole window, and what was already output (6) or skipped (10) is taken off: 50 - 6 = 44
    // and 20 - 10 = 10. A value below what is used up gives 0x4 and changes nothing. Zero keeps
    // the old value, so a skip of 15 leaves 5 with the total still at 44.
    struct Row {
        const char* name;
        uint32_t total;
        uint16_t skip;
        uint32_t result;
        SidebandGapless after;
    } rows[] = {
        {"total below what was output", 5, 0, 0x4, {94, 0, 0}},
        {"skip below what was skipped", 0, 9, 0x4, {94, 0, 0}},
        {"both raised", 50, 20, 0, {44, 10, 0}},
        {"skip alone leaves the total", 0, 15, 0, {44, 5, 0}},
        {"total alone leaves the skip", 80, 0, 0, {74, 5, 0}},
    };
    for (const Row& row : rows) {
        set_window(row.total, row.skip, &records);
        EXPECT_EQ(records.result, row.result) << row.name;
        EXPECT_EQ(instance.gapless.total_samples, row.after.total_samples) << row.name;
        EXPECT_EQ(instance.gapless.skip_samples, row.after.skip_samples) << row.name;
    }
    // A reset starts the window over and the decoder from its first frame.
    AjmJob reset{};
    reset.instance = 0x4001;
    reset.flags = RESET;
    ajm_run_job(&instance, reset, fake_decoder);
    // The window comes back whole, as last set: 80 and 15, not the 74 and 5 that were left. The
    // configuration survives the reset, with a full superframe ahead.
    EXPECT_EQ(instance.gapless.total_samples, 80u);
    EXPECT_EQ(instance.gapless.skip_samples, 15u);
    EXPECT_EQ(instance.total_samples, 0u);
    EXPECT_EQ(instance.superframe_remain, 32u);
}

TEST_F(AjmJobTest, ControlDataSkips) {
    // Format skips 24 bytes, bit 15 skips 8 more, then the configuration.
    uint8_t control[40] = {};
    // FORMAT and SKIP_CONTROL add up to 24 + 8 = 32 bytes, which puts the configuration word here.
    std::memcpy(control + 32, FAKE_CONFIG, 4);
    control[24] = 0xFF;  // would break the word if read
    AjmJob job{};
    job.instance = 0x4001;
    job.flags = FORMAT | SKIP_CONTROL | INITIALIZE;
    job.control = {control, sizeof control};
    Records records{};
    job.sideband = {&records, sizeof records};
    ajm_run_job(&instance, job, fake_decoder);
    EXPECT_EQ(instance.initialized, 1);
    EXPECT_EQ(records.at<uint32_t>(8), 1u) << "channels";
    EXPECT_EQ(records.at<uint32_t>(12), 0x4u) << "mono channel mask";
    EXPECT_EQ(records.at<uint32_t>(16), 48000u);
    // A 32-byte superframe is 256 bits for 16 samples, which at 48000 samples a second makes
    // 768000.
    EXPECT_EQ(records.at<uint32_t>(24), 48000u * 32 * 8 / 16) << "bitrate";
    // A word the decoder refuses leaves the instance unconfigured.
    const uint8_t bad[4] = {0x00, 1, 2, 3};
    // The instance was configured a moment ago, so a refused word also has to clear the earlier
    // configuration.
    configure(bad);
    EXPECT_EQ(instance.initialized, 0);
}

TEST_F(AjmJobTest, OutputFormatsAndChannelOrder) {
    fake_settings.channels = 2;
    fake_settings.frame_samples = 3;
    struct Row {
        const char* name;
        int32_t format;
        uint32_t codec_flags;
    } rows[] = {
        {"s16 interleaved", 0, 0}, {"s32 interleaved", 1, 0}, {"float interleaved", 2, 0},
        {"s16 planar", 0, 0x100},  {"s32 planar", 1, 0x100}, {"float planar", 2, 0x100},
    };
    for (const Row& row : rows) {
        if (instance.handle) {
            fake_decoder.release_handle(instance.handle);
        }
        instance = {};
        instance.used = 1;
        instance.format = row.format;
        instance.codec_flags = row.codec_flags;
        configure();
        std::vector<uint8_t> input(32);
        uint8_t out[64] = {};
        Records records{};
        run(0, input, out, sizeof out, &records);
        ASSERT_EQ(records.result, 0u) << row.name;
        for (int i = 0; i < 3; i++) {
            for (int c = 0; c < 2; c++) {
                const int16_t sample = fake_sample(0, i, c);
                // Planar puts the 3 samples of channel 0 before those of channel 1, and
                // interleaved alternates them. Sample 1 of channel 1 is in slot 4 or slot 3.
                const int slot = row.codec_flags ? c * 3 + i : i * 2 + c;
                if (row.format == 0) {
                    int16_t got;
                    std::memcpy(&got, out + slot * 2, 2);
                    EXPECT_EQ(got, sample) << row.name << " " << i << " " << c;
                } else if (row.format == 1) {
                    int32_t got;
                    std::memcpy(&got, out + slot * 4, 4);
                    // The 16-bit value sits in the upper half of the 32-bit one, and even -32768 *
                    // 65536 still fits.
                    EXPECT_EQ(got, sample * 65536) << row.name << " " << i << " " << c;
                } else {
                    float got;
                    std::memcpy(&got, out + slot * 4, 4);
                    EXPECT_EQ(got, sample / 32768.0f) << row.name << " " << i << " " << c;
                }
            }
        }
    }
}

TEST_F(AjmJobTest, SplitInputsAndOutputs) {
    configure();
    // The third frame, bytes 16 to 23, straddles the two inputs.
    std::vector<uint8_t> first(20), second(12);
    int16_t a[5], b[20];
    std::memset(b, 0x55, sizeof b);
    AjmJob job{};
    job.instance = 0x4001;
    job.flags = MULTIPLE | STREAM;
    job.input_count = 2;
    job.inputs[0] = {first.data(), first.size()};
    job.inputs[1] = {second.data(), second.size()};
    job.output_count = 3;
    // This output is full after 5 samples, in the middle of the second frame. With the entry that
    // has no address passed over, the room is 10 + 22 = 32 bytes, exactly the 16 samples, so the
    // last one lands in b[10].
    job.outputs[0] = {a, sizeof a};
    job.outputs[1] = {nullptr, 100};  // no address: no room
    job.outputs[2] = {b, 22};
    Records records{};
    job.sideband = {&records, sizeof records};
    ajm_run_job(&instance, job, fake_decoder);
    EXPECT_EQ(records.at<int32_t>(8), 32) << "joined input consumed";
    EXPECT_EQ(records.at<int32_t>(12), 32) << "16 samples across the outputs";
    EXPECT_EQ(a[4], fake_sample(1, 0, 0));
    EXPECT_EQ(b[10], fake_sample(3, 3, 0));
    EXPECT_EQ(b[11], 0x5555);
    // Input and room run out at the same point, and both bits are set: 0x8 | 0x10.
    EXPECT_EQ(records.result, 0x18u) << "out of input and of room";
}

TEST_F(AjmJobTest, JobsWithoutAnInstance) {
    uint8_t sideband[24];
    AjmJob job{};
    job.sideband = {sideband, sizeof sideband};
    // Both rows pass a null instance, and the id decides between them. Naming no instance is a
    // valid job, and the 24-byte sideband is zeroed to its end. An id without an instance behind
    // it gets an error in the 8-byte result, and the last byte keeps its fill.
    const struct {
        const char* name;
        uint32_t id;
        uint32_t result;
        uint8_t rest;
    } rows[] = {
        {"no instance named", AJM_NO_INSTANCE, 0, 0},
        {"missing instance", 0x4002, 0x80000004, 0xAB},
    };
    for (const auto& row : rows) {
        std::memset(sideband, 0xAB, sizeof sideband);
        job.instance = row.id;
        ajm_run_job(nullptr, job, fake_decoder);
        uint32_t result;
        std::memcpy(&result, sideband, 4);
        EXPECT_EQ(result, row.result) << row.name;
        EXPECT_EQ(sideband[4], 0) << row.name;
        EXPECT_EQ(sideband[23], row.rest) << row.name;
    }
}

// A RIFF header: "fmt " (52 bytes, the word at 44), "fact" and "data".
std::vector<uint8_t> riff(uint32_t total, uint16_t skip, size_t data_bytes, bool with_data = true) {
    // The RIFF size stays 0, so a parser that relied on it would find no chunks.
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto chunk = [&](const char* id, std::vector<uint8_t> payload) {
        file.insert(file.end(), id, id + 4);
        const auto size = static_cast<uint32_t>(payload.size());
        file.insert(file.end(), reinterpret_cast<const uint8_t*>(&size),
                    reinterpret_cast<const uint8_t*>(&size) + 4);
        file.insert(file.end(), payload.begin(), payload.end());
    };
    std::vector<uint8_t> fmt(52);
    std::memcpy(fmt.data() + 44, FAKE_CONFIG, 4);
    chunk("fmt ", fmt);
    std::vector<uint8_t> fact(12);
    std::memcpy(fact.data(), &total, 4);
    std::memcpy(fact.data() + 4, &skip, 2);
    chunk("fact", fact);
    if (with_data) {
        chunk("data", std::vector<uint8_t>(data_bytes));
    }
    return file;
}

TEST_F(AjmJobTest, RiffHeaders) {
    instance.codec_flags = 1;
    int16_t out[64] = {};
    Records records{};
    std::vector<uint8_t> file = riff(10, 3, 32);
    // configure() is not called: codec flag 1 turns on header parsing, and the word comes from
    // "fmt ". The header is 12 + 60 + 20 + 8 = 100 bytes and counts as consumed along with the 32
    // bytes of data. Of the 16 samples 3 are skipped, 10 written and 3 dropped.
    run(MULTIPLE | STREAM | GAPLESS, file, out, sizeof out, &records);
    EXPECT_EQ(instance.initialized, 1) << "configured from fmt";
    EXPECT_EQ(records.at<int32_t>(12), 10 * 2) << "the fact window";
    EXPECT_EQ(out[0], fake_sample(0, 3, 0));
    EXPECT_EQ(records.at<int32_t>(8), static_cast<int32_t>(file.size()));

    const struct {
        const char* name;
        std::vector<uint8_t> input;
    } broken[] = {
        {"no data chunk", riff(10, 3, 0, false)},
        {"chunk past the input", [] {
             std::vector<uint8_t> f = riff(10, 3, 0, false);
             // Byte 16 is the low byte of the first chunk's size, after the 12-byte RIFF header
             // and the 4-byte id. A size of 255 reaches past the 92-byte input.
             f[16] = 0xFF;  // fmt size
             return f;
         }()},
        {"header cut short", {'R', 'I', 'F', 'F', 1, 2}},
    };
    // The instance is still configured from the good file, yet a header that cannot be followed
    // uses up the whole input and ends with 0x8.
    for (const auto& row : broken) {
        std::vector<uint8_t> input = row.input;
        run(MULTIPLE | STREAM, input, out, sizeof out, &records);
        EXPECT_EQ(records.result, 0x8u) << row.name;
        EXPECT_EQ(records.at<int32_t>(8), static_cast<int32_t>(input.size())) << row.name;
    }
}

}  // namespace
