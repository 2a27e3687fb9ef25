// Shader setters: the stage's program registers as SET_SH_REG packets and
// its context registers as SET_CONTEXT_REG packets (NOPs carrying them in
// the update form), then a filler NOP.

#include <algorithm>

#include "core/libraries/gnmdriver/builtin_shaders.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {

namespace {

// The modifier replaces num_sgprs (rsrc1 bits 6-9) and, where allowed,
// vgpr_comp_cnt (bits 24-25).
constexpr u32 kSgprsAndVgprCompCnt = 0x030003C0;
constexpr u32 kSgprs = 0x000003C0;

u32 ApplyModifier(u32 rsrc1, u32 modifier, u32 keep_mask) {
    return modifier == 0 ? rsrc1 : (rsrc1 & keep_mask) | modifier;
}

// The LS keeps vgpr_comp_cnt unless the modifier touches it.
u32 LsKeepMask(u32 modifier) {
    return (modifier & ~kSgprs) == 0 ? ~kSgprs : ~kSgprsAndVgprCompCnt;
}

enum class Dot { No, Yes };

// The dwords of each stage's register block.
constexpr u32 kVsRegs = 7;
constexpr u32 kPsRegs = 12;
constexpr u32 kCsRegs = 7;
constexpr u32 kGsRegs = 7;
constexpr u32 kHsRegs = 7;
constexpr u32 kEsRegs = 4;
constexpr u32 kLsRegs = 4;

// Every setter's packets open with the program address: a SET_SH_REG of
// two registers, whose header is the region check's store.
constexpr u32 kProgramAddressHeader = 0xC0027600u;

bool ProgramRegionWritable(const char* entry, u32* cmdbuf, u32 written) {
    return RegionWritable(entry, cmdbuf, written, kProgramAddressHeader);
}

// A refusal's line; some entries end it with a dot.
[[gnu::cold, gnu::noinline]] bool RefuseBlock(Dot dot, const char* line) {
    LOG_ERROR(kLogClass, "{}{}", line, dot == Dot::Yes ? "." : "");
    return false;
}

// Checks 2 to 4 of the setters that take a register block; step 1 (region)
// is the caller's. The block must be readable and the region writable
// before anything is written; the region's check stores the first dword, so
// it comes last. Inline in each setter, so the checks see its constant
// sizes and masks.
[[gnu::always_inline]] inline bool ValidBlock(const char* entry, const u32* regs, u32 regs_dwords,
                                              u32 modifier, u32 allowed_modifier, Dot dot,
                                              u32* cmdbuf, u32 written) {
    if (regs == nullptr) {
        return dot == Dot::Yes ? RefuseBlock(dot, "Null pointer in shader registers")
                               : RefuseBlock(dot, "Null pointer passed as argument");
    }
    if (!BlockReadable(entry, regs, regs_dwords)) {
        return false;
    }
    if ((modifier & ~allowed_modifier) != 0) {
        return RefuseBlock(dot, "Invalid modifier mask");
    }
    if (regs[1] != 0) {
        return RefuseBlock(dot, "Invalid shader address");
    }
    return ProgramRegionWritable(entry, cmdbuf, written);
}

constexpr u32 kVsSize = 29;
constexpr u32 kPsSize = 40;

// address_hi is 0 for the game's programs, which live below 2^40; only the
// built-in ones in host memory need it.
void WriteVs(u32* cmdbuf, const u32* regs, u32 rsrc1, u32 address_hi, bool update_form) {
    RegisterPacketWriter w{cmdbuf, update_form};
    w.Sh(0x48, {regs[0], address_hi});
    w.Sh(0x4A, {rsrc1, regs[3]});
    w.Context(0x207, {regs[6]});
    w.Context(0x1B1, {regs[4]});
    w.Context(0x1C3, {regs[5]});
    w.Nop(12);
}

void WritePs(u32* cmdbuf, const u32* regs, u32 address_hi, bool update_form) {
    RegisterPacketWriter w{cmdbuf, update_form};
    w.Sh(0x08, {regs[0], address_hi});
    w.Sh(0x0A, {regs[2], regs[3]});
    w.Context(0x1C4, {regs[4], regs[5]});
    w.Context(0x1B3, {regs[6], regs[7]});
    w.Context(0x1B6, {regs[8]});
    w.Context(0x1B8, {regs[9]});
    w.Context(0x203, {regs[10]});
    w.Context(0x08F, {regs[11]});
    w.Nop(12);
}

s32 SetVs(const char* entry, u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier,
          bool update_form) {
    if (cmdbuf == nullptr || size < kVsSize ||
        !ValidBlock(entry, vs_regs, kVsRegs, shader_modifier, kSgprsAndVgprCompCnt, Dot::No,
                    cmdbuf, kVsSize)) {
        return -1;
    }
    WriteVs(cmdbuf, vs_regs, ApplyModifier(vs_regs[2], shader_modifier, ~kSgprsAndVgprCompCnt), 0,
            update_form);
    return 0;
}

// Without a block the stage is switched off: no program, no depth export;
// the 350 forms also enable all colour channels.
s32 SetPs(const char* entry, u32* cmdbuf, u32 size, const u32* ps_regs, bool update_form,
          bool sdk350) {
    if (cmdbuf == nullptr || size < kPsSize) {
        return -1;
    }
    if (ps_regs == nullptr) {
        if (!ProgramRegionWritable(entry, cmdbuf, kPsSize)) {
            return -1;
        }
        RegisterPacketWriter w{cmdbuf, update_form};
        w.Sh(0x08, {0, 0});
        w.Context(0x203, {0});
        if (sdk350) {
            w.ContextAlways(0x08F, {0xF});
            w.Nop(30);
        } else {
            w.Nop(33);
        }
        return 0;
    }
    if (!ValidBlock(entry, ps_regs, kPsRegs, 0, 0, Dot::Yes, cmdbuf, kPsSize)) {
        return -1;
    }
    WritePs(cmdbuf, ps_regs, 0, update_form);
    return 0;
}

s32 SetCs(const char* entry, u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    if (cmdbuf == nullptr || size < 25 ||
        !ValidBlock(entry, cs_regs, kCsRegs, modifier, kSgprs, Dot::Yes, cmdbuf, 25)) {
        return -1;
    }
    RegisterPacketWriter w{cmdbuf};
    w.Sh(0x20C, {cs_regs[0], 0});
    w.Sh(0x212, {ApplyModifier(cs_regs[2], modifier, ~kSgprs), cs_regs[3]});
    w.Sh(0x207, {cs_regs[4], cs_regs[5], cs_regs[6]});
    w.Nop(12);
    return 0;
}

s32 SetGs(const char* entry, u32* cmdbuf, u32 size, const u32* gs_regs, bool update_form) {
    if (cmdbuf == nullptr || size < 29 ||
        !ValidBlock(entry, gs_regs, kGsRegs, 0, 0, Dot::No, cmdbuf, 29)) {
        return -1;
    }
    RegisterPacketWriter w{cmdbuf, update_form};
    w.Sh(0x88, {gs_regs[0], 0});
    w.Sh(0x8A, {gs_regs[2], gs_regs[3]});
    w.Context(0x2E5, {gs_regs[4]});
    w.Context(0x29B, {gs_regs[5]});
    w.Context(0x2E4, {gs_regs[6]});
    w.Nop(12);
    return 0;
}

// The update entry also accepts 29 dwords: its filler then ends one dword
// earlier, so nothing is written past the region.
s32 SetHs(const char* entry, u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config,
          bool update_form) {
    const u32 minimum = update_form ? 29 : 30;
    if (cmdbuf == nullptr || size < minimum ||
        !ValidBlock(entry, hs_regs, kHsRegs, 0, 0, Dot::No, cmdbuf, std::min(size, 30u))) {
        return -1;
    }
    RegisterPacketWriter w{cmdbuf, update_form};
    w.Sh(0x108, {hs_regs[0], 0});
    w.Sh(0x10A, {hs_regs[2], hs_regs[3]});
    w.Context(0x286, {hs_regs[5], hs_regs[6]});
    w.Context(0x2DB, {hs_regs[4]});
    w.Context(0x2D6, {ls_hs_config});
    w.Nop(size >= 30 ? 12 : 11);
    return 0;
}

// The built-in shaders' regions are checked like the game's own setters'.
bool ValidEmbeddedRegion(const char* entry, u32* cmdbuf, u32 size, u32 needed) {
    if (cmdbuf == nullptr) {
        LOG_ERROR(kLogClass, "Null pointer passed as argument");
        return false;
    }
    if (size < needed) {
        LOG_ERROR(kLogClass, "Command buffer of {} dwords cannot hold the built-in shader's {}",
                  size, needed);
        return false;
    }
    return ProgramRegionWritable(entry, cmdbuf, needed);
}

} // namespace

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    LOG_TRACE(kLogClass, "called");
    return SetVs(__func__, cmdbuf, size, vs_regs, shader_modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    LOG_TRACE(kLogClass, "called");
    return SetVs(__func__, cmdbuf, size, vs_regs, shader_modifier, true);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetPs(__func__, cmdbuf, size, ps_regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetPs(__func__, cmdbuf, size, ps_regs, false, true);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetPs(__func__, cmdbuf, size, ps_regs, true, false);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetPs(__func__, cmdbuf, size, ps_regs, true, true);
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetCs(__func__, cmdbuf, size, cs_regs, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    LOG_TRACE(kLogClass, "called");
    return SetCs(__func__, cmdbuf, size, cs_regs, modifier);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size < 20 ||
        !ValidBlock(__func__, es_regs, kEsRegs, shader_modifier, kSgprsAndVgprCompCnt, Dot::No,
                    cmdbuf, 20)) {
        return -1;
    }
    RegisterPacketWriter w{cmdbuf};
    w.Sh(0xC8, {es_regs[0], 0});
    w.Sh(0xCA, {ApplyModifier(es_regs[2], shader_modifier, ~kSgprsAndVgprCompCnt), es_regs[3]});
    w.Nop(12);
    return 0;
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetGs(__func__, cmdbuf, size, gs_regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(kLogClass, "called");
    return SetGs(__func__, cmdbuf, size, gs_regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4) {
    LOG_TRACE(kLogClass, "called");
    return SetHs(__func__, cmdbuf, size, hs_regs, param4, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    LOG_TRACE(kLogClass, "called");
    return SetHs(__func__, cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size < 23 ||
        !ValidBlock(__func__, ls_regs, kLsRegs, shader_modifier, kSgprsAndVgprCompCnt, Dot::No,
                    cmdbuf, 23)) {
        return -1;
    }
    const u32 rsrc1 = ApplyModifier(ls_regs[2], shader_modifier, LsKeepMask(shader_modifier));
    RegisterPacketWriter w{cmdbuf};
    w.Sh(0x148, {ls_regs[0], 0});
    w.Sh(0x14B, {ls_regs[3]});
    w.Sh(0x14A, {rsrc1, ls_regs[3]});
    w.Nop(12);
    return 0;
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*shader_modifier*/) {
    LOG_TRACE(kLogClass, "called");
    const u32* regs = BuiltinShaders::VsRegs(shader_id);
    if (regs == nullptr) {
        LOG_ERROR(kLogClass, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    if (!ValidEmbeddedRegion(__func__, cmdbuf, size, kVsSize)) {
        return -1;
    }
    WriteVs(cmdbuf, regs, regs[2], regs[1], false);
    return 0;
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*shader_modifier*/) {
    LOG_TRACE(kLogClass, "called");
    const u32* regs = BuiltinShaders::PsRegs(shader_id);
    if (regs == nullptr) {
        LOG_ERROR(kLogClass, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    if (!ValidEmbeddedRegion(__func__, cmdbuf, size, kPsSize)) {
        return -1;
    }
    WritePs(cmdbuf, regs, regs[1], false);
    return 0;
}

} // namespace Libraries::GnmDriver
