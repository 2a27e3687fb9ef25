/*
 * Lays out a shader's resources and user data for binding, and follows user data into guest memory
 * to fetch tessellation constants. AddBindings and PushUd both advance the user_data counter by
 * the number of bits in ud_mask, so running both on the same counters would move it twice. PushUd
 * and ReadTessConstantBuffer read through UserData, which prefers the thread's snapshot, whereas
 * RefreshFlatBuf copies the record's own user_data.
 */
#include "shader_recompiler/info.h"

#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace Shader {

void Info::AddBindings(Backend::Bindings& bindings) const {
    const auto count = [](const auto& list) { return static_cast<u32>(list.size()); };
    bindings.buffer += count(buffers);
    bindings.unified += count(buffers) + count(images) + count(samplers);
    bindings.user_data += static_cast<u32>(std::popcount(ud_mask.mask));
}

void Info::PushUd(Backend::Bindings& bindings, PushData& push) const {
    const std::span<const u32> words = UserData();
    // Clearing the lowest set bit each round visits the registers in ascending order: mask 0b1010
    // puts registers 1 and 3 into the next two slots. A register beyond the user data still takes
    // its slot, as 0, which keeps the later ones in place.
    for (u32 mask = ud_mask.mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        ASSERT(reg <= 15 && bindings.user_data <= 15);
        push.ud_regs[bindings.user_data++] = reg < words.size() ? words[reg] : 0;
    }
}

void Info::RefreshFlatBuf() {
    flattened_ud_buf.resize(srt_info.flattened_bufsize_dw);
    ASSERT(user_data.size() <= NumUserDataRegs && NumUserDataRegs <= flattened_ud_buf.size());
    // resize keeps earlier contents, so the words past a shorter user_data have to be cleared.
    std::fill_n(flattened_ud_buf.begin(), NumUserDataRegs, 0u);
    std::copy(user_data.begin(), user_data.end(), flattened_ud_buf.begin());
    if (srt_info.walker_func != nullptr) {
        // The walker reads its root pointers from the full 16-word copy, never
        // past the end of shorter user data.
        srt_info.walker_func(flattened_ud_buf.data(), flattened_ud_buf.data());
    }
}

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& buffer) const {
    ASSERT(tess_consts_dword_offset >= 0);
    // Cleared first, so that each early return below leaves zeros.
    buffer = {};
    const std::span<const u32> words = UserData();
    const auto offset = static_cast<u64>(tess_consts_dword_offset);
    constexpr u64 Mask48 = (u64{1} << 48) - 1;
    constexpr u64 Mask40 = (u64{1} << 40) - 1;
    u64 base_address;
    if (tess_consts_ptr_base == IR::ScalarReg::Max) {
        if (offset + 2 > words.size()) {
            return;
        }
        base_address = (words[offset] | u64{words[offset + 1]} << 32) & Mask40;
    } else {
        const auto ptr_base = static_cast<size_t>(tess_consts_ptr_base);
        if (ptr_base + 2 > words.size()) {
            return;
        }
        const u64 table = (words[ptr_base] | u64{words[ptr_base + 1]} << 32) & Mask48;
        // A table address below 0x10000 counts as missing.
        if ((table >> 16) == 0) {
            return;
        }
        // The table and the buffer are guest memory named by user data.
        const VAddr entry = table + 4 * offset;
        if (!Gcn::IsGuestRangeReadable(entry, 8)) {
            return;
        }
        u64 value;
        std::memcpy(&value, reinterpret_cast<const void*>(entry), sizeof(value));
        base_address = value & Mask40;
    }
    if (base_address == 0 || !Gcn::IsGuestRangeReadable(base_address, sizeof(buffer))) {
        return;
    }
    std::memcpy(&buffer, reinterpret_cast<const void*>(base_address), sizeof(buffer));
}

} // namespace Shader
