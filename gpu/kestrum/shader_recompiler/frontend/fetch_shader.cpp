/*
 * Recovers a vertex shader's input layout by decoding the guest subroutine that fetches its
 * vertices. ParseFetchShader finds the subroutine through user data, returns the cached parse
 * while the guest words still match it, and otherwise decodes and stores a new one.
 * VertexAttribute::GetSharp later turns one parsed attribute into a buffer descriptor. The cache
 * and scratch records are per thread and need no lock; only the range check is shared between
 * threads.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "zov_toggles.h"

namespace Shader::Gcn {

namespace {

// While this is null, every range counts as readable.
std::atomic<GuestRangeCheck> range_check{nullptr};

struct CachedParse {
    std::vector<u32> code; // the subroutine's words when it was parsed
    FetchShaderData data;
};

// Keyed by guest address, whose contents can change, so a hit counts only after its words are
// compared.
thread_local std::unordered_map<const u32*, CachedParse> cache;
// The subroutine's words and parse as last read from guest memory.
thread_local std::array<u32, MaxFetchShaderBytes / 4> guest_words;
thread_local FetchShaderData parse_scratch;

// A plain word copy the compiler keeps out of line, so that nothing of this
// file's frames is live across a guest-memory fault.
[[gnu::noinline]] void CopyGuestWords(u32* dst, const u32* src, size_t count) {
    // Volatile makes each word a separate read, so the loop can't be turned into a memcpy call.
    const volatile u32* from = src;
    for (size_t i = 0; i < count; ++i) {
        dst[i] = from[i];
    }
}

// Where a descriptor was loaded from: a dword offset from the pointer held in the SGPR pair
// starting at base_sgpr.
struct VsharpLoad {
    u32 dword_offset;
    u32 base_sgpr;
};

bool IsTypedLoad(Opcode opcode) {
    return opcode == Opcode::TBUFFER_LOAD_FORMAT_X || opcode == Opcode::TBUFFER_LOAD_FORMAT_XY ||
           opcode == Opcode::TBUFFER_LOAD_FORMAT_XYZ ||
           opcode == Opcode::TBUFFER_LOAD_FORMAT_XYZW;
}

// Decodes up to the returning S_SETPC_B64 within `window` words into data,
// which starts empty; false when the subroutine does not return in time.
bool Parse(const u32* code, size_t window, FetchShaderData& data) {
    // Indexed by the first destination SGPR of each scalar load; a later load to the same register
    // replaces the earlier one.
    std::array<VsharpLoad, static_cast<size_t>(IR::ScalarReg::Max)> loads{};
    u8 semantic = 0;
    GcnDecodeContext decoder;
    GcnCodeSlice slice(code, code + window);
    // Two words hold any instruction: fewer left may cut one off.
    while (slice.remaining() >= 2) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        // Counted in bytes and before the return test, so the size includes the S_SETPC_B64
        // itself.
        data.size += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            return true;
        }
        if (inst.inst_class == InstClass::ScalarMemRd) {
            const u32 reg = inst.dst[0].code;
            if (reg < loads.size()) {
                // The base field counts SGPR pairs: a code of 3 means the pointer is in s6 and s7.
                loads[reg] = {static_cast<u32>(inst.control.smrd.offset), inst.src[0].code * 2};
            }
            continue;
        }
        if (inst.opcode == Opcode::V_ADD_I32) {
            const auto sgpr = static_cast<s8>(inst.src[0].code);
            // An add into v0 gives the vertex offset and one into v3 the instance offset; any
            // other destination stops.
            if (inst.dst[0].code == 0) {
                data.vertex_offset_sgpr = sgpr;
            } else if (inst.dst[0].code == 3) {
                data.instance_offset_sgpr = sgpr;
            } else {
                UNREACHABLE();
            }
            continue;
        }
        if (inst.inst_class == InstClass::VectorMemBufFmt) {
            // The resource field counts groups of four SGPRs: a code of 2 means s8, which finds
            // the load that wrote s8.
            const u32 vsharp_reg = inst.src[2].code * 4;
            const VsharpLoad load = vsharp_reg < loads.size() ? loads[vsharp_reg] : VsharpLoad{};
            const bool typed = IsTypedLoad(inst.opcode);
            // Semantics are numbered in the order of the fetches, from 0.
            data.attributes.push_back(VertexAttribute{
                .semantic = semantic++,
                .dest_vgpr = static_cast<u8>(inst.src[1].code),
                .num_elements = static_cast<u8>(inst.control.mubuf.count),
                .sgpr_base = static_cast<u8>(load.base_sgpr),
                .dword_offset = static_cast<u8>(load.dword_offset),
                .instance_data = static_cast<u8>(inst.src[0].code),
                .inst_offset = static_cast<u8>(inst.control.mubuf.offset & 0xFF),
                .data_format = static_cast<u8>(typed ? inst.control.mtbuf.dfmt : 0),
                .num_format = static_cast<u8>(typed ? inst.control.mtbuf.nfmt : 0),
            });
        }
    }
    return false;
}

// How many words from code can be read: the whole bound, else up to the
// end of code's page.
size_t ReadableWindow(const u32* code) {
    const auto address = reinterpret_cast<VAddr>(code);
    if (IsGuestRangeReadable(address, MaxFetchShaderBytes)) {
        return MaxFetchShaderBytes / 4;
    }
    constexpr VAddr PageSize = 4096;
    // For an address ending in 0xF80, 0x80 bytes are left in the page, a window of 32 words.
    const VAddr page_left = PageSize - (address & (PageSize - 1));
    if (!IsGuestRangeReadable(address, page_left)) {
        // An empty window makes Parse fail before it reads a word.
        return 0;
    }
    return static_cast<size_t>(page_left / 4);
}

} // namespace

void SetGuestRangeCheck(GuestRangeCheck check) {
    range_check.store(check, std::memory_order_relaxed);
}

bool IsGuestRangeReadable(VAddr address, u64 size) {
    const GuestRangeCheck check = range_check.load(std::memory_order_relaxed);
    return check == nullptr || check(address, size);
}

const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base) {
    const std::span<const u32> user_data = info.UserData();
    // Widened to 64 bits so that a huge sgpr_base can't wrap past the bound.
    if (static_cast<u64>(sgpr_base) + 2 > user_data.size()) {
        return nullptr;
    }
    const u64 address = user_data[sgpr_base] | static_cast<u64>(user_data[sgpr_base + 1]) << 32;
    return reinterpret_cast<const u32*>(address);
}

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    const u32* code = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    if (code == nullptr || reinterpret_cast<VAddr>(code) % 4 != 0) {
        return std::nullopt;
    }
    if (!ZovToggle::Disabled(ZovToggle::FetchShaderCache)) {
        const auto it = cache.find(code);
        if (it != cache.end()) {
            const std::vector<u32>& words = it->second.code;
            // The range is checked again before the compare, since memory readable at parse time
            // may be gone by now.
            if (IsGuestRangeReadable(reinterpret_cast<VAddr>(code), words.size() * 4) &&
                std::memcmp(words.data(), code, words.size() * 4) == 0) {
                return it->second.data;
            }
        }
    }
    // Guest words are read only into thread-owned records: a fault recovered
    // by a caller while they are read leaves nothing allocated behind.
    FetchShaderData& data = parse_scratch;
    // Parse adds to the size and appends attributes, so the previous parse must be cleared; -1
    // stands for no offset register.
    data.size = 0;
    data.attributes.clear();
    data.vertex_offset_sgpr = -1;
    data.instance_offset_sgpr = -1;
    if (!Parse(code, ReadableWindow(code), data)) {
        // A failed parse isn't cached, so the next call decodes again.
        return std::nullopt;
    }
    CopyGuestWords(guest_words.data(), code, data.size / 4);
    // A full cache is dropped whole; data lives in the scratch record, so clearing doesn't touch
    // it.
    if (cache.size() >= FetchShaderCacheLimit) {
        cache.clear();
    }
    const u32* const parsed = guest_words.data();
    cache.insert_or_assign(code,
                           CachedParse{std::vector<u32>(parsed, parsed + data.size / 4), data});
    return data;
}

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    AmdGpu::Buffer sharp{};
    const std::span<const u32> user_data = info.UserData();
    // This value marks a descriptor that lies in user data itself, with dword_offset as its index
    // there.
    if (sgpr_base == static_cast<u8>(IR::ScalarReg::Max)) {
        if (static_cast<size_t>(dword_offset) + 4 <= user_data.size()) {
            std::memcpy(&sharp, user_data.data() + dword_offset, sizeof(sharp));
        }
    } else if (static_cast<size_t>(sgpr_base) + 2 <= user_data.size()) {
        // Only the low 48 bits of the register pair form the table's address.
        const u64 address =
            (user_data[sgpr_base] | static_cast<u64>(user_data[sgpr_base + 1]) << 32) &
            ((u64{1} << 48) - 1);
        const VAddr sharp_address = address + 4 * static_cast<u64>(dword_offset);
        // Pointers below 64 KiB, null included, are never followed; the descriptor then stays
        // zero.
        if (address >= 0x10000 && IsGuestRangeReadable(sharp_address, sizeof(sharp))) {
            std::memcpy(&sharp, reinterpret_cast<const void*>(sharp_address), sizeof(sharp));
        }
    }
    sharp.base_address = (sharp.base_address + inst_offset) & ((u64{1} << 40) - 1);
    // An untyped load leaves data_format at 0 and keeps the descriptor's own format; a typed load
    // overrides it.
    if (data_format != 0) {
        sharp.data_format = data_format & 0xF;
        sharp.num_format = num_format & 0x7;
    }
    return sharp;
}

} // namespace Shader::Gcn
