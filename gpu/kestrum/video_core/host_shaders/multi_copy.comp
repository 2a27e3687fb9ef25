#version 450
// Many buffer copies in one dispatch: work group g copies the words of
// region g from the source to the destination, 64 words at a time per pass.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint count;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

// (source word, destination word, word count, unused), relative to the
// bound ranges.
layout(std430, set = 0, binding = 2) readonly buffer Regions {
    uvec4 regions[];
};

void main() {
    const uint group = gl_WorkGroupID.x;
    if (group >= count) {
        return;
    }
    const uvec4 region = regions[group];
    for (uint i = gl_LocalInvocationID.x; i < region.z; i += 64) {
        dst[region.y + i] = src[region.x + i];
    }
}
