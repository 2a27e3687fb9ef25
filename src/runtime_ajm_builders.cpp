// The job builders: chunk headers are {word = ident | payload << 6, size},
// sub-chunks {word, size, address}, all little-endian.
#include <cstring>

#include "runtime_ajm_job.h"
#include "runtime_guest_pointer.h"

namespace {

// The flags a control job keeps, for an instance and for no instance.
constexpr uint64_t CONTROL_FLAGS = 0x60000000E7FF;
// Has no bit at 45 or above, so for a job without an instance high_flags adds nothing to the word.
constexpr uint64_t CONTROL_FLAGS_NO_INSTANCE = 0xC0018007;
// Keeps flag bits 0-12. The reset, initialize and skip-control bits (13-15) are dropped, so only a
// control job can carry them; in turn CONTROL_FLAGS leaves out bits 11 and 12, which belong to run
// jobs.
constexpr uint64_t RUN_FLAGS_SIZE = 0x1FFF;
constexpr uint32_t PAYLOAD_BITS = 0xFFFFF;

// Returns the address just after what it wrote, as put_buffer does, so that the builders can chain
// calls. Nothing is checked here: the caller has already checked the whole chunk's range.
uint8_t* put_header(uint8_t* at, uint32_t word, uint32_t size) {
    std::memcpy(at, &word, 4);
    std::memcpy(at + 4, &size, 4);
    return at + 8;
}

uint8_t* put_buffer(uint8_t* at, uint32_t ident, uint64_t size, const void* address) {
    at = put_header(at, ident, static_cast<uint32_t>(size));
    const auto value = reinterpret_cast<uint64_t>(address);
    std::memcpy(at, &value, 8);
    return at + 8;
}

// The job header and, when given, the return address; the header's size is
// filled in by end_job.
uint8_t* begin_job(uint8_t* job, uint32_t instance, void* return_address) {
    // The size stays 0 until end_job. A chunk left that way would be refused by ajm_batch_walk,
    // which takes an empty job as malformed.
    uint8_t* at = put_header(job, IDENT_JOB | (instance & PAYLOAD_BITS) << 6, 0);
    return return_address ? put_buffer(at, IDENT_RETURN_ADDRESS, 0, return_address) : at;
}

uint8_t* end_job(uint8_t* job, uint8_t* end) {
    // The size field counts the body only, without the 8-byte job header.
    const auto size = static_cast<uint32_t>(end - job - 8);
    std::memcpy(job + 4, &size, 4);
    return end;
}

// Flag bits 45 and up move to word bits 19 and up.
uint32_t high_flags(uint64_t flags, uint64_t bits) {
    // read_job undoes this: word bit 19 is payload bit 13, which it shifts up by 32 to flag bit 45
    // again.
    return static_cast<uint32_t>((flags >> 45 & bits) << 19);
}

// The bytes of a job header and its return address, when given.
uint64_t job_head_bytes(const void* return_address) {
    // 8 bytes of job header, plus 16 for the return-address sub-chunk. It must agree with what
    // begin_job writes, since the range checks are built on it.
    return return_address ? 24 : 8;
}

uint8_t* put_run_flags(uint8_t* at, uint64_t flags) {
    return put_header(at, IDENT_RUN_FLAGS | high_flags(flags, 7),
                      static_cast<uint32_t>(flags & RUN_FLAGS_SIZE));
}

}  // namespace

uint8_t* ajm_job_control(uint8_t* buffer, uint32_t instance, uint64_t flags, void* in,
                         uint64_t in_size, void* out, uint64_t out_size, void* return_address) {
    // The 40 bytes are the input-control buffer (16), the flags (8) and the output-control buffer
    // (16). With a return address the chunk is 64 bytes long.
    if (!buffer || !runtime_guest_check("sceAjmBatchJobControlBufferRa", buffer,
                                        job_head_bytes(return_address) + 40, GuestAccess::Write)) {
        return nullptr;
    }
    uint8_t* at = begin_job(buffer, instance, return_address);
    at = put_buffer(at, IDENT_INPUT_CONTROL, in_size, in);
    // Flags that do not apply are dropped silently rather than refused; which ones depends on
    // whether the job names an instance.
    const uint64_t kept =
        flags & (instance == AJM_NO_INSTANCE ? CONTROL_FLAGS_NO_INSTANCE : CONTROL_FLAGS);
    at = put_header(at, IDENT_CONTROL_FLAGS | high_flags(kept, 3), static_cast<uint32_t>(kept));
    at = put_buffer(at, IDENT_OUTPUT_CONTROL, out_size, out);
    return end_job(buffer, at);
}

uint8_t* ajm_job_run(uint8_t* buffer, uint32_t instance, uint64_t flags, void* in,
                     uint64_t in_size, void* out, uint64_t out_size, void* sideband,
                     uint64_t sideband_size, void* return_address) {
    // The two one-entry lists need to live only for this call, because ajm_job_run_split copies
    // their addresses and sizes into the chunk.
    const AjmBuffer input{in, in_size};
    const AjmBuffer output{out, out_size};
    return ajm_job_run_split(buffer, instance, flags, &input, 1, &output, 1, sideband,
                             sideband_size, return_address);
}

uint8_t* ajm_job_run_split(uint8_t* buffer, uint32_t instance, uint64_t flags,
                           const AjmBuffer* in, uint64_t in_count, const AjmBuffer* out,
                           uint64_t out_count, void* sideband, uint64_t sideband_size,
                           void* return_address) {
    // More buffers than a job may hold would only run over the game's batch
    // buffer; such a job is refused when the batch runs anyway.
    if (!buffer || in_count > AJM_MAX_BUFFERS || out_count > AJM_MAX_BUFFERS ||
        (in_count && !in) || (out_count && !out)) {
        return nullptr;
    }
    // Must match the writes below exactly. One input and one output without a return address take
    // 8 + 16 + 8 + 16 + 16 = 64 bytes. The counts were limited above, so the sum stays small and
    // cannot overflow.
    const uint64_t bytes = job_head_bytes(return_address) + 16 * in_count + 8 + 16 * out_count + 16;
    // The lists and the whole target range are checked before the first write, so a refused job
    // leaves the batch buffer as it was.
    if (!runtime_guest_check("sceAjmBatchJobRunSplitBufferRa", in, in_count * sizeof *in,
                             GuestAccess::Read) ||
        !runtime_guest_check("sceAjmBatchJobRunSplitBufferRa", out, out_count * sizeof *out,
                             GuestAccess::Read) ||
        !runtime_guest_check("sceAjmBatchJobRunSplitBufferRa", buffer, bytes, GuestAccess::Write)) {
        return nullptr;
    }
    uint8_t* at = begin_job(buffer, instance, return_address);
    for (uint64_t i = 0; i < in_count; i++) {
        at = put_buffer(at, IDENT_INPUT_RUN, in[i].size, in[i].address);
    }
    at = put_run_flags(at, flags);
    for (uint64_t i = 0; i < out_count; i++) {
        at = put_buffer(at, IDENT_OUTPUT_RUN, out[i].size, out[i].address);
    }
    at = put_buffer(at, IDENT_OUTPUT_CONTROL, sideband_size, sideband);
    return end_job(buffer, at);
}

uint8_t* ajm_job_inline(uint8_t* buffer, const void* data, uint64_t size, void** where) {
    // Rounding up keeps the next chunk on an 8-byte step: 13 bytes of data take 16, and the
    // returned address is 24 past the start.
    const uint64_t rounded = (size + 7) & ~uint64_t{7};
    if (!buffer || (size && !data) || rounded > UINT32_MAX ||
        !runtime_guest_check("sceAjmBatchJobInlineBuffer", data, size, GuestAccess::Read) ||
        !runtime_guest_check("sceAjmBatchJobInlineBuffer", buffer, 8 + rounded,
                             GuestAccess::Write) ||
        (where && !runtime_guest_check_out("sceAjmBatchJobInlineBuffer", where))) {
        return nullptr;
    }
    // The header records the rounded size, because ajm_batch_walk adds it to find the next chunk.
    uint8_t* at = put_header(buffer, IDENT_INLINE, static_cast<uint32_t>(rounded));
    std::memcpy(at, data, size);
    if (where) {
        *where = at;
    }
    return at + rounded;
}
