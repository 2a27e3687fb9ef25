#pragma once

// The guest GPU driver library (libSceGnmDriver): entries that write PM4
// packets into the game's command buffers, and the query and debug entries
// that answer fixed results. The entries write only the region the game
// hands them and keep no state beyond the built-in shaders' registers.

#include <atomic>

#include "common/types.h"

namespace Libraries::GnmDriver {

// The game's SDK version; chooses the context-state form.
extern s32 sdk_version;
// 0 until the first tessellation-factor ring query.
extern std::atomic<VAddr> tessellation_factors_ring_addr;

// The driver's error results.
inline constexpr s32 ORBIS_GNM_ERROR_FAILURE = static_cast<s32>(0x8EEE00FF);
inline constexpr s32 ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED = static_cast<s32>(0x80D13FFF);
inline constexpr s32 ORBIS_GNM_ERROR_CAPTURE_RAZOR_NOT_LOADED = static_cast<s32>(0x80D15001);
inline constexpr s32 ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL = static_cast<s32>(0x80D1500F);

enum class ShaderStages : u32 { Cs = 0, Ps = 1, Vs = 2, Gs = 3, Es = 4, Hs = 5, Ls = 6, Max = 7 };

// Draw, dispatch and wait builders: 0, or -1 with nothing written.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, uintptr_t index_addr, u32 flags,
                    u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset,
                                 u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                            u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, VAddr args, u32 modifier);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, uintptr_t addr, u32 mask, u32 cmp_func,
                               u32 ref);
// Unsupported: the fatal stop.
s32 sceGnmDrawIndexMultiInstanced();
s32 sceGnmDrawIndirectCountMulti();

// Shader setters: 0, or -1 with nothing written.
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);

// Default state: the dwords written, or 0 for a wrong size.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextStateInternalSize();

// Markers, the flip wait and VGT control: 0, or -1 with nothing written.
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);
s32 sceGnmGetOffChipTessellationBufferSize();
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();

// Query, debug and unsupported entries.
#define ZOV_GNM_STUB(group, type, name, nid, params) type name params;
#define ZOV_GNM_STUB_COMPUTED ZOV_GNM_STUB
#include "core/libraries/gnmdriver/gnm_stubs.inc"
#undef ZOV_GNM_STUB_COMPUTED
#undef ZOV_GNM_STUB

} // namespace Libraries::GnmDriver
