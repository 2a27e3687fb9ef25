// What the draw probe and the frame benchmark's guest share: the imports,
// the packet helpers and the probe's fixed state (colour target on a linear
// display buffer, no depth, full-screen viewport, the probe's vertex and
// pixel shaders), its user data and the end-of-pipe and flip packets.
#pragma once

#include "draw_probe_scene.h"
#include "guest_print.h"

typedef unsigned int u32;
typedef unsigned long u64;

struct kernel_event {
    u64 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    long data;
    void* udata;
};

struct buffer_attribute {
    u32 pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, option, reserved0;
    u64 reserved1;
};

unsigned long sceKernelGetDirectMemorySize(void);
int sceKernelAllocateDirectMemory(long low, long high, size_t size, size_t alignment, int type,
                                  long* physical);
int sceKernelMapDirectMemory(void** address, size_t size, int prot, int flags, long physical,
                             size_t alignment);
int sceKernelCreateEqueue(long* queue, const char* name);
int sceKernelWaitEqueue(long queue, struct kernel_event* events, int count, int* out,
                        u32* timeout_us);
long sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, size_t size);
long sceKernelClose(int fd);
int sceKernelUsleep(u32 microseconds);
int sceGnmAddEqEvent(long queue, u64 id, void* udata);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
int sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
int sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
int sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
int sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcbs[], u32* dcb_bytes, u32* ccbs[],
                                      u32* ccb_bytes, u32 vo_handle, u32 buf_idx, u32 flip_mode,
                                      long flip_arg);
int sceGnmSubmitDone(void);
int sceVideoOutOpen(int user_id, int bus_type, int index, const void* param);
int sceVideoOutClose(int handle);
void sceVideoOutSetBufferAttribute(struct buffer_attribute* attribute, u32 pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
int sceVideoOutRegisterBuffers(int handle, int start_index, void* const* addresses, int count,
                               const struct buffer_attribute* attribute);
int sceVideoOutAddFlipEvent(long queue, int handle, void* udata);
void exit(int code);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

// Waits end with the event; the bound only stops a lost one.
#define EVENT_WAIT_US 60000000u
#define EOP_EVENT 64
#define FILTER_GRAPHICS_CORE (-14)
#define FILTER_VIDEO_OUT (-13)
#define FLIP_EVENT 6
#define EVENT_CACHE_FLUSH_AND_INV_TS 0x14
#define PROT_CPU_AND_GPU_READ_WRITE 0x33
#define MAPPING_ALIGNMENT 0x10000
#define PIXEL_BYTES ((u64)SCENE_WIDTH * SCENE_HEIGHT * 4)
#define PIXEL_MEMORY_BYTES ((PIXEL_BYTES + MAPPING_ALIGNMENT - 1) & ~(u64)(MAPPING_ALIGNMENT - 1))
#define PIXEL_FORMAT_A8B8G8R8_SRGB 0x80002200u
#define TILING_LINEAR 1
#define USER_SYSTEM 255
#define FLIP_MODE_VSYNC 1
#define PLACEHOLDER_DWORDS 64
#define PLACEHOLDER_MARKER 0x68750777u
#define HOLD_US 2000000u
#define MAX_REPORTED 8

// Packet opcodes and register offsets (Sea Islands).
#define OP_NUM_INSTANCES 0x2F
#define OP_EVENT_WRITE_EOP 0x47
#define OP_SET_CONTEXT_REG 0x69
#define OP_SET_SH_REG 0x76
#define OP_SET_UCONFIG_REG 0x79
#define CONTEXT_BASE 0xA000
#define SH_BASE 0x2C00
#define UCONFIG_BASE 0xC000
#define PA_SC_SCREEN_SCISSOR_TL 0xA00C
#define DB_Z_INFO 0xA010
#define PA_SC_WINDOW_OFFSET 0xA080
#define CB_TARGET_MASK 0xA08E
#define PA_SC_GENERIC_SCISSOR_TL 0xA090
#define PA_SC_VPORT_SCISSOR_0_TL 0xA094
#define PA_SC_VPORT_ZMIN_0 0xA0B4
#define PA_CL_VPORT_XSCALE 0xA10F
#define SPI_PS_INPUT_CNTL_0 0xA191
#define CB_BLEND0_CONTROL 0xA1E0
#define DB_DEPTH_CONTROL 0xA200
#define CB_COLOR_CONTROL 0xA202
#define PA_CL_CLIP_CNTL 0xA204
#define VGT_SHADER_STAGES_EN 0xA2D5
#define CB_COLOR0_BASE 0xA318
#define SPI_SHADER_USER_DATA_PS_0 0x2C0C
#define SPI_SHADER_USER_DATA_VS_0 0x2C4C
#define VGT_PRIMITIVE_TYPE 0xC242

#define EXTENT_HINT 0xC0001000u // a NOP of one dword

#define FLOAT_ZERO 0x00000000u
#define FLOAT_HALF 0x3F000000u
#define FLOAT_ONE 0x3F800000u
static inline void check(int ok, int n) {
    if (!ok) {
        print("check ");
        print_number((unsigned long)n);
        print(" failed\n");
        exit(10 + n);
    }
}

static inline u32 type3(u32 opcode, u32 dwords) {
    return (3u << 30) | ((dwords - 2) << 16) | (opcode << 8);
}

static inline u32* set_regs(u32* at, u32 opcode, u32 offset, const u32* values, u32 count) {
    at[0] = type3(opcode, count + 2);
    at[1] = offset;
    for (u32 i = 0; i < count; ++i) {
        at[2 + i] = values[i];
    }
    return at + 2 + count;
}

static inline u32* set_context(u32* at, u32 reg, const u32* values, u32 count) {
    return set_regs(at, OP_SET_CONTEXT_REG, reg - CONTEXT_BASE, values, count);
}

static inline u32* set_context1(u32* at, u32 reg, u32 value) {
    return set_context(at, reg, &value, 1);
}

static inline void copy_words(u32* to, const u32* from, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

static inline void* map_direct_memory(u64 bytes, int n) {
    long physical = 0;
    void* mapped = 0;
    check(sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), bytes,
                                        MAPPING_ALIGNMENT, 0, &physical) == 0 &&
              sceKernelMapDirectMemory(&mapped, bytes, PROT_CPU_AND_GPU_READ_WRITE, 0, physical,
                                       MAPPING_ALIGNMENT) == 0,
          n);
    return mapped;
}

static inline u32 low(const void* p) {
    return (u32)(u64)p;
}

static inline u32 high(const void* p) {
    return (u32)((u64)p >> 32);
}

static inline void wait_for(long queue, u64 ident, short filter, int n) {
    struct kernel_event event = {0, 0, 0, 0, 0, 0};
    int count = 0;
    u32 timeout_us = EVENT_WAIT_US;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us) == 0 && count == 1, n);
    check(event.ident == ident && event.filter == filter, n + 1);
}

// Reads a file of the game folder whole; checks n and n + 1 fail.
static inline void read_file(const char* path, unsigned char* to, u64 bytes, int n) {
    const long fd = sceKernelOpen(path, 0, 0);
    check(fd >= 0, n);
    u64 done = 0;
    while (done < bytes) {
        const long got = sceKernelRead((int)fd, to + done, bytes - done);
        check(got > 0, n + 1);
        done += (u64)got;
    }
    sceKernelClose((int)fd);
}

// The probe's fixed state up to and with its two shaders (checks 1 and 2).
static inline u32* put_probe_state(u32* at, const u32* vs, const u32* ps,
                                   const unsigned char* display) {
    at += sceGnmDrawInitDefaultHardwareState350(at, 256);

    // Colour target 0: the display buffer, linear, 8_8_8_8 sRGB.
    const u32 color0[13] = {
        (u32)((u64)display >> 8),
        SCENE_WIDTH / 8 - 1,                      // pitch in 8-pixel tiles, minus 1
        SCENE_WIDTH * SCENE_HEIGHT / 64 - 1,      // slice in 64-pixel tiles, minus 1
        0,                                        // view: slice 0
        (0xAu << 2) | (6u << 8),                  // info: 8_8_8_8, sRGB, standard swap
        8,                                        // attrib: linear aligned tile mode
        0, 0, 0, 0, 0, 0, 0,
    };
    at = set_context(at, CB_COLOR0_BASE, color0, 13);
    // The driver library follows a target's setup with a NOP carrying its extent.
    at[0] = EXTENT_HINT;
    at[1] = ((u32)SCENE_HEIGHT << 16) | SCENE_WIDTH;
    at += 2;
    at = set_context1(at, CB_TARGET_MASK, 0xF);
    at = set_context1(at, CB_COLOR_CONTROL, (1u << 4) | (0xCCu << 16)); // normal, copy
    at = set_context1(at, CB_BLEND0_CONTROL, 0);
    // No depth or stencil target, no depth test.
    const u32 no_depth[2] = {0, 0};
    at = set_context(at, DB_Z_INFO, no_depth, 2);
    at = set_context1(at, DB_DEPTH_CONTROL, 0);

    const u32 br = ((u32)SCENE_HEIGHT << 16) | SCENE_WIDTH;
    const u32 screen[2] = {0, br};
    at = set_context(at, PA_SC_SCREEN_SCISSOR_TL, screen, 2);
    const u32 window[3] = {0, 0x80000000u, br}; // offset, scissor without the offset
    at = set_context(at, PA_SC_WINDOW_OFFSET, window, 3);
    const u32 scissor[2] = {0x80000000u, br};
    at = set_context(at, PA_SC_GENERIC_SCISSOR_TL, scissor, 2);
    at = set_context(at, PA_SC_VPORT_SCISSOR_0_TL, scissor, 2);
    const u32 depth_range[2] = {FLOAT_ZERO, FLOAT_ONE};
    at = set_context(at, PA_SC_VPORT_ZMIN_0, depth_range, 2);
    const u32 viewport[6] = {scene_viewport[0], scene_viewport[1], scene_viewport[2],
                             scene_viewport[3], FLOAT_HALF, FLOAT_HALF};
    at = set_context(at, PA_CL_VPORT_XSCALE, viewport, 6);
    // Clip control, no culling, every viewport scale and offset on.
    const u32 clip_mode_vte[3] = {0, 0, 0x43F};
    at = set_context(at, PA_CL_CLIP_CNTL, clip_mode_vte, 3);
    at = set_context1(at, SPI_PS_INPUT_CNTL_0, 0);
    at = set_context1(at, VGT_SHADER_STAGES_EN, 0);
    const u32 triangle_list = 4;
    at = set_regs(at, OP_SET_UCONFIG_REG, VGT_PRIMITIVE_TYPE - UCONFIG_BASE, &triangle_list, 1);
    at[0] = type3(OP_NUM_INSTANCES, 2);
    at[1] = 1;
    at += 2;

    // Vertex shader: 12 VGPRs, 16 SGPRs, 4 user SGPRs; one parameter, a
    // four-component position.
    const u32 vs_regs[8] = {(u32)((u64)vs >> 8), 0, 0x42, 4u << 1, 0, 4, 0, 0};
    check(sceGnmSetVsShader(at, 29, vs_regs, 0) == 0, 1);
    at += 29;
    // Pixel shader: 8 VGPRs, 24 SGPRs, 12 user SGPRs, perspective centre I/J, one parameter,
    // a 16-bit-float colour export, all channels.
    const u32 ps_regs[12] = {(u32)((u64)ps >> 8), 0, 0x81, 12u << 1, 0, 4, 0x2, 0x2, 1, 0,
                             0, 0xF};
    check(sceGnmSetPsShader350(at, 40, ps_regs) == 0, 2);
    at += 40;
    return at;
}

// The vertex shader's user data: the fetch subroutine and a vertex table.
static inline u32* put_vertex_user_data(u32* at, const u32* fetch, const u32* vertex_table) {
    const u32 vs_user[4] = {low(fetch), high(fetch), low(vertex_table), high(vertex_table)};
    return set_regs(at, OP_SET_SH_REG, SPI_SHADER_USER_DATA_VS_0 - SH_BASE, vs_user, 4);
}

// The pixel shader's user data: the probe's texture and sampler.
static inline u32* put_texture_user_data(u32* at, const unsigned char* texture) {
    // T#: a 2D 8_8_8_8 sRGB mip chain in the scene's tile mode, viewed from
    // the sampled level on; S#: clamped, point sampling.
    const u32 size_minus_1 = SCENE_TEXTURE_BASE_SIZE - 1;
    const u32 ps_user[12] = {
        (u32)((u64)texture >> 8),
        ((u32)((u64)texture >> 40) & 0xFF) | (10u << 20) | (9u << 26),
        size_minus_1 | (size_minus_1 << 14),
        4u | (5u << 3) | (6u << 6) | (7u << 9) | (SCENE_SAMPLED_LEVEL << 12) |
            ((SCENE_TEXTURE_LEVELS - 1) << 16) | (SCENE_TEXTURE_TILE_MODE << 20) | (9u << 28),
        size_minus_1 << 13,
        0,
        0,
        0,
        2u | (2u << 3) | (2u << 6),
        0,
        0,
        0,
    };
    return set_regs(at, OP_SET_SH_REG, SPI_SHADER_USER_DATA_PS_0 - SH_BASE, ps_user, 12);
}

// The end-of-pipe event writes value to the label, then interrupts.
static inline u32* put_end_of_pipe(u32* at, volatile u32* label_at, u32 value) {
    const u64 label = (u64)label_at;
    at[0] = type3(OP_EVENT_WRITE_EOP, 6);
    at[1] = EVENT_CACHE_FLUSH_AND_INV_TS | (5u << 8);
    at[2] = (u32)label;
    at[3] = ((u32)(label >> 32) & 0xFFFF) | (2u << 24) | (1u << 29);
    at[4] = value;
    at[5] = 0;
    return at + 6;
}

// The flip placeholder the driver fills in at the end.
static inline u32* put_flip_placeholder(u32* at) {
    at[0] = 0xC03E1000;
    at[1] = PLACEHOLDER_MARKER;
    for (u32 i = 2; i < PLACEHOLDER_DWORDS; ++i) {
        at[i] = 0;
    }
    return at + PLACEHOLDER_DWORDS;
}
