// A guest program that draws one textured triangle through the GPU driver,
// as a game draws: shaders, texture (a tiled mip chain read from the game
// folder, sampled at a small level), sampler and vertex buffer live in
// mapped direct memory; a draw command buffer sets the colour target on
// display buffer 0, the viewport and scissors, binds the vertex and pixel
// shaders with their user data and draws three vertices; it is submitted
// with a flip of that buffer. Once the end-of-pipe event and the flip event
// have arrived, the display buffer in guest memory is compared pixel by
// pixel with the reference the build wrote (expected.raw in the game
// folder). It prints "Triangle: N pixels match the reference", keeps the
// frame on the screen for two seconds and exits 0; it prints the first 8
// mismatches and exits 10 + n when check n fails.

#include "draw_probe_shaders.h"
#include "draw_probe_state.h"

// What the GPU reads, each program at a 256-byte boundary.
struct gpu_memory {
    u32 fetch[64];
    u32 vs[64];
    u32 ps[64];
    u32 vertex_table[4]; // one V#
    u32 pad0[60];
    u32 vertices[3][4];
    u32 pad1[52];
    volatile u32 eop_label;
    u32 pad2[63];
    u32 dcb[1024];
    u32 pad3[0x4000 - 1024 - 7 * 64];
    unsigned char texture[SCENE_TEXTURE_BYTES]; // at 64 KiB
};

// The draw command buffer; returns its dwords.
static u32 build_dcb(struct gpu_memory* gpu, unsigned char* display) {
    u32* at = put_probe_state(gpu->dcb, gpu->vs, gpu->ps, display);
    at = put_vertex_user_data(at, gpu->fetch, gpu->vertex_table);
    at = put_texture_user_data(at, gpu->texture);
    check(sceGnmDrawIndexAuto(at, 7, 3, 0) == 0, 3);
    at += 7;
    at = put_end_of_pipe(at, &gpu->eop_label, 0xD2A3);
    at = put_flip_placeholder(at);
    return (u32)(at - gpu->dcb);
}

static int near(unsigned char a, unsigned char b) {
    return a + 1 >= b && b + 1 >= a;
}

static void print_pixel(const unsigned char* p) {
    for (int c = 0; c < 4; ++c) {
        print(" ");
        print_number(p[c]);
    }
}

// Coverage must match exactly, colours within 1 (the sRGB round trip).
static void compare(const unsigned char* drawn, const unsigned char* expected) {
    u32 mismatches = 0;
    u32 triangle = 0;
    for (u64 i = 0; i < PIXEL_BYTES; i += 4) {
        const unsigned char* d = drawn + i;
        const unsigned char* e = expected + i;
        const int background = e[0] == scene_background[0] && e[1] == scene_background[1] &&
                               e[2] == scene_background[2] && e[3] == scene_background[3];
        triangle += background ? 0 : 1;
        if (near(d[0], e[0]) && near(d[1], e[1]) && near(d[2], e[2]) && near(d[3], e[3])) {
            continue;
        }
        if (++mismatches <= MAX_REPORTED) {
            const u64 pixel = i / 4;
            print("Mismatch at ");
            print_number(pixel % SCENE_WIDTH);
            print(",");
            print_number(pixel / SCENE_WIDTH);
            print(": drawn");
            print_pixel(d);
            print(", expected");
            print_pixel(e);
            print("\n");
        }
    }
    check(mismatches == 0, 32);
    check(triangle == SCENE_COVERED_PIXELS, 33);
    print("Triangle: ");
    print_number(triangle);
    print(" pixels match the reference\n");
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)args;
    (void)exit_callback;
    struct gpu_memory* gpu = map_direct_memory(
        (sizeof(struct gpu_memory) + MAPPING_ALIGNMENT - 1) & ~(u64)(MAPPING_ALIGNMENT - 1), 4);
    unsigned char* display = map_direct_memory(PIXEL_MEMORY_BYTES, 5);
    unsigned char* expected = map_direct_memory(PIXEL_MEMORY_BYTES, 6);

    for (u64 i = 0; i < PIXEL_BYTES; i += 4) {
        for (int c = 0; c < 4; ++c) {
            display[i + c] = scene_background[c];
        }
    }
    copy_words(gpu->fetch, draw_probe_fetch, DRAW_PROBE_FETCH_DWORDS);
    copy_words(gpu->vs, draw_probe_vs, DRAW_PROBE_VS_DWORDS);
    copy_words(gpu->ps, draw_probe_ps, DRAW_PROBE_PS_DWORDS);
    read_file("/app0/texture.raw", gpu->texture, SCENE_TEXTURE_BYTES, 34);
    copy_words(&gpu->vertices[0][0], &scene_vertices[0][0], 12);
    // V#: 16-byte records of four 32-bit floats, three of them.
    gpu->vertex_table[0] = low(gpu->vertices);
    gpu->vertex_table[1] = (high(gpu->vertices) & 0xFFFF) | (16u << 16);
    gpu->vertex_table[2] = 3;
    gpu->vertex_table[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) | (14u << 15);
    gpu->eop_label = 0;

    long eop_queue = 0;
    long flip_queue = 0;
    check(sceKernelCreateEqueue(&eop_queue, "draw_probe_eop") == 0, 7);
    check(sceKernelCreateEqueue(&flip_queue, "draw_probe_flip") == 0, 8);
    check(sceGnmAddEqEvent(eop_queue, EOP_EVENT, 0) == 0, 9);
    const int handle = sceVideoOutOpen(USER_SYSTEM, 0, 0, 0);
    check(handle > 0, 10);
    struct buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8B8G8R8_SRGB, TILING_LINEAR, 0,
                                  SCENE_WIDTH, SCENE_HEIGHT, SCENE_WIDTH);
    void* buffers[1] = {display};
    check(sceVideoOutRegisterBuffers(handle, 0, buffers, 1, &attribute) == 0, 11);
    check(sceVideoOutAddFlipEvent(flip_queue, handle, 0) == 0, 12);

    u32* dcbs[1] = {gpu->dcb};
    u32 bytes[1] = {build_dcb(gpu, display) * 4};
    check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, bytes, 0, 0, (u32)handle, 0, FLIP_MODE_VSYNC,
                                            1) == 0,
          13);
    check(sceGnmSubmitDone() == 0, 14);
    wait_for(eop_queue, EOP_EVENT, FILTER_GRAPHICS_CORE, 15);
    check(gpu->eop_label == 0xD2A3, 17);
    wait_for(flip_queue, FLIP_EVENT, FILTER_VIDEO_OUT, 18);

    read_file("/app0/expected.raw", expected, PIXEL_BYTES, 30);
    compare(display, expected);
    // The port stays open: the flipped frame stays on the screen meanwhile.
    sceKernelUsleep(HOLD_US);
    check(sceVideoOutClose(handle) == 0, 20);
    exit(0);
}
