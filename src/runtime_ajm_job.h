// The audio job manager's inner parts: the walk over a batch buffer, one
// decoder instance and the running of one job against it. None of this
// touches the module's tables or lock, so the parser and the job code can be
// built and tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime_ajm.h"
#include "runtime_atrac9.h"

// The decoder operations the jobs use. Instances run on ajm_atrac9_decoder;
// tests put a fake decoder behind the same operations.
struct AjmDecoderOps {
    void* (*get_handle)();
    void (*release_handle)(void* handle);
    int (*init)(void* handle, const uint8_t config[4]);
    int (*codec_info)(void* handle, Atrac9CodecInfo* info);
    int (*decode)(void* handle, const uint8_t* input, int16_t* pcm, int* bytes_used);
};
extern const AjmDecoderOps ajm_atrac9_decoder;

// A gapless window; also the sideband record of the same name.
struct SidebandGapless {
    uint32_t total_samples;
    uint16_t skip_samples;
    uint16_t skipped_samples;
};
static_assert(sizeof(SidebandGapless) == 8);

// One decoder instance of a context.
struct AjmInstance {
    int32_t used;
    int32_t codec;
    int32_t format;  // 0 s16, 1 s32, 2 float
    int32_t channels_hint;
    int32_t gapless_loop;
    uint32_t codec_flags;  // bit 0: RIFF input allowed; bit 8: planar output
    void* handle;
    uint8_t config[4];
    int32_t initialized;
    Atrac9CodecInfo info;
    uint32_t superframe_remain;
    uint32_t frames;
    SidebandGapless gapless_init;
    SidebandGapless gapless;
    uint64_t total_samples;
};

// Chunk idents of a batch buffer: top-level jobs and inline data, and the
// sub-chunks of a job body.
enum : uint32_t {
    IDENT_JOB = 0,
    IDENT_INPUT_RUN = 1,
    IDENT_INPUT_CONTROL = 2,
    IDENT_CONTROL_FLAGS = 3,
    IDENT_RUN_FLAGS = 4,
    IDENT_RETURN_ADDRESS = 6,
    IDENT_INLINE = 7,
    IDENT_OUTPUT_RUN = 17,
    IDENT_OUTPUT_CONTROL = 18,
};

constexpr uint32_t AJM_MAX_BUFFERS = 16;

// One job as the batch walk found it.
struct AjmJob {
    uint32_t instance;  // the instance id
    uint64_t flags;
    uint32_t input_count;
    AjmBuffer inputs[AJM_MAX_BUFFERS];
    uint32_t output_count;
    AjmBuffer outputs[AJM_MAX_BUFFERS];
    AjmBuffer control;   // input control data; size 0 when the job has none
    AjmBuffer sideband;  // output control buffer; size 0 when the job has none
};

// Result flags of a job's result record.
enum : uint32_t {
    AJM_RESULT_NOT_INITIALIZED = 0x1,
    AJM_RESULT_INVALID_PARAMETER = 0x4,
    AJM_RESULT_PARTIAL_INPUT = 0x8,
    AJM_RESULT_NOT_ENOUGH_ROOM = 0x10,
    AJM_RESULT_CODEC_ERROR = 0xC0000000,
    AJM_RESULT_NO_INSTANCE = 0x80000004,
};

// Walks a batch buffer of `size` bytes and calls `run` for each job, in
// order, as soon as it is read. Returns true for a well-formed buffer; else
// false with `bad_offset` = the offset of the offending top-level chunk (the
// jobs before it have run). Nothing outside [buffer, buffer + size) is read.
bool ajm_batch_walk(const uint8_t* buffer, uint64_t size,
                    void (*run)(const AjmJob& job, void* user), void* user,
                    uint64_t* bad_offset);

// Runs one job on `instance` (null when the job's instance does not exist)
// and writes its sideband records. Returns the frames it decoded, discarded
// ones included.
size_t ajm_run_job(AjmInstance* instance, const AjmJob& job, const AjmDecoderOps& decoder);

// Releases the instance's decoder and configures a new one from `config`.
void ajm_reset_decoder(AjmInstance* instance, const AjmDecoderOps& decoder);

// True when a trace line may be printed (ZOV_AUDIO_TRACE begins with '1'; at
// most 400 lines); each true answer uses one line.
bool ajm_trace_take();

// Puts another decoder behind every instance configured from now on; returns
// the one it replaces. For tests.
const AjmDecoderOps* runtime_ajm_use_decoder(const AjmDecoderOps* decoder);
