#include "shader_recompiler/ir/passes/srt_walker_code.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/ranges.h>
#include <xbyak/xbyak.h>
#include <Zydis/Zydis.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/logging/log.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "core/signals.h"
#include "shader_recompiler/ir/passes/srt_walker_validator.h"

namespace Shader {

namespace {

constexpr size_t ArenaSize = 0x2000000;

// The arena, made on first use: xbyak allocates it with mmap and makes it
// readable, writable and executable. One mutex covers every append from
// reading the end to finalising; the end is published for the fault
// patcher's range test, which takes no lock.
struct WalkerArena {
    Xbyak::CodeGenerator code{ArenaSize};
    std::mutex append_mutex;
    std::atomic<const u8*> end{code.getCode()};

    const u8* Start() const {
        return code.getCode();
    }
};

WalkerArena& Arena() {
    static WalkerArena arena;
    return arena;
}

} // namespace

u8* RegisterWalkerCode(const u8* ptr, u64 size, u32 flattened_bufsize_dw) {
    if (!Optimization::IsValidSrtWalker({ptr, size}, flattened_bufsize_dw)) {
        return nullptr;
    }
    Optimization::EnsureSrtFaultHandler();
    WalkerArena& arena = Arena();
    std::scoped_lock lock{arena.append_mutex};
    const size_t used = arena.code.getSize();
    if (size > ArenaSize - used) {
        LOG_ERROR("Render.Recompiler", "Walker code arena is full: {} of {} bytes used", used,
                  ArenaSize);
        return nullptr;
    }
    u8* const start = const_cast<u8*>(arena.code.getCurr());
    for (u64 i = 0; i < size; ++i) {
        arena.code.db(ptr[i]);
    }
    arena.code.ready();
    arena.end.store(arena.code.getCurr(), std::memory_order_release);
    return start;
}

namespace Optimization {

namespace {

constexpr u8 XorRdiRdi[3] = {0x48, 0x31, 0xFF};
constexpr u8 XorR10dR10d[3] = {0x45, 0x31, 0xD2};
constexpr u8 Nop = 0x90;

} // namespace

void EnsureSrtFaultHandler() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        (void)Arena();
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            SrtWalkerSignalHandler, 1);
    });
}

bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    WalkerArena& arena = Arena();
    u8* const rip = static_cast<u8*>(Common::GetRip(context));
    if (rip < arena.Start() || rip >= arena.end.load(std::memory_order_acquire)) {
        return false;
    }
    static std::mutex patch_mutex;
    std::scoped_lock lock{patch_mutex};
    if (std::memcmp(rip, XorRdiRdi, 3) == 0 || std::memcmp(rip, XorR10dR10d, 3) == 0) {
        return true; // another thread patched this load meanwhile
    }
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const ZyanStatus status =
        Common::Singleton<Common::DecoderImpl>::Instance()->decodeInstruction(inst, operands, rip);
    ASSERT_MSG(ZYAN_SUCCESS(status) && inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
                   operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY && inst.length >= 3,
               "Walker fault at {} is not at a load: {:02x}", fmt::ptr(rip),
               fmt::join(rip, rip + 8, " "));
    const u8* patch;
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        patch = XorRdiRdi;
        break;
    case ZYDIS_REGISTER_R10D:
        patch = XorR10dR10d;
        break;
    default:
        UNREACHABLE_MSG("Unsupported register for SRT walker patch");
    }
    // The filler first, the three zeroing bytes last, so the instruction's
    // start changes only once its tail is ready.
    std::memset(rip + 3, Nop, inst.length - 3);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(rip, patch, 3);
    LOG_WARNING("Render.Recompiler", "Patched SRT walker at {}, fault address {}",
                fmt::ptr(rip), fault_address);
    return true;
}

} // namespace Optimization

} // namespace Shader
