// The audio job manager's contexts, instances and batch slots, and its guest
// entries. One recursive module lock guards all of it; a batch runs entirely
// under it, on the calling thread.
#include "runtime_ajm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "runtime.h"
#include "runtime_ajm_job.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"

namespace {

// Serves the sceAjm imports a game calls. The usual path is to initialize a context, register
// ATRAC9 on it, create instances, and submit a buffer of jobs. ajm_batch_walk parses that buffer
// and hands each well-formed job it reaches to run_job, which checks the job's guest buffers,
// finds its instance and passes both to ajm_run_job with the current decoder table. Entries that
// write through a guest pointer check it before taking the lock; numbers are looked up afterwards,
// under it.
constexpr int32_t ERROR_INVALID_CONTEXT = static_cast<int32_t>(0x80930002);
constexpr int32_t ERROR_INVALID_INSTANCE = static_cast<int32_t>(0x80930003);
constexpr int32_t ERROR_INVALID_BATCH = static_cast<int32_t>(0x80930004);
constexpr int32_t ERROR_INVALID_PARAMETER = static_cast<int32_t>(0x80930005);
constexpr int32_t ERROR_OUT_OF_RESOURCES = static_cast<int32_t>(0x80930007);
constexpr int32_t ERROR_CODEC_ALREADY_REGISTERED = static_cast<int32_t>(0x80930009);
constexpr int32_t ERROR_CODEC_NOT_REGISTERED = static_cast<int32_t>(0x8093000A);
constexpr int32_t ERROR_WRONG_REVISION_FLAG = static_cast<int32_t>(0x8093000B);
constexpr int32_t ERROR_MALFORMED_BATCH = static_cast<int32_t>(0x80930011);

constexpr uint32_t MAX_CONTEXTS = 8;
constexpr uint32_t MAX_INSTANCES = 16384;
constexpr uint32_t MAX_BATCHES = 256;
constexpr uint32_t MAX_CODECS = 24;
constexpr uint32_t CODEC_ATRAC9 = 1;
// An instance id is the slot index in bits 0-13 with the codec above it: slot 5 of codec 1 is 5 |
// 1 << 14 = 0x4005. Codecs stay below 24, so they fit bits 14-18 and no id can equal
// AJM_NO_INSTANCE, which is bit 19. The shift and MAX_INSTANCES must change together.
constexpr uint32_t INSTANCE_INDEX_BITS = 14;
constexpr uint32_t INSTANCE_INDEX_MASK = MAX_INSTANCES - 1;

struct Context {
    int32_t used;
    // One flag per codec number, consulted when an instance is created and not when its jobs run.
    int32_t registered[MAX_CODECS];
    AjmInstance instances[MAX_INSTANCES];  // index 0 is never handed out
};

// A slot is taken once a batch has run and stays taken until sceAjmBatchWait collects it.
struct Batch {
    int32_t used;
    int32_t context;
};

// Context number n lives in entry n - 1; a null entry is a free number.
Context* contexts[MAX_CONTEXTS];
Batch batches[MAX_BATCHES];
size_t batches_run;
size_t jobs_run;
size_t frames_decoded;
// Creates, runs and releases the handles of all instances, so a handle must be released through
// the same table that made it.
const AjmDecoderOps* decoder = &ajm_atrac9_decoder;

// The module lock: a thread that holds it may take it again.
HostRwlock module_lock;
// Holds the address of the owning thread's thread_tag, or null. Each thread has its own tag
// address and only a thread itself stores it, so a relaxed load is enough to answer "is it me?".
std::atomic<const void*> lock_owner;
// Nesting count of the owner, touched only while module_lock is held, which is why it need not be
// atomic.
uint32_t lock_depth;
thread_local const char thread_tag = 0;

class ModuleLocked {
public:
    ModuleLocked() {
        if (lock_owner.load(std::memory_order_relaxed) != &thread_tag) {
            host_rwlock_lock(&module_lock);
            lock_owner.store(&thread_tag, std::memory_order_relaxed);
        }
        lock_depth++;
    }
    ~ModuleLocked() {
        if (--lock_depth == 0) {
            // The owner is cleared before the unlock. Done afterwards, it could wipe out the tag
            // of a thread that had just taken the lock.
            lock_owner.store(nullptr, std::memory_order_relaxed);
            host_rwlock_unlock(&module_lock);
        }
    }
    ModuleLocked(const ModuleLocked&) = delete;
    ModuleLocked& operator=(const ModuleLocked&) = delete;
};

// The batch a guest number names when the context started it, or null.
// Under the lock.
Batch* find_batch(uint32_t number, uint32_t batch) {
    if (batch < 1 || batch > MAX_BATCHES) {
        return nullptr;
    }
    Batch* found = &batches[batch - 1];
    // Comparing the context keeps one context from collecting or cancelling a batch of another.
    return found->used && found->context == static_cast<int32_t>(number) ? found : nullptr;
}

// The context a guest number names, or null. Under the lock.
Context* find_context(uint32_t number) {
    return number >= 1 && number <= MAX_CONTEXTS ? contexts[number - 1] : nullptr;
}

// The instance a job names, or null for none or an unused slot.
AjmInstance* find_instance(Context* context, uint32_t id) {
    // Only the low 14 bits choose the slot; the codec bits of the id are not compared with the
    // instance.
    const uint32_t index = id & INSTANCE_INDEX_MASK;
    AjmInstance* instance = &context->instances[index];
    return index != 0 && instance->used ? instance : nullptr;
}

// Frees the decoder handle, if one was ever made, and zeroes the slot, which makes it free for
// sceAjmInstanceCreate. Calling it on an unused slot does nothing harmful, and sceAjmFinalize
// relies on that.
void release_instance(AjmInstance* instance) {
    if (instance->handle) {
        decoder->release_handle(instance->handle);
    }
    *instance = {};
}

struct BatchRun {
    Context* context;
};

// A buffer a job names: null reads as empty, any other must be the game's.
bool buffer_ok(const AjmBuffer& buffer, GuestAccess access) {
    // Null is accepted whatever its size, because ajm_run_job counts such a buffer as having no
    // bytes.
    return buffer.address == nullptr ||
           runtime_guest_check("sceAjmBatchStartBuffer", buffer.address, buffer.size, access);
}

// All buffers are checked before any is used, so a job with one bad buffer leaves its instance and
// its outputs untouched.
bool job_buffers_ok(const AjmJob& job) {
    for (uint32_t i = 0; i < job.input_count; i++) {
        if (!buffer_ok(job.inputs[i], GuestAccess::Read)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < job.output_count; i++) {
        if (!buffer_ok(job.outputs[i], GuestAccess::Write)) {
            return false;
        }
    }
    return buffer_ok(job.control, GuestAccess::Read) && buffer_ok(job.sideband, GuestAccess::Write);
}

// The callback ajm_batch_walk calls for each job, with the BatchRun of sceAjmBatchStartBuffer as
// `user`. A refused job still counts in jobs_run and does not stop the batch.
void run_job(const AjmJob& job, void* user) {
    auto* run = static_cast<BatchRun*>(user);
    jobs_run++;
    if (!job_buffers_ok(job)) {
        // Its result says so when its result record can be written.
        if (job.sideband.address && job.sideband.size >= 4 &&
            runtime_guest_accessible(reinterpret_cast<uint64_t>(job.sideband.address), 4,
                                     GuestAccess::Write)) {
            // Only the 4-byte result is written here, so the sideband needs room for that alone
            // and not for the full 8-byte record.
            const uint32_t result = AJM_RESULT_INVALID_PARAMETER;
            std::memcpy(job.sideband.address, &result, 4);
        }
        return;
    }
    // A null instance has two meanings, which ajm_run_job tells apart by job.instance:
    // AJM_NO_INSTANCE just clears the sideband, while an id without a used slot reports
    // AJM_RESULT_NO_INSTANCE.
    AjmInstance* instance =
        job.instance == AJM_NO_INSTANCE ? nullptr : find_instance(run->context, job.instance);
    frames_decoded += ajm_run_job(instance, job, *decoder);
}

// Import names paired with host functions. The four job builder imports map to the ajm_job_
// functions, whose names differ from the guest's.
const runtime_export exports[] = {
    {"sceAjmInitialize", runtime_export_address(sceAjmInitialize)},
    {"sceAjmFinalize", runtime_export_address(sceAjmFinalize)},
    {"sceAjmModuleRegister", runtime_export_address(sceAjmModuleRegister)},
    {"sceAjmModuleUnregister", runtime_export_address(sceAjmModuleUnregister)},
    {"sceAjmInstanceCreate", runtime_export_address(sceAjmInstanceCreate)},
    {"sceAjmInstanceDestroy", runtime_export_address(sceAjmInstanceDestroy)},
    {"sceAjmInstanceCodecType", runtime_export_address(sceAjmInstanceCodecType)},
    {"sceAjmBatchJobControlBufferRa", runtime_export_address(ajm_job_control)},
    {"sceAjmBatchJobRunBufferRa", runtime_export_address(ajm_job_run)},
    {"sceAjmBatchJobRunSplitBufferRa", runtime_export_address(ajm_job_run_split)},
    {"sceAjmBatchJobInlineBuffer", runtime_export_address(ajm_job_inline)},
    {"sceAjmBatchStartBuffer", runtime_export_address(sceAjmBatchStartBuffer)},
    {"sceAjmBatchWait", runtime_export_address(sceAjmBatchWait)},
    {"sceAjmBatchCancel", runtime_export_address(sceAjmBatchCancel)},
    {"sceAjmBatchErrorDump", runtime_export_address(sceAjmBatchErrorDump)},
    {"sceAjmMemoryRegister", runtime_export_address(sceAjmMemoryRegister)},
};

}  // namespace

void* runtime_ajm_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}

void runtime_ajm_report() {
    ModuleLocked held;
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", batches_run,
                jobs_run, frames_decoded);
}

// Swaps the decoder table and returns the previous one so that the caller can restore it. The
// pointer is kept, so the table must outlive its use, and no instance should hold a handle during
// a swap, since later releases go through the new table.
const AjmDecoderOps* runtime_ajm_use_decoder(const AjmDecoderOps* replacement) {
    ModuleLocked held;
    const AjmDecoderOps* previous = decoder;
    decoder = replacement;
    return previous;
}

int32_t sceAjmInitialize(int64_t reserved, uint32_t* context) {
    if (reserved != 0 || !context || !runtime_guest_check_out("sceAjmInitialize", context)) {
        return ERROR_INVALID_PARAMETER;
    }
    ModuleLocked held;
    for (uint32_t i = 0; i < MAX_CONTEXTS; i++) {
        if (contexts[i]) {
            continue;
        }
        // Zeroed memory is the valid empty state: no codec registered, all instance slots unused
        // and all handles null.
        contexts[i] = static_cast<Context*>(std::calloc(1, sizeof(Context)));
        if (!contexts[i]) {
            return ERROR_OUT_OF_RESOURCES;
        }
        contexts[i]->used = 1;
        *context = i + 1;
        std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9)\n");
        return 0;
    }
    return ERROR_OUT_OF_RESOURCES;
}

int32_t sceAjmFinalize(uint32_t number) {
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    // Every slot is visited, used or not, because the decoder handles live outside the context's
    // memory and freeing that memory alone would leak them.
    for (AjmInstance& instance : context->instances) {
        release_instance(&instance);
    }
    std::free(context);
    contexts[number - 1] = nullptr;
    return 0;
}

int32_t sceAjmModuleRegister(uint32_t number, uint32_t codec, int64_t reserved) {
    if (reserved != 0 || codec >= MAX_CODECS) {
        return ERROR_INVALID_PARAMETER;
    }
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    if (context->registered[codec]) {
        return ERROR_CODEC_ALREADY_REGISTERED;
    }
    context->registered[codec] = 1;
    return 0;
}

// Clears the registration only. Existing instances keep their slots and handles; new ones are
// refused until the codec is registered again.
int32_t sceAjmModuleUnregister(uint32_t number, uint32_t codec) {
    if (codec >= MAX_CODECS) {
        return ERROR_INVALID_PARAMETER;
    }
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    if (!context->registered[codec]) {
        return ERROR_CODEC_NOT_REGISTERED;
    }
    context->registered[codec] = 0;
    return 0;
}

// Takes the lowest free slot and unpacks `flags` into it. For flags 0x91, bits 0-2 give 1 (zero is
// refused), bits 3-6 give a channel hint of 2 and bits 7-9 give format 1. Bit 10 turns on gapless
// looping and the upper 32 bits become codec_flags. No decoder handle is made here; that waits for
// ajm_reset_decoder.
int32_t sceAjmInstanceCreate(uint32_t number, uint32_t codec, uint64_t flags,
                             uint32_t* instance_id) {
    if (codec >= MAX_CODECS || !instance_id ||
        !runtime_guest_check_out("sceAjmInstanceCreate", instance_id)) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((flags & 7) == 0) {
        return ERROR_WRONG_REVISION_FLAG;
    }
    // Everything below assumes ATRAC9: the registration check, the stored codec and the id all use
    // CODEC_ATRAC9.
    if (codec != CODEC_ATRAC9) {
        char line[80];
        std::snprintf(line, sizeof line, "STOP: Ajm codec %u (0=MP3, 2=AAC) is not implemented\n",
                      codec);
        host_stop(line, 21);
    }
    if (ajm_trace_take()) {
        std::printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
                    static_cast<unsigned long long>(flags));
    }
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    if (!context->registered[CODEC_ATRAC9]) {
        return ERROR_CODEC_NOT_REGISTERED;
    }
    for (uint32_t index = 1; index < MAX_INSTANCES; index++) {
        AjmInstance& instance = context->instances[index];
        if (instance.used) {
            continue;
        }
        // The format is judged only once a free slot is found, so a full context answers
        // ERROR_OUT_OF_RESOURCES even for a bad format.
        const auto format = static_cast<int32_t>(flags >> 7 & 7);
        if (format >= 3) {
            return ERROR_INVALID_PARAMETER;  // the slot was never taken
        }
        instance = {};
        instance.used = 1;
        instance.codec = CODEC_ATRAC9;
        instance.channels_hint = static_cast<int32_t>(flags >> 3 & 0xF);
        instance.format = format;
        instance.gapless_loop = static_cast<int32_t>(flags >> 10 & 1);
        instance.codec_flags = static_cast<uint32_t>(flags >> 32);
        *instance_id = index | CODEC_ATRAC9 << INSTANCE_INDEX_BITS;
        return 0;
    }
    return ERROR_OUT_OF_RESOURCES;
}

int32_t sceAjmInstanceDestroy(uint32_t number, uint32_t instance_id) {
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    AjmInstance* instance = find_instance(context, instance_id);
    if (!instance) {
        return ERROR_INVALID_INSTANCE;
    }
    release_instance(instance);
    return 0;
}

// Works from the id alone, without lock or lookup, so it also answers for ids that were never
// created: 0x4005 >> 14 gives 1.
uint32_t sceAjmInstanceCodecType(uint32_t instance_id) {
    return instance_id >> INSTANCE_INDEX_BITS & 0x1F;
}

int32_t sceAjmBatchStartBuffer(uint32_t number, const uint8_t* buffer, uint64_t size,
                               int32_t /*priority*/, BatchError* error, uint32_t* batch) {
    if (size % 8 != 0) {
        return ERROR_MALFORMED_BATCH;
    }
    if ((buffer &&
         !runtime_guest_check("sceAjmBatchStartBuffer", buffer, size, GuestAccess::Read)) ||
        (error && !runtime_guest_check_out("sceAjmBatchStartBuffer", error)) ||
        (batch && !runtime_guest_check_out("sceAjmBatchStartBuffer", batch))) {
        return ERROR_INVALID_PARAMETER;
    }
    ModuleLocked held;
    Context* context = find_context(number);
    if (!context) {
        return ERROR_INVALID_CONTEXT;
    }
    uint32_t slot = 0;
    // The slot is found before any job runs, so a full table refuses the batch without side
    // effects. It is marked used only after the walk, and the held lock keeps other threads from
    // taking it meanwhile.
    while (slot < MAX_BATCHES && batches[slot].used) {
        slot++;
    }
    if (slot == MAX_BATCHES) {
        return ERROR_OUT_OF_RESOURCES;
    }
    BatchRun run{context};
    uint64_t bad_offset = 0;
    // A null buffer holds no chunk to read: it is malformed unless empty.
    const bool well_formed =
        buffer ? ajm_batch_walk(buffer, size, run_job, &run, &bad_offset) : size == 0;
    // Jobs ahead of the malformed chunk have already run and their effects stay. The batch gets no
    // number and no slot, so there is nothing to wait for.
    if (!well_formed) {
        if (error) {
            *error = {ERROR_MALFORMED_BATCH, buffer ? buffer + bad_offset : nullptr,
                      static_cast<uint32_t>(bad_offset), nullptr};
        }
        return ERROR_MALFORMED_BATCH;
    }
    batches[slot] = {1, static_cast<int32_t>(number)};
    batches_run++;
    if (batch) {
        *batch = slot + 1;
    }
    return 0;
}

// Frees the slot for reuse. A second wait on the same number fails with ERROR_INVALID_BATCH unless
// a newer batch of this context has taken the slot.
int32_t sceAjmBatchWait(uint32_t number, uint32_t batch, uint32_t /*timeout*/,
                        BatchError* /*error*/) {
    ModuleLocked held;
    if (!find_context(number)) {
        return ERROR_INVALID_CONTEXT;
    }
    Batch* found = find_batch(number, batch);
    if (!found) {
        return ERROR_INVALID_BATCH;
    }
    *found = {};
    return 0;
}

// A batch has a number only after its jobs have run, so nothing is left to stop. The slot stays
// taken until sceAjmBatchWait.
int32_t sceAjmBatchCancel(uint32_t number, uint32_t batch) {
    ModuleLocked held;
    if (!find_context(number)) {
        return ERROR_INVALID_CONTEXT;
    }
    return find_batch(number, batch) ? 0 : ERROR_INVALID_BATCH;
}

int32_t sceAjmBatchErrorDump() {
    return 0;
}

// Nothing is recorded; the context table is read under the lock.
int32_t sceAjmMemoryRegister(uint32_t number, void* /*address*/, uint64_t /*pages*/) {
    ModuleLocked held;
    return find_context(number) ? 0 : ERROR_INVALID_CONTEXT;
}
