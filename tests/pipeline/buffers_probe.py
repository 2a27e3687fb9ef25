#!/usr/bin/env python3
"""GLSL compute shader with N storage buffers at bindings 0..N-1, one binding
each as the pipelines number buffer resources: binding 0 receives the sum of
the others plus the first push word."""
import sys

n = int(sys.argv[1])
lines = ["#version 450", "layout(local_size_x = 1) in;",
         "layout(push_constant) uniform Push { uint words[32]; } pc;"]
for i in range(n):
    lines.append(f"layout(set = 0, binding = {i}, std430) buffer B{i} {{ uint v; }} b{i};")
lines.append("void main() {")
lines.append("    uint sum = pc.words[0];")
for i in range(1, n):
    lines.append(f"    sum += b{i}.v;")
lines.append("    b0.v = sum;")
lines.append("}")
print("\n".join(lines))
