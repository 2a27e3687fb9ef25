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

// Where a batch buffer went wrong (guest record).
struct BatchError {
    int32_t error_code;
    const void* job_address;
    uint32_t command_offset;
    const void* job_return_address;
};
static_assert(sizeof(BatchError) == 32);

// The instance id that names no instance.
constexpr uint32_t AJM_NO_INSTANCE = 0x80000;

// The host function serving an import name, or null.
void* runtime_ajm_resolve(const char* import_name);
// Prints the module's counters.
void runtime_ajm_report();

// Guest entries. Contexts are numbered 1..8; all jobs of a batch run inside
// sceAjmBatchStartBuffer, so waiting only collects the batch.
int32_t sceAjmInitialize(int64_t reserved, uint32_t* context);
int32_t sceAjmFinalize(uint32_t context);
int32_t sceAjmModuleRegister(uint32_t context, uint32_t codec, int64_t reserved);
int32_t sceAjmModuleUnregister(uint32_t context, uint32_t codec);
int32_t sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags,
                             uint32_t* instance);
int32_t sceAjmInstanceDestroy(uint32_t context, uint32_t instance);
uint32_t sceAjmInstanceCodecType(uint32_t instance);
int32_t sceAjmBatchStartBuffer(uint32_t context, const uint8_t* buffer, uint64_t size,
                               int32_t priority, BatchError* error, uint32_t* batch);
int32_t sceAjmBatchWait(uint32_t context, uint32_t batch, uint32_t timeout, BatchError* error);
int32_t sceAjmBatchCancel(uint32_t context, uint32_t batch);
int32_t sceAjmBatchErrorDump();
int32_t sceAjmMemoryRegister(uint32_t context, void* address, uint64_t pages);

// Job builders: each writes one chunk at `buffer` and returns the address
// just after it. A null return address writes no return-address sub-chunk.
// What cannot be written (no buffer, a missing buffer list, more than 16
// buffers, inline data beyond a 32-bit size) writes nothing and gives null.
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
