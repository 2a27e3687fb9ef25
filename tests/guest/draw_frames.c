// The frame benchmark's guest: frames of many small textured triangles, each
// drawn as a game draws them through the GPU driver library. Every frame
// builds its draw command buffer anew: the draw probe's state and shaders,
// then per draw its own vertex table in the vertex shader's user data, the
// texture and sampler again every few draws, and sceGnmDrawIndexAuto; it is
// submitted, and the guest waits for its end-of-pipe event. For each draw
// count it prints "draws N: M us per frame", the median of its frames from
// the start of the build to the event. Then it flips frames at the 30 Hz
// flip rate, each submitted once the previous flip has arrived, and prints
// "flip interval: M us", the median between flip events. It exits 0, or
// 10 + n when check n fails.

#include "draw_probe_shaders.h"
#include "draw_probe_state.h"
#include "frame_triangles.h"

u64 sceKernelGetProcessTime(void);
int sceGnmSubmitCommandBuffers(u32 count, u32* dcbs[], u32* dcb_bytes, u32* ccbs[],
                               u32* ccb_bytes);
int sceVideoOutSetFlipRate(int handle, int rate);

#define MAX_DRAWS 5000
#define TEXTURE_EVERY 8
#define WARM_FRAMES 3
#define TIMED_FRAMES 15
#define FLIPS 31
#define FLIP_DRAWS 100
#define FLIP_RATE_30_HZ 1
#define DCB_DWORDS 0x20000

static const u32 draw_counts[] = {100, 1000, 2000, 5000};

struct programs {
    u32 fetch[64];
    u32 vs[64];
    u32 ps[64];
    volatile u32 eop_label;
};

// Per draw a V# of three 16-byte records, and the records.
struct vertex_data {
    u32 tables[MAX_DRAWS][4];
    float vertices[MAX_DRAWS][3][4];
};

struct frame {
    struct programs* programs;
    struct vertex_data* vertex_data;
    u32* dcb;
    unsigned char* texture;
    unsigned char* display;
    long eop_queue;
    u32 number;
};

static u64 mapped_bytes(u64 bytes) {
    return (bytes + MAPPING_ALIGNMENT - 1) & ~(u64)(MAPPING_ALIGNMENT - 1);
}

static void fill_vertex_data(struct vertex_data* data) {
    float probe[3][4];
    for (int v = 0; v < 3; ++v) {
        for (int c = 0; c < 4; ++c) {
            union {
                u32 bits;
                float value;
            } word = {scene_vertices[v][c]};
            probe[v][c] = word.value;
        }
    }
    for (u32 i = 0; i < MAX_DRAWS; ++i) {
        frame_triangle(i, probe, data->vertices[i]);
        u32* table = data->tables[i];
        table[0] = low(data->vertices[i]);
        table[1] = (high(data->vertices[i]) & 0xFFFF) | (16u << 16);
        table[2] = 3;
        table[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) | (14u << 15);
    }
}

// The frame's command buffer; returns its dwords.
static u32 build_dcb(struct frame* f, u32 draws, int flip) {
    u32* at = put_probe_state(f->dcb, f->programs->vs, f->programs->ps, f->display);
    for (u32 i = 0; i < draws; ++i) {
        if (i % TEXTURE_EVERY == 0) {
            at = put_texture_user_data(at, f->texture);
        }
        at = put_vertex_user_data(at, f->programs->fetch, f->vertex_data->tables[i]);
        check(sceGnmDrawIndexAuto(at, 7, 3, 0) == 0, 3);
        at += 7;
    }
    at = put_end_of_pipe(at, &f->programs->eop_label, ++f->number);
    if (flip) {
        at = put_flip_placeholder(at);
    }
    return (u32)(at - f->dcb);
}

static void submit_and_wait(struct frame* f, u32 draws) {
    u32* dcbs[1] = {f->dcb};
    u32 bytes[1] = {build_dcb(f, draws, 0) * 4};
    check(sceGnmSubmitCommandBuffers(1, dcbs, bytes, 0, 0) == 0, 13);
    check(sceGnmSubmitDone() == 0, 14);
    wait_for(f->eop_queue, EOP_EVENT, FILTER_GRAPHICS_CORE, 15);
    check(f->programs->eop_label == f->number, 17);
}

static u64 median(u64* values, u32 count) {
    for (u32 i = 1; i < count; ++i) {
        for (u32 j = i; j > 0 && values[j - 1] > values[j]; --j) {
            const u64 t = values[j];
            values[j] = values[j - 1];
            values[j - 1] = t;
        }
    }
    return values[count / 2];
}

static void time_frames(struct frame* f, u32 draws) {
    for (int i = 0; i < WARM_FRAMES; ++i) {
        submit_and_wait(f, draws);
    }
    u64 us[TIMED_FRAMES];
    for (int i = 0; i < TIMED_FRAMES; ++i) {
        const u64 start = sceKernelGetProcessTime();
        submit_and_wait(f, draws);
        us[i] = sceKernelGetProcessTime() - start;
    }
    print("draws ");
    print_number(draws);
    print(": ");
    print_number(median(us, TIMED_FRAMES));
    print(" us per frame\n");
}

static void time_flips(struct frame* f, int handle, long flip_queue) {
    check(sceVideoOutSetFlipRate(handle, FLIP_RATE_30_HZ) == 0, 21);
    u64 us[FLIPS - 1];
    u64 last = 0;
    for (int i = 0; i < FLIPS; ++i) {
        u32* dcbs[1] = {f->dcb};
        u32 bytes[1] = {build_dcb(f, FLIP_DRAWS, 1) * 4};
        check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, bytes, 0, 0, (u32)handle, 0,
                                                FLIP_MODE_VSYNC, i) == 0,
              22);
        check(sceGnmSubmitDone() == 0, 14);
        wait_for(f->eop_queue, EOP_EVENT, FILTER_GRAPHICS_CORE, 15);
        wait_for(flip_queue, FLIP_EVENT, FILTER_VIDEO_OUT, 18);
        const u64 now = sceKernelGetProcessTime();
        if (i > 0) {
            us[i - 1] = now - last;
        }
        last = now;
    }
    print("flip interval: ");
    print_number(median(us, FLIPS - 1));
    print(" us\n");
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)args;
    (void)exit_callback;
    struct frame f = {0, 0, 0, 0, 0, 0, 0};
    f.programs = map_direct_memory(mapped_bytes(sizeof(struct programs)), 4);
    f.vertex_data = map_direct_memory(mapped_bytes(sizeof(struct vertex_data)), 5);
    f.dcb = map_direct_memory(mapped_bytes(DCB_DWORDS * 4), 6);
    f.texture = map_direct_memory(mapped_bytes(SCENE_TEXTURE_BYTES), 7);
    f.display = map_direct_memory(mapped_bytes(PIXEL_BYTES), 8);

    copy_words(f.programs->fetch, draw_probe_fetch, DRAW_PROBE_FETCH_DWORDS);
    copy_words(f.programs->vs, draw_probe_vs, DRAW_PROBE_VS_DWORDS);
    copy_words(f.programs->ps, draw_probe_ps, DRAW_PROBE_PS_DWORDS);
    read_file("/app0/texture.raw", f.texture, SCENE_TEXTURE_BYTES, 34);
    fill_vertex_data(f.vertex_data);

    long flip_queue = 0;
    check(sceKernelCreateEqueue(&f.eop_queue, "draw_frames_eop") == 0, 9);
    check(sceKernelCreateEqueue(&flip_queue, "draw_frames_flip") == 0, 10);
    check(sceGnmAddEqEvent(f.eop_queue, EOP_EVENT, 0) == 0, 11);
    const int handle = sceVideoOutOpen(USER_SYSTEM, 0, 0, 0);
    check(handle > 0, 12);
    struct buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8B8G8R8_SRGB, TILING_LINEAR, 0,
                                  SCENE_WIDTH, SCENE_HEIGHT, SCENE_WIDTH);
    void* buffers[1] = {f.display};
    check(sceVideoOutRegisterBuffers(handle, 0, buffers, 1, &attribute) == 0, 24);
    check(sceVideoOutAddFlipEvent(flip_queue, handle, 0) == 0, 20);

    for (u32 i = 0; i < sizeof(draw_counts) / sizeof(draw_counts[0]); ++i) {
        time_frames(&f, draw_counts[i]);
    }
    time_flips(&f, handle, flip_queue);
    check(sceVideoOutClose(handle) == 0, 23);
    exit(0);
}
