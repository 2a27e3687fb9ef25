#pragma once

// Guest programs laid out as the guest's loader leaves them: each one
// 256-byte aligned with its binary-info record right behind the code, in
// memory that counts as guest memory while the object lives.

#include <cstring>
#include <memory>
#include <span>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "common/types.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"

namespace VulkanTest {

// The pipeline cache's files are named after the game: tests play CUSA58213.
inline bool UseGameSerial() {
    Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->initialized = true;
    elf->game_serial = "CUSA58213";
    return true;
}

class GuestShaders {
public:
    static constexpr u64 Bytes = 64 * 1024;

    GuestShaders() : memory{new Block{}}, range{memory->bytes, Bytes} {}

    // Copies the words in with a record carrying hash; returns their address.
    VAddr Add(std::span<const u32> code, u64 hash) {
        used = (used + 255) & ~u64{255};
        auto* at = memory->bytes + used;
        std::memcpy(at, code.data(), code.size_bytes());
        AmdGpu::BinaryInfo info{};
        info.signature = AmdGpu::BinaryInfo::kSignature;
        info.length = static_cast<u32>(code.size_bytes());
        info.shader_hash = hash;
        std::memcpy(at + code.size_bytes(), &info, sizeof(info));
        used += code.size_bytes() + sizeof(info);
        return reinterpret_cast<VAddr>(at);
    }
    // Data the programs read (tables, descriptors); 16-byte aligned.
    template <typename T>
    T* Place(const T& value) {
        used = (used + 15) & ~u64{15};
        auto* at = reinterpret_cast<T*>(memory->bytes + used);
        std::memcpy(static_cast<void*>(at), &value, sizeof(T));
        used += sizeof(T);
        return at;
    }

    // A one-V# vertex table (four floats per record, four records) that the
    // vertex program finds through user data 2-3; returns the V# in place.
    template <typename Program>
    AmdGpu::Buffer* PlaceVertexTable(Program& program) {
        AmdGpu::Buffer buffer{};
        buffer.base_address = 0x10000;
        buffer.stride = 16;
        buffer.num_records = 4;
        buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        AmdGpu::Buffer* sharp = Place(buffer);
        const auto table = reinterpret_cast<VAddr>(sharp);
        program.user_data[2] = static_cast<u32>(table);
        program.user_data[3] = static_cast<u32>(table >> 32);
        return sharp;
    }

    template <typename Program>
    static void Point(Program& program, VAddr address) {
        program.address_lo = static_cast<u32>(address >> 8);
        program.address_hi = static_cast<u32>(address >> 40);
    }

private:
    struct alignas(4096) Block {
        u8 bytes[Bytes];
    };
    std::unique_ptr<Block> memory;
    AmdGpu::GuestMemory::ScopedHostRange range;
    u64 used = 0;
};

} // namespace VulkanTest
