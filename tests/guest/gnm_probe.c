// A guest program that drives the GPU driver as a game's frame loop does:
// eight frames of a draw command buffer (default hardware state, a push and
// a pop marker, an end-of-pipe event writing a label) each waited for on an
// event queue, then one release on a mapped compute queue rung by its
// doorbell. Command buffers, ring and labels live in mapped direct memory,
// as a game keeps them. Then it shows forty frames on the video-out port at
// flip rate 1 (every second vblank): thirty through submit-and-flip, each
// draw buffer waiting for its display buffer's previous flip, and ten
// through plain flip requests. Last it flips a 1440x1080 display buffer of
// four colour blocks a few times and keeps it on the screen for a while,
// so that the X server can be asked what it shows. It prints what it saw
// and exits 0, or 10 + n when check n fails.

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
int sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, int vo_handle, u32 buf_idx);
int sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcbs[], u32* dcb_bytes, u32* ccbs[],
                                      u32* ccb_bytes, u32 vo_handle, u32 buf_idx, u32 flip_mode,
                                      long flip_arg);
u64 sceKernelGetProcessTime(void);
void exit(int code);

// The video-out records and entries the flip phase uses.
struct buffer_attribute {
    u32 pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, option, reserved0;
    u64 reserved1;
};

struct flip_status {
    u64 count, process_time, tsc;
    long flip_arg;
    u64 submit_tsc, reserved0;
    int gc_queue_num, flip_pending_num, current_buffer;
    u32 reserved1;
};

int sceVideoOutOpen(int user_id, int bus_type, int index, const void* param);
int sceVideoOutClose(int handle);
void sceVideoOutSetBufferAttribute(struct buffer_attribute* attribute, u32 pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
int sceVideoOutRegisterBuffers(int handle, int start_index, void* const* addresses, int count,
                               const struct buffer_attribute* attribute);
int sceVideoOutUnregisterBuffers(int handle, int group);
int sceVideoOutAddFlipEvent(long queue, int handle, void* udata);
int sceVideoOutDeleteFlipEvent(long queue, int handle);
int sceVideoOutSetFlipRate(int handle, int rate);
int sceVideoOutSubmitFlip(int handle, int buffer_index, int flip_mode, long flip_arg);
int sceVideoOutGetFlipStatus(int handle, struct flip_status* status);
int sceKernelUsleep(u32 microseconds);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

#define FRAMES 8
// Waits end with the event; the bound only stops a lost one. A machine busy
// with other work may take seconds for the first submission or flip.
#define EVENT_WAIT_US 60000000u
#define EOP_EVENT 64
#define COMPUTE0_RELEASE_EVENT 0
#define FILTER_GRAPHICS_CORE (-14)
#define EVENT_CACHE_FLUSH_AND_INV_TS 0x14
#define MARKER_DWORDS 9 // "frame": its text, padded as the driver lays it out

#define GPU_MEMORY_BYTES 0x10000 // also the alignment of every mapping
#define PROT_CPU_AND_GPU_READ_WRITE 0x33

// The layout of the mapped direct memory.
struct gpu_memory {
    u32 ring[256]; // first: the ring must be 256-byte aligned
    u32 dcb[512];
    u32 ring_read_pointer;
    volatile u32 eop_label;
    volatile u32 release_label;
};

#define DISPLAY_WIDTH 1280
#define DISPLAY_HEIGHT 720
#define DISPLAY_BYTES (DISPLAY_WIDTH * DISPLAY_HEIGHT * 4)
#define DISPLAY_MEMORY_BYTES 0x800000 // both display buffers
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define TILING_LINEAR 1
#define USER_SYSTEM 255
#define FLIP_MODE_VSYNC 1
#define FLIP_EVENT 6
#define FILTER_VIDEO_OUT (-13)
#define SUBMITTED_FLIPS 30
#define REQUESTED_FLIPS 10
#define FLIP_DCB_DWORDS 256 // one draw buffer per display buffer in the dcb area
#define WAIT_FLIP_DONE_DWORDS 7
#define PLACEHOLDER_DWORDS 64
#define PLACEHOLDER_MARKER 0x68750777u
#define BLOCKS_WIDTH 1440
#define BLOCKS_HEIGHT 1080
#define BLOCKS_MEMORY_BYTES 0x600000 // one 1440x1080 buffer, rounded to 64 KiB
#define PIXEL_FORMAT_A8B8G8R8_SRGB 0x80002200u
#define BLOCK_FLIPS 4
#define BLOCKS_HOLD_US 10000000u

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
    u32 timeout_us = EVENT_WAIT_US;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) == 0 && count == 1, n);
    check(event.ident == ident && event.filter == FILTER_GRAPHICS_CORE &&
              event.data == (long)ident,
          n + 1);
    check(sceGnmGetEqEventType(&event) == (int)ident, n + 2);
}

static void* map_direct_memory(u64 bytes, int n) {
    long physical = 0;
    void* mapped = 0;
    check(sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), bytes,
                                        GPU_MEMORY_BYTES, 0, &physical) == 0 &&
              sceKernelMapDirectMemory(&mapped, bytes, PROT_CPU_AND_GPU_READ_WRITE, 0, physical,
                                       GPU_MEMORY_BYTES) == 0,
          n);
    return mapped;
}

// Waits for the port's flip event and returns the flip argument it carries.
static long wait_flip(long queue, int n) {
    struct kernel_event event = {0, 0, 0, 0, 0, 0};
    int count = 0;
    u32 timeout_us = EVENT_WAIT_US;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) == 0 && count == 1, n);
    check(event.ident == FLIP_EVENT && event.filter == FILTER_VIDEO_OUT, n + 1);
    return event.data >> 16;
}

// A draw buffer that waits until display buffer `buffer` is no longer shown,
// then ends in the flip placeholder of the given kind; returns its bytes.
static u32 flip_dcb(u32* dcb, int handle, u32 buffer, u32 kind) {
    check(sceGnmInsertWaitFlipDone(dcb, WAIT_FLIP_DONE_DWORDS, handle, buffer) == 0, 44);
    u32* placeholder = dcb + WAIT_FLIP_DONE_DWORDS;
    placeholder[0] = 0xC03E1000; // NOP to the buffer's end
    placeholder[1] = PLACEHOLDER_MARKER + kind;
    placeholder[2] = placeholder[3] = placeholder[4] = 0;
    // Kind 9: the end-of-pipe event after the flip. The rest is NOP filler.
    placeholder[5] = EVENT_CACHE_FLUSH_AND_INV_TS;
    placeholder[6] = 0;
    return (WAIT_FLIP_DONE_DWORDS + PLACEHOLDER_DWORDS) * 4;
}

static u64 median(u64* values, int n) {
    for (int i = 1; i < n; ++i) {
        const u64 value = values[i];
        int at = i;
        for (; at > 0 && values[at - 1] > value; --at) {
            values[at] = values[at - 1];
        }
        values[at] = value;
    }
    return values[n / 2];
}

static void flip_phase(u32* dcb_area) {
    unsigned char* display = map_direct_memory(DISPLAY_MEMORY_BYTES, 40);
    void* buffers[2] = {display, display + DISPLAY_BYTES};
    // A queue of its own: the first one also hears the end-of-pipe events
    // that kind-9 placeholders raise.
    long queue = 0;
    check(sceKernelCreateEqueue(&queue, "flip_probe") == 0, 41);
    const int handle = sceVideoOutOpen(USER_SYSTEM, 0, 0, 0);
    check(handle == 1, 42);
    struct buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0,
                                  DISPLAY_WIDTH, DISPLAY_HEIGHT, DISPLAY_WIDTH);
    const int group = sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute);
    check(group == 0, 43);
    check(sceVideoOutAddFlipEvent(queue, handle, 0) == 0 && sceVideoOutSetFlipRate(handle, 1) == 0,
          45);

    u64 shown_at[SUBMITTED_FLIPS];
    for (u32 frame = 1; frame <= SUBMITTED_FLIPS; ++frame) {
        const u32 buffer = frame % 2;
        u32* dcbs[1] = {dcb_area + buffer * FLIP_DCB_DWORDS};
        u32 bytes[1] = {flip_dcb(dcbs[0], handle, buffer, frame % 2 ? 0 : 9)};
        check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, bytes, 0, 0, (u32)handle, buffer,
                                                FLIP_MODE_VSYNC, frame) == 0,
              46);
        check(sceGnmSubmitDone() == 0, 47);
        check(wait_flip(queue, 48) == (long)frame, 50);
        shown_at[frame - 1] = sceKernelGetProcessTime();
    }
    u64 intervals[SUBMITTED_FLIPS - 1];
    for (int i = 1; i < SUBMITTED_FLIPS; ++i) {
        intervals[i - 1] = shown_at[i] - shown_at[i - 1];
    }

    const long last = SUBMITTED_FLIPS + REQUESTED_FLIPS;
    for (long arg = SUBMITTED_FLIPS + 1; arg <= last; ++arg) {
        check(sceVideoOutSubmitFlip(handle, (int)(arg % 2), FLIP_MODE_VSYNC, arg) == 0, 51);
    }
    // Flips not yet taken when the game looks share one event.
    long seen = 0;
    for (int waits = 0; seen != last && waits < REQUESTED_FLIPS; ++waits) {
        seen = wait_flip(queue, 52);
    }
    check(seen == last, 54);
    struct flip_status status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0, 55);
    check(status.count == (u64)last && status.flip_arg == last && status.current_buffer == 0 &&
              status.flip_pending_num == 0,
          56);
    check(sceVideoOutUnregisterBuffers(handle, group) == 0, 57);
    check(sceVideoOutDeleteFlipEvent(queue, handle) == 0, 58);
    check(sceVideoOutClose(handle) == 0, 59);
    print("Forty flips shown, the last of buffer 0 with argument 40; median interval ");
    print_number(median(intervals, SUBMITTED_FLIPS - 1));
    print(" us\n");
}

// The four blocks' bytes in memory order (R, G, B, A): top left, top right,
// bottom left, bottom right. The test reads the same values off the screen.
static const unsigned char block_colours[4][4] = {
    {200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255}, {250, 250, 250, 255}};

static void blocks_phase(void) {
    unsigned char* pixels = map_direct_memory(BLOCKS_MEMORY_BYTES, 60);
    for (u32 y = 0; y < BLOCKS_HEIGHT; ++y) {
        for (u32 x = 0; x < BLOCKS_WIDTH; ++x) {
            const unsigned char* colour =
                block_colours[(y * 2 / BLOCKS_HEIGHT) * 2 + x * 2 / BLOCKS_WIDTH];
            unsigned char* at = pixels + ((u64)y * BLOCKS_WIDTH + x) * 4;
            at[0] = colour[0];
            at[1] = colour[1];
            at[2] = colour[2];
            at[3] = colour[3];
        }
    }
    long queue = 0;
    check(sceKernelCreateEqueue(&queue, "blocks_probe") == 0, 61);
    const int handle = sceVideoOutOpen(USER_SYSTEM, 0, 0, 0);
    check(handle == 1, 62);
    struct buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8B8G8R8_SRGB, TILING_LINEAR, 0,
                                  BLOCKS_WIDTH, BLOCKS_HEIGHT, BLOCKS_WIDTH);
    void* buffers[1] = {pixels};
    const int group = sceVideoOutRegisterBuffers(handle, 0, buffers, 1, &attribute);
    check(group == 0, 63);
    check(sceVideoOutAddFlipEvent(queue, handle, 0) == 0, 64);
    // Frames take the buffer's 4:3 aspect from the first present on.
    for (long arg = 1; arg <= BLOCK_FLIPS; ++arg) {
        check(sceVideoOutSubmitFlip(handle, 0, FLIP_MODE_VSYNC, arg) == 0, 65);
        check(wait_flip(queue, 66) == arg, 68);
    }
    print("Four colour blocks shown\n");
    // The port stays open: the last flip stays on the screen meanwhile.
    sceKernelUsleep(BLOCKS_HOLD_US);
    check(sceVideoOutUnregisterBuffers(handle, group) == 0, 69);
    check(sceVideoOutDeleteFlipEvent(queue, handle) == 0, 70);
    check(sceVideoOutClose(handle) == 0, 71);
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)args;
    (void)exit_callback;
    struct gpu_memory* gpu = map_direct_memory(GPU_MEMORY_BYTES, 30);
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
    flip_phase(dcb);
    blocks_phase();
    exit(0);
}
