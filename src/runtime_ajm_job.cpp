// Running one job: control data, input, the decode loop and the sideband
// records. Buffers named by the job are guest memory; a buffer with a null
// address counts as empty.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime_ajm_job.h"

namespace {

// Carries out one parsed job on an instance and reports the outcome in its sideband. ajm_run_job
// applies a reset and the control data, gathers the input into one run of bytes, lets decode_loop
// turn it into samples across the output buffers, and finally has write_records place the records
// the flags ask for. The instance carries the decoder handle, the position in the superframe and
// the gapless window from job to job, so the jobs of one instance must run in order.
constexpr uint64_t FLAG_INFO = 1ull << 11;
// Without this flag a run job decodes at most one frame that can yield output; with it,
// decode_loop goes on until input, room or an error stops it.
constexpr uint64_t FLAG_MULTIPLE_FRAMES = 1ull << 12;
constexpr uint64_t FLAG_RESET = 1ull << 13;
constexpr uint64_t FLAG_INITIALIZE = 1ull << 14;
constexpr uint64_t FLAG_SKIP_CONTROL = 1ull << 15;
// This flag and FLAG_FORMAT each have two roles: apply_control expects a block of control data for
// it, and write_records adds a record for it.
constexpr uint64_t FLAG_GAPLESS = 1ull << 45;
constexpr uint64_t FLAG_FORMAT = 1ull << 46;
constexpr uint64_t FLAG_STREAM = 1ull << 47;

// The codec flags are the upper half of the creation flags, so this is bit 32 there and
// CODEC_FLAG_PLANAR is bit 40.
constexpr uint32_t CODEC_FLAG_RIFF = 1u << 0;
constexpr uint32_t CODEC_FLAG_PLANAR = 1u << 8;

// Caps the host memory a job can make gather_input allocate, at 64 MiB. A single input buffer is
// used in place and is not limited by it.
constexpr uint64_t MAX_JOINED_INPUT = 0x4000000;
// Sizes the sample buffers on the stack; decode_loop refuses larger frames before decoding.
constexpr int MAX_FRAME_SAMPLES = 2048;  // in all channels
constexpr uint64_t FORMAT_CONTROL_BYTES = 24;
// Indexed by channel count; counts with no layout here give 0.
constexpr uint32_t CHANNEL_MASKS[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F};

struct SidebandResult {
    uint32_t result;
    int32_t internal_result;
};

struct SidebandStream {
    int32_t input_consumed;
    int32_t output_written;
    uint64_t total_decoded_samples;
};

struct SidebandFormat {
    uint32_t channels;
    uint32_t channel_mask;
    uint32_t sample_rate;
    uint32_t encoding;
    uint32_t bitrate;
    uint32_t reserved;
};

struct SidebandFrames {
    uint32_t frames;
    uint32_t reserved;
};

struct At9Info {
    uint32_t super_frame_size;
    uint32_t frames_in_super_frame;
    uint32_t next_frame_size;
    uint32_t frame_samples;
};

// These records are copied byte for byte into guest memory, so their sizes are part of the guest
// interface.
static_assert(sizeof(SidebandResult) == 8 && sizeof(SidebandStream) == 16 &&
              sizeof(SidebandFormat) == 24 && sizeof(SidebandFrames) == 8 &&
              sizeof(At9Info) == 16);

// The job's input, read front to back.
struct Input {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    // Never exceeds size: consume and walk_riff keep it within the input, and left() would wrap
    // otherwise.
    uint64_t used = 0;

    uint64_t left() const { return size - used; }
    const uint8_t* at() const { return data + used; }
};

// The job's output buffers as one stream of bytes.
struct Output {
    const AjmBuffer* buffers = nullptr;
    uint32_t count = 0;
    uint32_t index = 0;
    uint64_t offset = 0;  // in buffers[index]
    // The sum of the buffers with an address, set by ajm_run_job. It must leave out null buffers
    // just as write does, or write would run past the last buffer.
    uint64_t room = 0;
    uint64_t written = 0;

    uint64_t left() const { return room - written; }

    // The caller keeps `size` within left().
    void write(const uint8_t* bytes, uint64_t size) {
        // A write may span buffers. With buffers of 100 and 60 bytes, 128 bytes fill the first and
        // put 28 in the second, where the next write goes on. Full, empty and null buffers are
        // stepped over, and the loop ends inside the list because `size` is within left().
        written += size;
        while (size > 0) {
            const AjmBuffer& buffer = buffers[index];
            const uint64_t space = buffer.address ? buffer.size - offset : 0;
            if (space == 0) {
                index++;
                offset = 0;
                continue;
            }
            const uint64_t part = std::min(space, size);
            std::memcpy(static_cast<uint8_t*>(buffer.address) + offset, bytes, part);
            offset += part;
            bytes += part;
            size -= part;
        }
    }
};

// What one job has done so far.
struct JobState {
    uint32_t result = 0;
    int32_t internal_result = 0;
    uint32_t frames = 0;  // counted for the frame-count record
    // Also counts frames that discard_superframe_rest drops, which `frames` leaves out.
    size_t decoded = 0;   // every frame through the decoder
};

// Format 0 is 16-bit; 1 (32-bit integer) and 2 (float) take 4 bytes. Creation refuses other
// formats.
uint32_t sample_bytes(int32_t format) {
    return format == 0 ? 2 : 4;
}

// gapless_init keeps the window as it was set, while gapless counts down as samples are used. A
// total of 0 in gapless_init means no window, so playback is not limited.
bool window_set(const AjmInstance& instance) {
    return instance.gapless_init.total_samples != 0;
}

bool window_done(const AjmInstance& instance) {
    return window_set(instance) && instance.gapless.total_samples == 0;
}

// Brings back the full window for a reset or a loop, and starts the sample count afresh.
void restart_window(AjmInstance* instance) {
    instance->gapless = instance->gapless_init;
    instance->gapless.skipped_samples = 0;
    instance->total_samples = 0;
}

uint32_t read_u32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

uint16_t read_u16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

// The gapless values of the control data: each replaces its part of the
// window unless fewer samples are left than the window has already used.
uint32_t set_window(AjmInstance* instance, uint32_t total, uint16_t skip) {
    SidebandGapless& init = instance->gapless_init;
    SidebandGapless& now = instance->gapless;
    uint32_t result = 0;
    // A zero beside a nonzero value means "leave that one alone": total 0 with a skip changes only
    // the skip, and skip 0 with a total changes only the total.
    if (!(skip != 0 && total == 0)) {
        // Samples already delivered from the window. With 1000 set and 400 left, 600 are used: a
        // new total of 800 leaves 200, while 500 is refused and the window stays as it was.
        const uint32_t output = init.total_samples - now.total_samples;
        if (total >= output) {
            init.total_samples = total;
            now.total_samples = total - output;
        } else {
            result |= AJM_RESULT_INVALID_PARAMETER;
        }
    }
    if (!(skip == 0 && total != 0)) {
        // The same rule for the leading samples to drop. The two parts are judged apart, so one
        // can be taken while the other is refused.
        const uint32_t skipped = uint32_t{init.skip_samples} - now.skip_samples;
        if (skip >= skipped) {
            init.skip_samples = skip;
            now.skip_samples = static_cast<uint16_t>(skip - skipped);
        } else {
            result |= AJM_RESULT_INVALID_PARAMETER;
        }
    }
    return result;
}

// The control data is a row of blocks in fixed order, present only when flagged: format (24
// bytes), gapless, skipped and initialize (8 each). With format, gapless and initialize set, the
// decoder config is read at 24 + 8 = 32. A block that does not fit is passed over without an
// error. Since `at` advances only past blocks that fit, `size - at` cannot wrap.
uint32_t apply_control(AjmInstance* instance, const AjmJob& job, const AjmDecoderOps& decoder) {
    const auto* data = static_cast<const uint8_t*>(job.control.address);
    const uint64_t size = data ? job.control.size : 0;
    uint64_t at = 0;
    uint32_t result = 0;
    if ((job.flags & FLAG_FORMAT) && size >= FORMAT_CONTROL_BYTES) {
        // The format block is stepped over and its contents are not applied.
        at = FORMAT_CONTROL_BYTES;
    }
    if ((job.flags & FLAG_GAPLESS) && size - at >= 8) {
        result |= set_window(instance, read_u32(data + at), read_u16(data + at + 4));
        at += 8;
    }
    if ((job.flags & FLAG_SKIP_CONTROL) && size - at >= 8) {
        at += 8;
    }
    if ((job.flags & FLAG_INITIALIZE) && size - at >= 8) {
        std::memcpy(instance->config, data + at, 4);
        // A failed setup is not reported here; it leaves `initialized` unset, and decode_loop
        // reports that when there is input.
        ajm_reset_decoder(instance, decoder);
    }
    return result;
}

// The input buffers, joined when there are several: 0, or the result flag
// when they cannot be joined. `joined` receives the buffer to free.
uint32_t gather_input(const AjmJob& job, Input* input, uint8_t** joined) {
    // One buffer is read in place. Several are copied together because a frame may straddle two of
    // them and the decoder reads from one address.
    if (job.input_count == 1) {
        input->data = static_cast<const uint8_t*>(job.inputs[0].address);
        input->size = input->data ? job.inputs[0].size : 0;
        return 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < job.input_count; i++) {
        total += job.inputs[i].address ? job.inputs[i].size : 0;
    }
    if (total > MAX_JOINED_INPUT) {
        return AJM_RESULT_INVALID_PARAMETER;
    }
    *joined = static_cast<uint8_t*>(std::malloc(total ? total : 1));
    if (!*joined) {
        return AJM_RESULT_INVALID_PARAMETER;
    }
    uint64_t at = 0;
    for (uint32_t i = 0; i < job.input_count; i++) {
        if (job.inputs[i].address) {
            std::memcpy(*joined + at, job.inputs[i].address, job.inputs[i].size);
            at += job.inputs[i].size;
        }
    }
    input->data = *joined;
    input->size = total;
    return 0;
}

// A RIFF header before the stream: "fmt " configures the decoder, "fact"
// sets the gapless window, "data" is where decoding starts. Chunk sizes are
// guest data: a chunk that runs past the input, or no "data" chunk at all,
// leaves the whole input consumed.
void walk_riff(AjmInstance* instance, Input* input, const AjmDecoderOps& decoder) {
    const uint8_t* base = input->at();
    const uint64_t size = input->left();
    // Starts after the 12-byte RIFF/WAVE header. Requiring 20 bytes leaves room for that and one
    // chunk header, and later `at` never passes `size`, so the subtraction does not wrap.
    for (uint64_t at = 12; size >= 20 && size - at >= 8;) {
        const uint8_t* chunk = base + at;
        const uint64_t payload = at + 8;
        const uint32_t chunk_size = read_u32(chunk + 4);
        // Tested before the length check on purpose: the "data" chunk is usually longer than the
        // input of one job, and the rest of it arrives with later jobs.
        if (std::memcmp(chunk, "data", 4) == 0) {
            input->used += payload;
            return;
        }
        if (chunk_size > size - payload) {
            break;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0 && chunk_size >= 52) {
            // The 4 config bytes lie 44 bytes into the chunk's payload, which the minimum size of
            // 52 covers.
            std::memcpy(instance->config, base + payload + 44, 4);
            ajm_reset_decoder(instance, decoder);
        } else if (std::memcmp(chunk, "fact", 4) == 0 && chunk_size >= 12) {
            const SidebandGapless window{read_u32(base + payload), read_u16(base + payload + 4), 0};
            // Replaces the window outright, both the set values and the running ones, whereas
            // set_window takes account of samples already used.
            instance->gapless_init = window;
            instance->gapless = window;
        }
        at = payload + chunk_size;
    }
    input->used = input->size;
}

// Takes a frame's bytes from the input and from the current superframe.
void consume(AjmInstance* instance, Input* input, int bytes_used) {
    // Clamped at both ends, so that a negative or too large count from the decoder can move
    // neither the input position nor superframe_remain out of range.
    const uint64_t used = std::min<uint64_t>(bytes_used > 0 ? bytes_used : 0, input->left());
    instance->superframe_remain -= static_cast<uint32_t>(
        std::min<uint64_t>(used, instance->superframe_remain));
    input->used += used;
}

// Writes `count` samples per channel of an interleaved frame, from sample
// `first` on, in the instance's format and channel order.
void write_samples(const AjmInstance& instance, const int16_t* pcm, int first, int count,
                   Output* output) {
    // `first` and `count` are per channel, so both are scaled by the channel count to index the
    // interleaved frame.
    const int channels = instance.info.channels;
    const bool planar = instance.codec_flags & CODEC_FLAG_PLANAR;
    const int16_t* from = pcm + first * channels;
    const int total = count * channels;
    // The decoder already produces interleaved 16-bit samples, so this case needs no conversion.
    // Planar output puts all samples of one channel together: with 3 samples of 2 channels, the
    // output takes frame samples 0, 2, 4, 1, 3, 5. A count of 0 runs no conversion loop, so the
    // division by `count` is never reached.
    if (instance.format == 0 && !planar) {
        output->write(reinterpret_cast<const uint8_t*>(from), uint64_t(total) * 2);
        return;
    }
    // Sample n of the output takes sample order[n] of the frame.
    auto source = [&](int n) { return planar ? n % count * channels + n / count : n; };
    alignas(8) uint8_t converted[MAX_FRAME_SAMPLES * 4];
    if (instance.format == 0) {
        auto* out = reinterpret_cast<int16_t*>(converted);
        for (int n = 0; n < total; n++) out[n] = from[source(n)];
    } else if (instance.format == 1) {
        auto* out = reinterpret_cast<int32_t*>(converted);
        // Moves the 16-bit value into the upper half of the 32-bit one. Even -32768 fits, giving
        // exactly the lowest int32_t.
        for (int n = 0; n < total; n++) out[n] = int32_t{from[source(n)]} * 65536;
    } else {
        auto* out = reinterpret_cast<float*>(converted);
        // Scales to the range from -1.0 up to just below 1.0.
        for (int n = 0; n < total; n++) out[n] = from[source(n)] / 32768.0f;
    }
    output->write(converted, uint64_t(total) * sample_bytes(instance.format));
}

// A window that ended inside a superframe: its remaining frames are decoded
// and dropped, so that the next superframe starts aligned.
void discard_superframe_rest(AjmInstance* instance, Input* input, const AjmDecoderOps& decoder,
                             JobState* state) {
    int16_t pcm[MAX_FRAME_SAMPLES];
    // Reaching framesInSuperframe here makes decode_loop's end-of-superframe step run straight
    // afterwards.
    while (instance->frames < uint32_t(instance->info.framesInSuperframe) && input->left() > 0) {
        int used = 0;
        if (decoder.decode(instance->handle, input->at(), pcm, &used) != 0) {
            return;
        }
        consume(instance, input, used);
        instance->frames++;
        state->decoded++;
    }
}

// Each round decodes one frame and updates the window, the superframe position and the output. The
// conditions to go on are tested before decoding, so a job that stops for lack of input or room
// can be continued by the next one without losing a frame.
void decode_loop(AjmInstance* instance, const AjmJob& job, const AjmDecoderOps& decoder,
                 Input* input, Output* output, JobState* state) {
    for (;;) {
        // A looping instance whose window is used up starts it again here, before the next frame
        // is measured against it.
        if (instance->gapless_loop && window_done(*instance)) {
            restart_window(instance);
        }
        // Checked in every round, so a new RIFF header met at a frame boundary also switches the
        // stream, its config and its window.
        if ((instance->codec_flags & CODEC_FLAG_RIFF) && input->left() >= 4 &&
            std::memcmp(input->at(), "RIFF", 4) == 0) {
            walk_riff(instance, input, decoder);
            instance->total_samples = 0;
        }
        if (!instance->initialized) {
            state->result |= AJM_RESULT_NOT_INITIALIZED;
            return;
        }
        const Atrac9CodecInfo& info = instance->info;
        SidebandGapless& window = instance->gapless;
        const uint64_t frame_bytes = uint64_t(info.channels) * sample_bytes(instance->format);
        if (!window_done(*instance)) {
            // The samples this frame will yield. With 256 per frame, 100 still to skip and 16-bit
            // stereo, 156 * 4 = 624 bytes must be free. A finished window yields nothing, so it
            // needs no room and the test is skipped.
            int64_t samples = std::max<int64_t>(0, info.frameSamples - window.skip_samples);
            if (window_set(*instance)) {
                samples = std::min<int64_t>(samples, window.total_samples);
            }
            if (output->left() < uint64_t(samples) * frame_bytes) {
                state->result |= AJM_RESULT_NOT_ENOUGH_ROOM;
            }
        }
        // The rest of the superframe must be present as a whole; a part of it is left unread for a
        // later job.
        if (input->left() < instance->superframe_remain) {
            state->result |= AJM_RESULT_PARTIAL_INPUT;
        }
        // Tested after both checks, so that a job can report missing room and missing input
        // together. A window value refused in apply_control also ends the job here, before any
        // frame is decoded.
        if (state->result != 0) {
            return;
        }
        // The decoder's frame must fit the fixed buffer; a layout that makes
        // no progress is refused the same way.
        const int64_t all_samples = int64_t(info.frameSamples) * info.channels;
        // Guards the fixed pcm array below, and also the divisions and the loop, which need
        // nonzero sizes to work.
        if (all_samples <= 0 || all_samples > MAX_FRAME_SAMPLES || info.superframeSize <= 0 ||
            info.framesInSuperframe <= 0) {
            state->frames++;
            state->result = AJM_RESULT_CODEC_ERROR;
            return;
        }
        int16_t pcm[MAX_FRAME_SAMPLES];
        int used = 0;
        if (const int error = decoder.decode(instance->handle, input->at(), pcm, &used)) {
            // The failed frame is included in the frame-count record but not in `decoded`.
            state->frames++;
            state->result = AJM_RESULT_CODEC_ERROR;
            state->internal_result = error;
            return;
        }
        consume(instance, input, used);
        state->decoded++;
        // The skip may span frames: with 300 to skip and 256 per frame, the first frame is dropped
        // whole and the second drops 44 and yields 212.
        const int skip = std::min<int>(window.skip_samples, info.frameSamples);
        window.skip_samples = static_cast<uint16_t>(window.skip_samples - skip);
        int64_t samples = info.frameSamples - skip;
        if (window_set(*instance)) {
            samples = std::min<int64_t>(samples, window.total_samples);
        }
        samples = std::min<int64_t>(samples, int64_t(output->left() / frame_bytes));
        const int written = static_cast<int>(samples);
        write_samples(*instance, pcm, skip, written, output);
        // Counts the samples decoded but not delivered, whether dropped at the start or cut off at
        // the end of the window.
        window.skipped_samples = static_cast<uint16_t>(window.skipped_samples + info.frameSamples -
                                                       written);

        instance->frames++;
        if (window_set(*instance)) {
            // Notes whether this very frame closes the window, so that the rest of the superframe
            // is discarded once and not again for frames decoded after the end.
            const bool was_open = window.total_samples > 0;
            window.total_samples -= static_cast<uint32_t>(written);
            if (was_open && window.total_samples == 0) {
                discard_superframe_rest(instance, input, decoder, state);
            }
        }
        if (instance->frames >= uint32_t(info.framesInSuperframe)) {
            // Bytes of the superframe that its frames did not use are skipped, so the next one
            // starts at its true beginning. If the frames used 990 of 1000 bytes, 10 are passed
            // over here.
            input->used += std::min<uint64_t>(instance->superframe_remain, input->left());
            instance->superframe_remain = static_cast<uint32_t>(info.superframeSize);
            instance->frames = 0;
        }
        instance->total_samples += static_cast<uint64_t>(written);
        state->frames++;
        state->result = 0;
        if (!(job.flags & FLAG_MULTIPLE_FRAMES)) {
            return;
        }
    }
}

// Places the records after the result record while they fit; the first that
// does not fit ends the list, so that each record stays where the flags say.
class RecordWriter {
public:
    RecordWriter(uint8_t* sideband, uint64_t size) : sideband_(sideband), size_(size) {}

    // `size_` is at least the result record, as write_records ensures, so the subtraction cannot
    // wrap. In a 32-byte sideband the result and stream records take 24; a format record does not
    // fit the last 8, and a frame-count record after it is left out too, although it would fit.
    void put(const void* record, uint64_t length) {
        if (full_ || size_ - at_ < length) {
            full_ = true;
            return;
        }
        std::memcpy(sideband_ + at_, record, length);
        at_ += length;
    }

private:
    uint8_t* sideband_;
    uint64_t size_;
    // Records begin right behind the result, which write_records stores itself.
    uint64_t at_ = sizeof(SidebandResult);
    bool full_ = false;
};

// The order of the blocks below fixes where the guest finds each record, so it must not change:
// stream, format, gapless, frame count, info. The guest works out the offsets from the flags it
// set.
void write_records(const AjmInstance& instance, const AjmJob& job, const JobState& state,
                   const Input& input, const Output& output) {
    auto* sideband = static_cast<uint8_t*>(job.sideband.address);
    if (!sideband || job.sideband.size < sizeof(SidebandResult)) {
        return;
    }
    const SidebandResult result{state.result, state.internal_result};
    std::memcpy(sideband, &result, sizeof result);
    RecordWriter records(sideband, job.sideband.size);
    const Atrac9CodecInfo& info = instance.info;
    if (job.flags & FLAG_STREAM) {
        const SidebandStream stream{static_cast<int32_t>(input.used),
                                    static_cast<int32_t>(output.written), instance.total_samples};
        records.put(&stream, sizeof stream);
    }
    if (job.flags & FLAG_FORMAT) {
        // The bitrate is the superframe's bits over its duration. At 48000 Hz, 4 frames of 256
        // samples in 384 bytes give 48000 * 384 * 8 / 1024 = 144000. Without a working decoder
        // `info` is all zero, and the test on the divisor yields 0.
        const uint64_t divisor = uint64_t(uint32_t(info.framesInSuperframe)) *
                                 uint32_t(info.frameSamples);
        const uint64_t bits =
            uint64_t(uint32_t(info.samplingRate)) * uint32_t(info.superframeSize) * 8;
        const uint32_t channels = static_cast<uint32_t>(info.channels);
        const SidebandFormat format{
            channels, channels < std::size(CHANNEL_MASKS) ? CHANNEL_MASKS[channels] : 0,
            static_cast<uint32_t>(info.samplingRate), static_cast<uint32_t>(instance.format),
            static_cast<uint32_t>(divisor ? bits / divisor : 0), 0};
        records.put(&format, sizeof format);
    }
    if (job.flags & FLAG_GAPLESS) {
        records.put(&instance.gapless, sizeof instance.gapless);
    }
    if (job.flags & FLAG_MULTIPLE_FRAMES) {
        const SidebandFrames frames{state.frames, 0};
        records.put(&frames, sizeof frames);
    }
    if (job.flags & FLAG_INFO) {
        const At9Info at9{static_cast<uint32_t>(info.superframeSize),
                          static_cast<uint32_t>(info.framesInSuperframe),
                          instance.superframe_remain, static_cast<uint32_t>(info.frameSamples)};
        records.put(&at9, sizeof at9);
    }
}

}  // namespace

// Takes one line from a shared budget and returns whether there was one. The first call reads the
// environment variable: a value starting with 1 grants 400 lines, anything else none. It is atomic
// because sceAjmInstanceCreate calls it without holding the module lock.
bool ajm_trace_take() {
    static std::atomic<int> trace_left{-1};
    int left = trace_left.load();
    if (left < 0) {
        const char* value = std::getenv("ZOV_AUDIO_TRACE");
        int expected = -1;
        // Only one thread can replace the -1; the others then load the value it stored, so the
        // budget is set once.
        trace_left.compare_exchange_strong(expected, value && value[0] == '1' ? 400 : 0);
        left = trace_left.load();
    }
    // A failed exchange reloads `left`, so the loop ends either with a line taken or with the
    // budget at 0.
    while (left > 0 && !trace_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// Builds a fresh decoder from instance->config, which must be filled in first. The gapless window
// and total_samples are left alone, so callers restart those themselves when they need to.
void ajm_reset_decoder(AjmInstance* instance, const AjmDecoderOps& decoder) {
    if (instance->handle) {
        decoder.release_handle(instance->handle);
    }
    instance->handle = decoder.get_handle();
    // Each step runs only if the one before succeeded. After a failure the new handle, if any,
    // stays with the instance and is released by the next reset or by release_instance.
    instance->initialized = instance->handle && decoder.init(instance->handle, instance->config) == 0 &&
                            decoder.codec_info(instance->handle, &instance->info) == 0;
    if (!instance->initialized) {
        instance->info = {};
    }
    instance->frames = 0;
    // A new decoder stands at the start of a superframe, so all of its bytes are still to come;
    // after a failure this is 0.
    instance->superframe_remain = static_cast<uint32_t>(instance->info.superframeSize);
    if (ajm_trace_take()) {
        const Atrac9CodecInfo& info = instance->info;
        std::printf("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d "
                    "frames/superframe, superframe %d bytes, format %d, flags %#x\n",
                    instance->initialized ? "ok" : "FAILED", info.channels, info.samplingRate,
                    info.frameSamples, info.framesInSuperframe, info.superframeSize,
                    instance->format, instance->codec_flags);
    }
}

// Returns the number of frames that went through the decoder, including dropped ones. Its caller
// has checked the job's guest buffers, and a null `instance` is allowed.
size_t ajm_run_job(AjmInstance* instance, const AjmJob& job, const AjmDecoderOps& decoder) {
    auto* sideband = static_cast<uint8_t*>(job.sideband.address);
    const uint64_t sideband_size = sideband ? job.sideband.size : 0;
    if (sideband_size >= sizeof(SidebandResult)) {
        std::memset(sideband, 0, sizeof(SidebandResult));
    }
    if (job.instance == AJM_NO_INSTANCE) {
        // With no instance there is nothing to report, so the whole sideband reads as zero:
        // success and empty records.
        if (sideband_size > 0) {
            std::memset(sideband, 0, sideband_size);
        }
        return 0;
    }
    if (!instance) {
        if (sideband_size >= sizeof(SidebandResult)) {
            const uint32_t result = AJM_RESULT_NO_INSTANCE;
            std::memcpy(sideband, &result, 4);
        }
        return 0;
    }
    // The reset comes before the control data, so that a new window is measured against an unused
    // one and cannot be refused for samples already played.
    if (job.flags & FLAG_RESET) {
        restart_window(instance);
        // An instance that was never set up has no valid config to rebuild from; it waits for the
        // initialize flag or a RIFF header.
        if (instance->initialized) {
            ajm_reset_decoder(instance, decoder);
        }
    }
    JobState state;
    state.result = apply_control(instance, job, decoder);

    Input input;
    uint8_t* joined = nullptr;
    Output output{job.outputs, job.output_count};
    for (uint32_t i = 0; i < job.output_count; i++) {
        output.room += job.outputs[i].address ? job.outputs[i].size : 0;
    }
    // A job without input buffers, such as a control job, decodes nothing and reports only what
    // apply_control found.
    if (job.input_count > 0) {
        const uint32_t failed = gather_input(job, &input, &joined);
        state.result |= failed;
        if (!failed) {
            decode_loop(instance, job, decoder, &input, &output, &state);
        }
    }
    // input.data may point into this block, so nothing after this line may read it; write_records
    // uses only the counters. Freeing null is harmless when nothing was joined.
    std::free(joined);
    if (state.result != 0 && ajm_trace_take()) {
        std::printf("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; "
                    "input %llu/%llu used, output %llu/%llu written, frames %u\n",
                    job.instance, static_cast<unsigned long long>(job.flags), state.result,
                    state.internal_result, static_cast<unsigned long long>(input.used),
                    static_cast<unsigned long long>(input.size),
                    static_cast<unsigned long long>(output.written),
                    static_cast<unsigned long long>(output.room), state.frames);
    }
    // Reached after failures too, so the guest sees how much input and output was used before the
    // job stopped.
    write_records(*instance, job, state, input, output);
    return state.decoded;
}
