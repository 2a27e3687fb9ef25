#version 450
// Collects the set bits of the fault buffer (one bit per sparse page of guest
// memory that a shader touched while no buffer backed it) into a list of page
// addresses, and clears the bitmap. One invocation per 32-page word.
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer FaultBuffer {
    uint fault_buffer[];
};

// Slot 0 holds the count of slots tried (it may pass MAX_PAGE_FAULTS); slot
// i >= 1 the address of the i-th faulted page.
layout(std430, set = 0, binding = 1) buffer FaultList {
    uint count;
    uint zero;
    uint64_t entries[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    // Whole workgroups may run past the bitmap's last word.
    if (id >= fault_buffer.length()) {
        return;
    }
    uint word = fault_buffer[id];
    fault_buffer[id] = 0u;
    while (word != 0u) {
        const uint index = atomicAdd(count, 1u) + 1u;
        if (index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        entries[index - 1u] = uint64_t(id * 32u + bit) << CACHING_PAGEBITS;
    }
}
