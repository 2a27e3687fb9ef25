// Hand-written test programs: each label starts a program. Branch offsets
// are in dwords from the end of the branch.

three:
  s_mov_b32 s0, s1
  s_nop 0
  s_endpgm

// The first branch goes to the next instruction, which another branch
// targets too.
branch_next:
  s_cmp_eq_u32 s0, s1
  s_cbranch_scc1 0
  s_mov_b32 s2, 0
  s_cmp_eq_u32 s2, s3
  s_cbranch_scc0 -3
  s_endpgm

// The S_SETPC_B64 pattern with S_GETPC_B64 at byte 0x100.
setpc_add:
  .rept 64
  s_nop 0
  .endr
  s_getpc_b64 s[4:5]
  s_add_u32 s4, s4, 0x140
  s_addc_u32 s5, s5, 0
  s_setpc_b64 s[4:5]
  .rept 76
  s_nop 0
  .endr
  s_endpgm

setpc_sub:
  .rept 64
  s_nop 0
  .endr
  s_getpc_b64 s[4:5]
  s_sub_u32 s4, s4, 0x100
  s_subb_u32 s5, s5, 0
  s_setpc_b64 s[4:5]
  s_endpgm

setpc_register:
  .rept 64
  s_nop 0
  .endr
  s_getpc_b64 s[4:5]
  s_add_u32 s4, s4, s6
  s_addc_u32 s5, s5, 0
  s_setpc_b64 s[4:5]
  s_endpgm

split_scope:
  s_and_saveexec_b64 s[0:1], vcc
  v_mov_b32 v0, v1
  v_add_f32 v0, v0, v1
  s_mov_b64 exec, s[0:1]
  s_endpgm

empty_scope:
  s_and_saveexec_b64 s[0:1], vcc
  s_andn2_b64 exec, s[2:3], exec
  v_mov_b32 v0, v1
  s_endpgm

lane_read_scope:
  s_and_saveexec_b64 s[0:1], vcc
  v_readfirstlane_b32 s2, v0
  s_add_u32 s3, s2, 1
  s_mov_b64 exec, s[0:1]
  s_endpgm

unreachable:
  s_branch 3
  s_mov_b32 s0, 1
  s_branch 0
  s_mov_b32 s1, 2
  s_endpgm

// A compare writing EXEC ends a block because the loop head follows it.
cmpx_before_label:
  s_mov_b32 s0, 0
  v_cmpx_lt_f32 vcc, v0, v1
  s_add_u32 s0, s0, 1
  s_cmp_lt_u32 s0, 4
  s_cbranch_scc1 -3
  s_endpgm

branch_past_end:
  s_branch 5
  s_endpgm

branch_into_literal:
  s_branch 1
  s_add_u32 s0, s0, 0x1234
  s_endpgm

no_end:
  s_mov_b32 s0, 1
  s_nop 0

one_block:
  s_mov_b32 s0, 1
  s_endpgm

if_scc1:
  s_cmp_eq_u32 s0, s1
  s_cbranch_scc1 1
  s_mov_b32 s2, 5
  s_endpgm

loop_back:
  s_mov_b32 s0, 3
  s_sub_u32 s0, s0, 1
  s_cmp_lg_u32 s0, 0
  s_cbranch_scc1 -3
  s_endpgm

scalar_memory:
  s_load_dwordx4 s[8:11], s[2:3], 0x3
  s_load_dword s12, s[2:3], s20
  s_load_dword s13, s[2:3], 0x100
  s_buffer_load_dword s14, s[4:7], 0x1
  s_memtime s[16:17]
  s_endpgm

program_flow:
  s_nop 0
  s_nop 0
  s_getpc_b64 s[0:1]
  s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
  s_sendmsg 0x2
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_barrier
  s_waitcnt 0
  s_wqm_b64 s[4:5], s[6:7]
  s_endpgm

untranslated:
  v_sad_u8 v4, v0, v1, v2
  s_endpgm

swappc:
  s_swappc_b64 s[2:3], s[4:5]
  s_endpgm

with_first_word:
  s_mov_b32 vcc_hi, 0x12345678
  s_mov_b32 s0, 1
  s_endpgm

fetch_three:
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_load_dwordx4 s[16:19], s[2:3], 0x8
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
  buffer_load_format_xyzw v[12:15], v3, s[16:19], 0 idxen offset:260
  s_setpc_b64 s[0:1]

fetch_typed:
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  v_add_i32 v0, vcc, s18, v0
  tbuffer_load_format_xy v[4:5], v0, s[8:11], dfmt:5, nfmt:7, 0 idxen
  s_setpc_b64 s[0:1]

fetch_caller:
  s_mov_b32 vcc_hi, 0x12345678
  s_swappc_b64 s[2:3], s[4:5]
  s_endpgm

// Program-flow instructions without a translation, each reported by name.
flow_getreg:
  s_getreg_b32 s0, hwreg(HW_REG_MODE)
flow_setreg:
  s_setreg_b32 hwreg(HW_REG_MODE), s0
flow_setreg_imm32:
  s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1234
flow_sleep:
  s_sleep 1
flow_icache_inv:
  s_icache_inv
flow_sendmsghalt:
  s_sendmsghalt sendmsg(MSG_INTERRUPT)
