// The batch walk. Every size in the buffer is guest data: ends are computed
// in 64 bits and each chunk must lie within what contains it.
#include <cstring>

#include "runtime_ajm_job.h"

namespace {

// Parses the guest's batch buffer into AjmJob values and calls `run` for each, in buffer order.
// ajm_batch_walk steps over the top-level chunks and read_job turns the body of a job chunk into
// input, output, control and sideband buffers plus flags. A job is handed on only after its whole
// body has parsed, while jobs before a malformed one have already run.
constexpr uint64_t HEADER_BYTES = 8;
constexpr uint64_t BUFFER_CHUNK_BYTES = 16;

struct Header {
    uint32_t ident;
    uint32_t payload;
    uint32_t size;
};

// Splits the first word into a 6-bit ident and a 20-bit payload. The fields are copied out with
// memcpy because the guest address need not be aligned.
Header read_header(const uint8_t* at) {
    uint32_t word, size;
    std::memcpy(&word, at, 4);
    std::memcpy(&size, at + 4, 4);
    return {word & 0x3F, word >> 6 & 0xFFFFF, size};
}

AjmBuffer read_buffer(const uint8_t* at, const Header& header) {
    uint64_t address;
    std::memcpy(&address, at + HEADER_BYTES, 8);
    return {reinterpret_cast<void*>(address), header.size};
}

// Reads the sub-chunks of one job body; false when one is malformed.
bool read_job(const uint8_t* body, uint64_t size, AjmJob* job) {
    bool has_flags = false;
    for (uint64_t at = 0; at < size;) {
        if (size - at < HEADER_BYTES) {
            return false;
        }
        const Header header = read_header(body + at);
        const bool is_flags =
            header.ident == IDENT_CONTROL_FLAGS || header.ident == IDENT_RUN_FLAGS;
        // A flags sub-chunk is only a header, its size field holding flag bits; the others carry
        // an 8-byte address after the header.
        const uint64_t length = is_flags ? HEADER_BYTES : BUFFER_CHUNK_BYTES;
        if (size - at < length) {
            return false;
        }
        switch (header.ident) {
        case IDENT_CONTROL_FLAGS:
        case IDENT_RUN_FLAGS:
            // The size field holds flag bits 0-31 and the payload holds bits 32 and up, so payload
            // bit 13 becomes flag bit 45.
            job->flags = header.size | uint64_t{header.payload} << 32;
            has_flags = true;
            break;
        case IDENT_INPUT_RUN:
            if (job->input_count == AJM_MAX_BUFFERS) {
                return false;
            }
            job->inputs[job->input_count++] = read_buffer(body + at, header);
            break;
        case IDENT_OUTPUT_RUN:
            if (job->output_count == AJM_MAX_BUFFERS) {
                return false;
            }
            job->outputs[job->output_count++] = read_buffer(body + at, header);
            break;
        case IDENT_INPUT_CONTROL:
            job->control = read_buffer(body + at, header);
            break;
        case IDENT_OUTPUT_CONTROL:
            job->sideband = read_buffer(body + at, header);
            break;
        // Accepted and skipped: nothing in the job needs it.
        case IDENT_RETURN_ADDRESS:
            break;
        default:
            return false;
        }
        at += length;
    }
    return has_flags;
}

}  // namespace

// Since *bad_offset is set at the start of each chunk, on failure it names the chunk that was
// refused, even when the fault lies deeper in its body.
bool ajm_batch_walk(const uint8_t* buffer, uint64_t size,
                    void (*run)(const AjmJob& job, void* user), void* user,
                    uint64_t* bad_offset) {
    for (uint64_t at = 0; at < size;) {
        *bad_offset = at;
        if (size - at < HEADER_BYTES) {
            return false;
        }
        const Header header = read_header(buffer + at);
        const uint64_t body = at + HEADER_BYTES;
        if (header.ident == IDENT_INLINE) {
            at = body + header.size;
            continue;
        }
        // `body` cannot exceed `size` here because the header was found to fit, so the subtraction
        // does not wrap.
        if (header.ident != IDENT_JOB || header.size == 0 || header.size > size - body) {
            return false;
        }
        AjmJob job{};
        job.instance = header.payload;
        if (!read_job(buffer + body, header.size, &job)) {
            return false;
        }
        run(job, user);
        at = body + header.size;
    }
    return true;
}
