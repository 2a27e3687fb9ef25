// The frame benchmark's triangles, for its guest and its raw Vulkan side
// alike: draw i's three vertices are the probe's triangle shrunk to a cell
// of a grid over the screen, four floats each (clip x and y, texture u and v).
#pragma once

#define FRAME_GRID 64
#define FRAME_TRIANGLE_SCALE 0.05f

static inline void frame_triangle(unsigned draw, const float probe[3][4], float out[3][4]) {
    const unsigned cell = draw % (FRAME_GRID * FRAME_GRID);
    const float x = -1.0f + (2.0f * (float)(cell % FRAME_GRID) + 1.0f) / FRAME_GRID;
    const float y = -1.0f + (2.0f * (float)(cell / FRAME_GRID) + 1.0f) / FRAME_GRID;
    for (int v = 0; v < 3; ++v) {
        out[v][0] = x + probe[v][0] * FRAME_TRIANGLE_SCALE;
        out[v][1] = y + probe[v][1] * FRAME_TRIANGLE_SCALE;
        out[v][2] = probe[v][2];
        out[v][3] = probe[v][3];
    }
}
