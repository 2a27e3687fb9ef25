"""Camera motion vectors computed through world space, for the motion pass test.

A view-space point (x, y, z), z > 0 in front, lands at normalised x = proj0 x / z,
y = proj1 y / z, stored depth = proj2 + proj3 / z; depth 1 is sky, a direction.
A view matrix is [R | -R pos] (three rows of four), its inverse [R^T | pos].

Per case: "case <name> <width> <height> <jitter x> <jitter y>", then the lines
"view", "inv_view", "proj", "prev_view", "prev_inv_view", "prev_proj" with their
values, then one line per pixel in row order: "<depth> <motion x> <motion y>",
the motion in render pixels from the pixel's unjittered position to the same
surface in the previous frame, x right and y down the rows.
"""
import math

WIDTH, HEIGHT = 24, 16
PROJ = (1.2, -1.8, 1.0, -0.1)


def rotation(yaw, pitch):
    cy, sy = math.cos(yaw), math.sin(yaw)
    cp, sp = math.cos(pitch), math.sin(pitch)
    about_y = [[cy, 0, -sy], [0, 1, 0], [sy, 0, cy]]
    about_x = [[1, 0, 0], [0, cp, sp], [0, -sp, cp]]
    return [[sum(about_x[i][k] * about_y[k][j] for k in range(3)) for j in range(3)]
            for i in range(3)]


def camera(position, yaw, pitch):
    r = rotation(yaw, pitch)
    moved = [sum(r[i][k] * position[k] for k in range(3)) for i in range(3)]
    view = [v for i in range(3) for v in (r[i][0], r[i][1], r[i][2], -moved[i])]
    inverse = [v for i in range(3) for v in (r[0][i], r[1][i], r[2][i], position[i])]
    return r, view, inverse


def depth_at(x, y):
    if (x + 2 * y) % 5 == 0:
        return 1.0
    return 0.9 + 0.09 * ((x * 7 + y * 3) % 10) / 10.0


def emit(name, current, previous, proj, prev_proj, jitter):
    r, view, inverse = camera(*current)
    pr, prev_view, prev_inverse = camera(*previous)
    print("case", name, WIDTH, HEIGHT, *jitter)
    for label, values in (("view", view), ("inv_view", inverse), ("proj", proj),
                          ("prev_view", prev_view), ("prev_inv_view", prev_inverse),
                          ("prev_proj", prev_proj)):
        print(label, *(f"{v:.9g}" for v in values))
    position, previous_position = current[0], previous[0]
    for y in range(HEIGHT):
        for x in range(WIDTH):
            d = depth_at(x, y)
            u = (x + 0.5 - jitter[0]) / WIDTH
            v = (y + 0.5 - jitter[1]) / HEIGHT
            nx, ny = 2 * u - 1, 2 * v - 1
            sky = d >= 1.0
            z = 1.0 if sky else proj[3] / (d - proj[2])
            point = (nx * z / proj[0], ny * z / proj[1], z)
            # View space to world: R^T point (+ position for a point).
            world = [sum(r[k][i] * point[k] for k in range(3)) for i in range(3)]
            if not sky:
                world = [world[i] + position[i] for i in range(3)]
                world = [world[i] - previous_position[i] for i in range(3)]
            seen = [sum(pr[i][k] * world[k] for k in range(3)) for i in range(3)]
            pu = (prev_proj[0] * seen[0] / seen[2]) * 0.5 + 0.5
            pv = (prev_proj[1] * seen[1] / seen[2]) * 0.5 + 0.5
            print(f"{d:.9g}", f"{(pu - u) * WIDTH:.9g}", f"{(pv - v) * HEIGHT:.9g}")


base = ((1.0, 2.0, 3.0), 0.3, 0.1)
emit("identical", base, base, PROJ, PROJ, (0.0, 0.0))
emit("translated", base, ((1.3, 1.8, 2.6), 0.3, 0.1), PROJ, PROJ, (0.25, -0.375))
emit("rotated", base, ((1.0, 2.0, 3.0), 0.36, 0.07), PROJ, (1.25, -1.8, 1.0, -0.1),
     (-0.125, 0.3125))
