// The audio job manager: the game writes batches of decoder jobs into a
// buffer of its own, mostly with the job builders below.
#pragma once

#include <cstdint>

// One of several input or output buffers of a split run job (guest record).
struct AjmBuffer {
    void* address;
    uint64_t size;
};
static_assert(sizeof(AjmBuffer) == 16);

// The instance id that names no instance.
constexpr uint32_t AJM_NO_INSTANCE = 0x80000;

// Job builders: each writes one chunk at `buffer` and returns the address
// just after it. A null return address writes no return-address sub-chunk.
uint8_t* ajm_job_control(uint8_t* buffer, uint32_t instance, uint64_t flags, void* in,
                         uint64_t in_size, void* out, uint64_t out_size, void* return_address);
uint8_t* ajm_job_run(uint8_t* buffer, uint32_t instance, uint64_t flags, void* in,
                     uint64_t in_size, void* out, uint64_t out_size, void* sideband,
                     uint64_t sideband_size, void* return_address);
uint8_t* ajm_job_run_split(uint8_t* buffer, uint32_t instance, uint64_t flags,
                           const AjmBuffer* in, uint64_t in_count, const AjmBuffer* out,
                           uint64_t out_count, void* sideband, uint64_t sideband_size,
                           void* return_address);
// An inline chunk: the data, padded to a multiple of 8 (the padding bytes are
// left as they were); `where`, when given, receives the data's address.
uint8_t* ajm_job_inline(uint8_t* buffer, const void* data, uint64_t size, void** where);
