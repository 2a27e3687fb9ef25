// A guest program that drives the GPU driver as a game's frame loop does:
// eight frames of a draw command buffer (default hardware state, a push and
// a pop marker, an end-of-pipe event writing a label) each waited for on an
// event queue, then one release on a mapped compute queue rung by its
// doorbell. Command buffers, ring and labels live in mapped direct memory,
// as a game keeps them. It prints what it saw and exits 0, or 10 + n when
// check n fails.

#include "guest_print.h"

typedef unsigned int u32;
typedef unsigned long u64;

// The kernel's 32-byte event record.
struct kernel_event {
    u64 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    long data;
    void* udata;
};

unsigned long sceKernelGetDirectMemorySize(void);
int sceKernelAllocateDirectMemory(long low, long high, size_t size, size_t alignment, int type,
                                  long* physical);
int sceKernelMapDirectMemory(void** address, size_t size, int prot, int flags, long physical,
                             size_t alignment);
int sceKernelCreateEqueue(long* queue, const char* name);
int sceKernelWaitEqueue(long queue, struct kernel_event* events, int count, int* out,
                        u32* timeout_us);
int sceGnmAddEqEvent(long queue, u64 id, void* udata);
int sceGnmGetEqEventType(const struct kernel_event* event);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
int sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
int sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
int sceGnmSubmitCommandBuffers(u32 count, u32* dcbs[], u32* dcb_bytes, u32* ccbs[],
                               u32* ccb_bytes);
int sceGnmSubmitDone(void);
int sceGnmMapComputeQueue(u32 pipe, u32 queue, void* ring, u32 ring_dwords, u32* read_ptr);
void sceGnmDingDong(u32 vqid, u32 next_dwords);
void exit(int code);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

#define FRAMES 8
#define EOP_EVENT 64
#define COMPUTE0_RELEASE_EVENT 0
#define FILTER_GRAPHICS_CORE (-14)
#define EVENT_CACHE_FLUSH_AND_INV_TS 0x14
#define MARKER_DWORDS 9 // "frame": its text, padded as the driver lays it out

#define GPU_MEMORY_BYTES 0x10000
#define PROT_CPU_AND_GPU_READ_WRITE 0x33

// The layout of the mapped direct memory.
struct gpu_memory {
    u32 ring[256]; // first: the ring must be 256-byte aligned
    u32 dcb[512];
    u32 ring_read_pointer;
    volatile u32 eop_label;
    volatile u32 release_label;
};

static void check(int ok, int n) {
    if (!ok) {
        print("check ");
        print_number((unsigned long)n);
        print(" failed\n");
        exit(10 + n);
    }
}

static u32 type3(u32 opcode, u32 dwords) {
    return (3u << 30) | ((dwords - 2) << 16) | (opcode << 8);
}

// EVENT_WRITE_EOP: write `value` (32 bits) to `label` once the work before it
// is done, then raise the end-of-pipe interrupt.
static u32* write_eop(u32* at, volatile u32* label, u32 value) {
    const u64 address = (u64)label;
    at[0] = type3(0x47, 6);
    at[1] = EVENT_CACHE_FLUSH_AND_INV_TS | (5u << 8);
    at[2] = (u32)address;
    at[3] = (u32)(address >> 32) & 0xFFFF;
    at[3] |= (2u << 24) | (1u << 29); // interrupt after the write is confirmed; 32-bit data
    at[4] = value;
    at[5] = 0;
    return at + 6;
}

// RELEASE_MEM on a compute ring: the same write and interrupt.
static u32* release_mem(u32* at, volatile u32* label, u32 value) {
    const u64 address = (u64)label;
    at[0] = type3(0x49, 7);
    at[1] = EVENT_CACHE_FLUSH_AND_INV_TS | (5u << 8);
    at[2] = (2u << 24) | (1u << 29);
    at[3] = (u32)address;
    at[4] = (u32)(address >> 32);
    at[5] = value;
    at[6] = 0;
    return at + 7;
}

static void wait_event(long queue, u64 ident, int n) {
    struct kernel_event event = {0, 0, 0, 0, 0, 0};
    int count = 0;
    u32 timeout_us = 5000000;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) == 0 && count == 1, n);
    check(event.ident == ident && event.filter == FILTER_GRAPHICS_CORE &&
              event.data == (long)ident,
          n + 1);
    check(sceGnmGetEqEventType(&event) == (int)ident, n + 2);
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)args;
    (void)exit_callback;
    long physical = 0;
    void* mapped = 0;
    check(sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), GPU_MEMORY_BYTES,
                                        GPU_MEMORY_BYTES, 0, &physical) == 0 &&
              sceKernelMapDirectMemory(&mapped, GPU_MEMORY_BYTES, PROT_CPU_AND_GPU_READ_WRITE, 0,
                                       physical, GPU_MEMORY_BYTES) == 0,
          30);
    struct gpu_memory* gpu = mapped;
    u32* const dcb = gpu->dcb;
    u32* const ring = gpu->ring;
    long queue = 0;
    check(sceKernelCreateEqueue(&queue, "gnm_probe") == 0, 0);
    check(sceGnmAddEqEvent(queue, EOP_EVENT, 0) == 0, 1);

    for (u32 frame = 1; frame <= FRAMES; ++frame) {
        u32* at = dcb;
        at += sceGnmDrawInitDefaultHardwareState350(at, 256);
        check(sceGnmInsertPushMarker(at, MARKER_DWORDS, "frame") == 0, 2);
        at += MARKER_DWORDS;
        check(sceGnmInsertPopMarker(at, 6) == 0, 3);
        at += 6;
        at = write_eop(at, &gpu->eop_label, 0x1000 + frame);
        u32* dcbs[1] = {dcb};
        u32 bytes[1] = {(u32)((at - dcb) * 4)};
        check(sceGnmSubmitCommandBuffers(1, dcbs, bytes, 0, 0) == 0, 4);
        wait_event(queue, EOP_EVENT, 5);
        check(gpu->eop_label == 0x1000 + frame, 8);
        check(sceGnmSubmitDone() == 0, 9);
    }
    print("Eight frames: each end-of-pipe event arrived and wrote its label\n");

    const int vqid = sceGnmMapComputeQueue(0, 0, ring, 256, &gpu->ring_read_pointer);
    check(vqid > 0, 20);
    check(sceGnmAddEqEvent(queue, COMPUTE0_RELEASE_EVENT, 0) == 0, 21);
    const u32* end = release_mem(ring, &gpu->release_label, 0xC0FFEE);
    sceGnmDingDong((u32)vqid, (u32)(end - ring));
    wait_event(queue, COMPUTE0_RELEASE_EVENT, 22);
    check(gpu->release_label == 0xC0FFEE, 25);
    print("Compute queue ");
    print_number((unsigned long)vqid);
    print(": the release arrived and wrote its label\n");
    exit(0);
}
