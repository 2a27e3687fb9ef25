// Bounded, seeded fuzzing of the batch walk and of jobs over random RIFF
// headers and control data. Buffers are allocated at their exact size, so
// the sanitizer build reports any read or write past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fake_decoder.h"
#include "runtime_ajm_job.h"

namespace {

// An exactly sized heap copy.
struct Exact {
    // A vector may have spare capacity that hides an overrun, while this array ends where the data
    // ends.
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size;

    explicit Exact(const std::vector<uint8_t>& from)
        : bytes(new uint8_t[from.size() ? from.size() : 1]), size(from.size()) {
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (size) std::memcpy(bytes.get(), from.data(), size);
    }
};

// Checks the counts because code that runs a job indexes the fixed input and output arrays by
// them.
void count_job(const AjmJob& job, void* user) {
    EXPECT_LE(job.input_count, AJM_MAX_BUFFERS);
    EXPECT_LE(job.output_count, AJM_MAX_BUFFERS);
    ++*static_cast<int*>(user);
}

// Odd rounds damage well-formed batches, which gets past the first checks and into the sub-chunks.
// Even rounds use plain noise.
TEST(AjmFuzzTest, RandomBatchBuffers) {
    std::mt19937_64 random(0xA7A7);
    const uint8_t inline_data[40] = {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int round = 0; round < 200000; round++) {
        std::vector<uint8_t> bytes;
        if (round % 2) {
            // Built jobs with a few bytes changed.
            bytes.resize(1024);
            // At most three chunks, each with no more than three inputs and three outputs or 39
            // inline bytes, stay well within the 1024 bytes.
            uint8_t* end = bytes.data();
            const int jobs = static_cast<int>(random() % 4);
            for (int j = 0; j < jobs; j++) {
                // The addresses can be null, since the walk passes them on and count_job looks at
                // nothing but the counts.
                const AjmBuffer buffers[3] = {{nullptr, random() % 64}, {nullptr, 8}, {nullptr, 0}};
                end = random() % 3 ? ajm_job_run_split(end, 0x4001, random(), buffers,
                                                       random() % 4, buffers, random() % 4,
                                                       nullptr, 8, nullptr)
                                   : ajm_job_inline(end, inline_data, random() % 40, nullptr);
            }
            // Cuts the buffer to what was built, plus 0, 8 or 16 zero bytes. Eight zeros read as a
            // job with an empty body, which the walk refuses.
            bytes.resize(static_cast<size_t>(end - bytes.data()) + random() % 3 * 8);
            for (int m = static_cast<int>(random() % 4); m > 0 && !bytes.empty(); m--) {
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            }
        } else {
            bytes.resize(random() % 200);
            // Small bytes make the ident bits land more often on values the walk knows, such as 4
            // and 17.
            for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % 24);
        }
        const Exact buffer(bytes);
        int jobs = 0;
        // Starts at the largest value, so a failure that does not set the offset is caught below.
        // An empty buffer must be accepted, since no offset is less than 0.
        uint64_t bad = ~0ull;
        if (!ajm_batch_walk(buffer.bytes.get(), buffer.size, count_job, &jobs, &bad)) {
            ASSERT_LT(bad, buffer.size) << round;
        }
    }
}

// A RIFF header of random chunks, sizes sometimes true and sometimes not,
// followed by random stream bytes.
std::vector<uint8_t> random_riff(std::mt19937_64& random, const uint8_t config[4]) {
    static const char* const ids[] = {"fmt ", "fact", "data", "LIST"};
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Counts down to 0 inclusive, so there are one to four chunks.
    for (int chunks = static_cast<int>(random() % 4); chunks >= 0; chunks--) {
        const char* id = ids[random() % 4];
        uint32_t size = static_cast<uint32_t>(random() % 80);
        std::vector<uint8_t> payload(size);
        for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
        // Puts a usable configuration word at byte 44 of long enough fmt payloads. Purely random
        // bytes would rarely configure a decoder, and the code after that step would hardly run.
        if (std::strcmp(id, "fmt ") == 0 && size >= 52) std::memcpy(payload.data() + 44, config, 4);
        // Changes the stated size alone. The payload keeps its length, so the header now promises
        // more or less than follows.
        if (random() % 8 == 0) size = static_cast<uint32_t>(random());
        file.insert(file.end(), id, id + 4);
        file.insert(file.end(), reinterpret_cast<uint8_t*>(&size),
                    reinterpret_cast<uint8_t*>(&size) + 4);
        file.insert(file.end(), payload.begin(), payload.end());
    }
    // In about one of four files, cuts off between nothing and everything, which can end the
    // header in the middle of a chunk.
    file.resize(file.size() - random() % (file.size() + 1) * (random() % 4 == 0));
    for (int n = static_cast<int>(random() % 300); n > 0; n--) file.push_back(static_cast<uint8_t>(random()));
    return file;
}

// Runs four jobs in a row on each instance, so state left by one meets the random input of the
// next. Results are not compared: a crash or a sanitizer report is what fails.
void run_random_jobs(const AjmDecoderOps& decoder, const uint8_t config[4], int rounds,
                     uint64_t seed) {
    std::mt19937_64 random(seed);
    for (int round = 0; round < rounds; round++) {
        if (&decoder == &fake_decoder) {
            // Set before the instance has a handle, because the fake copies the settings when it
            // is configured.
            fake_settings = {};
            fake_settings.channels = static_cast<int>(1 + random() % 8);
            fake_settings.frame_samples = static_cast<int>(1 + random() % 300);
            fake_settings.frames_in_superframe = static_cast<int>(1 + random() % 4);
            fake_settings.superframe_size = static_cast<int>(1 + random() % 64);
            // Frames together never use more than the superframe: 32 bytes in 4 frames allow 0 to
            // 8 each. The + 1 also avoids a modulo by zero when the superframe has fewer bytes
            // than frames.
            fake_settings.frame_bytes =
                static_cast<int>(random() % (fake_settings.superframe_size /
                                                 fake_settings.frames_in_superframe + 1));
            fake_settings.fail_at_decode = static_cast<int>(random() % 40);
        }
        AjmInstance instance{};
        instance.used = 1;
        instance.format = static_cast<int32_t>(random() % 3);
        instance.gapless_loop = static_cast<int32_t>(random() % 2);
        instance.codec_flags = 1 | static_cast<uint32_t>(random() % 2) << 8;
        for (int j = 0; j < 4; j++) {
            std::vector<uint8_t> control_bytes(random() % 48);
            for (uint8_t& byte : control_bytes) byte = static_cast<uint8_t>(random());
            // About half of the long enough blocks start with a valid word, the others test
            // refusal.
            if (control_bytes.size() >= 4 && random() % 2) std::memcpy(control_bytes.data(), config, 4);
            // These buffers are freed after each job, so an instance that kept a pointer into them
            // would be caught in the next one.
            const Exact control(control_bytes);
            const Exact input(random_riff(random, config));
            const Exact second(std::vector<uint8_t>(random() % 64, 0x80));
            // Up to 4095 bytes, odd sizes included. The largest fake frame, 300 samples of 8
            // channels, takes 4800, so some frames cannot fit.
            const Exact output(std::vector<uint8_t>(random() % 4096));
            const Exact sideband(std::vector<uint8_t>(random() % 96));
            AjmJob job{};
            job.instance = 0x4001;
            // Keeps flag bits 11 to 15 and 45 to 47 and clears the others.
            job.flags = random() & (0x7ull << 45 | 0xF800);
            job.control = {control.bytes.get(), control.size};
            job.input_count = static_cast<uint32_t>(1 + random() % 2);
            job.inputs[0] = {input.bytes.get(), input.size};
            job.inputs[1] = {second.bytes.get(), second.size};
            job.output_count = 1;
            job.outputs[0] = {output.bytes.get(), output.size};
            job.sideband = {sideband.bytes.get(), sideband.size};
            ajm_run_job(&instance, job, decoder);
        }
        // Jobs may leave the handle open for later ones, and some instances never get one.
        if (instance.handle) decoder.release_handle(instance.handle);
    }
}

TEST(AjmFuzzTest, RandomJobsOnTheFakeDecoder) {
    run_random_jobs(fake_decoder, FAKE_CONFIG, 8000, 0x5EED);
}

TEST(AjmFuzzTest, RandomJobsOnTheAtrac9Decoder) {
    av_log_set_level(AV_LOG_QUIET);
    // 48 kHz mono, 4 frames of 64 bytes.
    const uint8_t config[4] = {0xFE, 0x70, 0x07, 0xF0};
    // A superframe is 256 bytes here, and random_riff adds up to 299 stream bytes, so some jobs
    // have a whole one to decode.
    run_random_jobs(ajm_atrac9_decoder, config, 3000, 0xA79);
}

}  // namespace
