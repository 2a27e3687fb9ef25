// The jobs' decoder operations served by the ATRAC9 layer.
#include "runtime_ajm_job.h"

namespace {

// Adapts the ATRAC9 library's functions to the AjmDecoderOps table, so that job code can keep a
// decoder as an opaque pointer. Results are passed through unchanged, and zero means success to
// the callers.
Atrac9Handle* as_atrac9(void* handle) {
    return static_cast<Atrac9Handle*>(handle);
}

void* get_handle() {
    return Atrac9GetHandle();
}

void release_handle(void* handle) {
    Atrac9ReleaseHandle(as_atrac9(handle));
}

int init(void* handle, const uint8_t config[4]) {
    return Atrac9InitDecoder(as_atrac9(handle), config);
}

int codec_info(void* handle, Atrac9CodecInfo* info) {
    return Atrac9GetCodecInfo(as_atrac9(handle), info);
}

int decode(void* handle, const uint8_t* input, int16_t* pcm, int* bytes_used) {
    return Atrac9Decode(as_atrac9(handle), input, pcm, bytes_used);
}

}  // namespace

// The entries are positional and must follow the field order of AjmDecoderOps.
const AjmDecoderOps ajm_atrac9_decoder = {get_handle, release_handle, init, codec_info, decode};
