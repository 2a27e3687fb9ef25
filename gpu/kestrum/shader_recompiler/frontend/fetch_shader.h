#pragma once

// Vertex fetch subroutines: a guest vertex shader calls a small program that
// loads each attribute from a vertex buffer and returns. The host feeds
// vertex input natively, so the subroutine is only recognised: each of its
// buffer loads becomes an attribute record, cached per thread by address
// and checked against the current words.

#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

struct VertexAttribute {
    // What the load indexes by, named by the input VGPR it reads.
    enum InstanceIdType : u8 {
        None = 0,          // v0, the vertex index
        OverStepRate0 = 1, // v1, instance index / step rate 0
        OverStepRate1 = 2, // v2, instance index / step rate 1
        Plain = 3,         // v3, the instance index
    };

    u8 semantic;      // host input attribute Param0 + semantic
    u8 dest_vgpr;     // first VGPR written
    u8 num_elements;  // components loaded
    u8 sgpr_base;     // SGPR pair holding the V#'s address; 104: V# in user data
    u8 dword_offset;  // V#'s offset from that address, in dwords
    u8 instance_data; // InstanceIdType
    u8 inst_offset;   // low 8 bits of the load's byte offset
    u8 data_format;   // typed loads: their formats; 0 = the V#'s own
    u8 num_format;

    // The attribute's V# for the current draw; the null V# when the user
    // data or guest memory cannot supply it.
    AmdGpu::Buffer GetSharp(const Info& info) const;

    bool operator==(const VertexAttribute& other) const {
        return semantic == other.semantic && dest_vgpr == other.dest_vgpr &&
               num_elements == other.num_elements && sgpr_base == other.sgpr_base &&
               dword_offset == other.dword_offset && instance_data == other.instance_data;
    }
};

struct FetchShaderData {
    u32 size = 0; // bytes, the final S_SETPC_B64 included
    std::vector<VertexAttribute> attributes;
    s8 vertex_offset_sgpr = -1;   // added to the vertex index; -1 none
    s8 instance_offset_sgpr = -1; // added to the instance index; -1 none

    bool operator==(const FetchShaderData& other) const {
        return attributes == other.attributes &&
               vertex_offset_sgpr == other.vertex_offset_sgpr &&
               instance_offset_sgpr == other.instance_offset_sgpr;
    }
};

// A subroutine is read up to this many bytes; one that does not return
// within them is not parsed.
inline constexpr u32 MaxFetchShaderBytes = 4096;
// Thread cache size at which it is emptied before the next entry.
inline constexpr size_t FetchShaderCacheLimit = 4096;

// Whether guest memory [address, address + size) can be read. Until the
// memory manager supplies one, every range is accepted.
using GuestRangeCheck = bool (*)(VAddr address, u64 size);
void SetGuestRangeCheck(GuestRangeCheck check);
bool IsGuestRangeReadable(VAddr address, u64 size);

// The subroutine's address from user-data dwords sgpr_base and
// sgpr_base + 1 (this thread's snapshot first); null when they are missing.
const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base);

// Empty when the program calls no subroutine, or when it cannot be read or
// does not return within MaxFetchShaderBytes.
std::optional<FetchShaderData> ParseFetchShader(const Info& info);

} // namespace Shader::Gcn
