// Sea Islands code for the decoder corpus: llvm-mc assembles it at build
// time and the test decodes every line's bytes back against its text.

// SOP2: scalar registers, special registers, inline constants, literals.
s_add_u32 s0, s1, s2
s_sub_u32 s103, s102, s101
s_add_i32 s5, -1, 64
s_sub_i32 s5, -16, 0
s_addc_u32 s7, vcc_lo, vcc_hi
s_subb_u32 m0, exec_lo, exec_hi
s_min_i32 s1, s2, 0x12345678
s_min_u32 s1, 0xffff0000, s3
s_max_i32 s1, s2, 17
s_max_u32 s1, m0, s2
s_cselect_b32 s1, s2, s3
s_cselect_b64 s[0:1], s[2:3], exec
s_and_b32 s1, s2, s3
s_and_b64 s[0:1], exec, s[2:3]
s_or_b32 s1, s2, 0.5
s_or_b64 vcc, s[2:3], -4.0
s_xor_b32 s1, 2.0, s3
s_xor_b64 s[0:1], s[2:3], s[4:5]
s_andn2_b32 s1, s2, s3
s_andn2_b64 exec, exec, s[2:3]
s_orn2_b32 s1, s2, -0.5
s_orn2_b64 s[0:1], s[2:3], 1.0
s_nand_b32 s1, s2, -1.0
s_nand_b64 s[0:1], s[2:3], 4.0
s_nor_b32 s1, s2, -2.0
s_nor_b64 s[0:1], s[2:3], s[4:5]
s_xnor_b32 s1, s2, s3
s_xnor_b64 s[0:1], s[2:3], s[4:5]
s_lshl_b32 s1, s2, 4
s_lshl_b64 s[0:1], s[2:3], s4
s_lshr_b32 s1, s2, 31
s_lshr_b64 s[0:1], s[2:3], 0
s_ashr_i32 s1, s2, s3
s_ashr_i64 s[0:1], s[2:3], 63
s_bfm_b32 s1, s2, s3
s_bfm_b64 s[0:1], s2, s3
s_mul_i32 s1, s2, 0xdeadbeef
s_bfe_u32 s1, s2, 0x80008
s_bfe_i32 s1, s2, s3
s_bfe_u64 s[0:1], s[2:3], s4
s_bfe_i64 s[0:1], s[2:3], 0x100010
s_absdiff_i32 s1, s2, s3
s_add_u32 s0, flat_scratch_lo, flat_scratch_hi
s_add_u32 ttmp0, tba_lo, tma_hi
s_add_u32 s0, ttmp11, scc
s_and_b64 s[0:1], vccz, execz
s_mov_b32 s0, -8
s_mov_b32 s0, 0x80000000

// SOPK: 16-bit immediates, hardware registers, the imm32 literal.
s_movk_i32 s0, 0x1234
s_movk_i32 s1, 0xffff
s_cmovk_i32 s2, 0x7fff
s_cmpk_eq_i32 s3, 0x8000
s_cmpk_lg_i32 s3, 1
s_cmpk_gt_i32 s3, 2
s_cmpk_ge_i32 s3, 3
s_cmpk_lt_i32 s3, 4
s_cmpk_le_i32 s3, 5
s_cmpk_eq_u32 s4, 6
s_cmpk_lg_u32 s4, 7
s_cmpk_gt_u32 s4, 8
s_cmpk_ge_u32 s4, 9
s_cmpk_lt_u32 s4, 10
s_cmpk_le_u32 s4, 11
s_addk_i32 s5, 0xfff0
s_mulk_i32 m0, 12
s_getreg_b32 s6, hwreg(HW_REG_MODE)
s_getreg_b32 s6, hwreg(HW_REG_HW_ID, 8, 4)
s_setreg_b32 hwreg(HW_REG_MODE, 0, 4), s7
s_setreg_b32 hwreg(HW_REG_TRAPSTS, 3, 9), s8
s_setreg_imm32_b32 hwreg(HW_REG_MODE, 0, 4), 0x5
s_setreg_imm32_b32 hwreg(HW_REG_STATUS), 0xcafe

// SOP1
s_mov_b32 s1, s2
s_mov_b32 exec_lo, -1
s_mov_b64 s[0:1], exec
s_mov_b64 exec, s[4:5]
s_mov_b64 vcc, 0
s_cmov_b32 s1, 0x3f800001
s_cmov_b64 s[0:1], s[2:3]
s_not_b32 s1, s2
s_not_b64 s[0:1], vcc
s_wqm_b32 s1, s2
s_wqm_b64 exec, exec
s_brev_b32 s1, s2
s_brev_b64 s[0:1], s[2:3]
s_bcnt0_i32_b32 s1, s2
s_bcnt0_i32_b64 s1, s[2:3]
s_bcnt1_i32_b32 s1, s2
s_bcnt1_i32_b64 s1, exec
s_ff0_i32_b32 s1, s2
s_ff0_i32_b64 s1, s[2:3]
s_ff1_i32_b32 s1, s2
s_ff1_i32_b64 s1, s[2:3]
s_flbit_i32_b32 s1, s2
s_flbit_i32_b64 s1, s[2:3]
s_flbit_i32 s1, s2
s_flbit_i32_i64 s1, s[2:3]
s_sext_i32_i8 s1, s2
s_sext_i32_i16 s1, s2
s_bitset0_b32 s1, s2
s_bitset0_b64 s[0:1], s2
s_bitset1_b32 s1, 5
s_bitset1_b64 s[0:1], s2
s_getpc_b64 s[4:5]
s_setpc_b64 s[4:5]
s_swappc_b64 s[2:3], s[4:5]
s_rfe_b64 s[4:5]
s_and_saveexec_b64 s[0:1], vcc
s_or_saveexec_b64 s[0:1], s[2:3]
s_xor_saveexec_b64 s[0:1], s[2:3]
s_andn2_saveexec_b64 s[0:1], s[2:3]
s_orn2_saveexec_b64 s[0:1], s[2:3]
s_nand_saveexec_b64 s[0:1], s[2:3]
s_nor_saveexec_b64 s[0:1], s[2:3]
s_xnor_saveexec_b64 s[0:1], s[2:3]
s_quadmask_b32 s1, s2
s_quadmask_b64 s[0:1], s[2:3]
s_movrels_b32 s1, s2
s_movrels_b64 s[0:1], s[2:3]
s_movreld_b32 s1, s2
s_movreld_b64 s[0:1], s[2:3]
s_abs_i32 s1, s2

// SOPC
s_cmp_eq_i32 s1, s2
s_cmp_lg_i32 s1, 0x10000
s_cmp_gt_i32 s1, -3
s_cmp_ge_i32 s1, s2
s_cmp_lt_i32 s1, s2
s_cmp_le_i32 m0, s2
s_cmp_eq_u32 s1, s2
s_cmp_lg_u32 s1, 0
s_cmp_gt_u32 s1, s2
s_cmp_ge_u32 s1, s2
s_cmp_lt_u32 s1, 0.5
s_cmp_le_u32 s1, s2
s_bitcmp0_b32 s1, 3
s_bitcmp1_b32 s1, s2
s_bitcmp0_b64 s[0:1], s2
s_bitcmp1_b64 exec, 63

// SOPP: branch offsets and counters.
s_nop 0
s_nop 7
s_endpgm
s_branch 0
s_branch -1
s_branch 0x7fff
s_cbranch_scc0 3
s_cbranch_scc1 -32768
s_cbranch_vccz 12
s_cbranch_vccnz 13
s_cbranch_execz 14
s_cbranch_execnz -5
s_barrier
s_waitcnt vmcnt(0) lgkmcnt(0)
s_waitcnt vmcnt(3)
s_waitcnt expcnt(2) lgkmcnt(1)
s_waitcnt 0
s_sethalt 1
s_sleep 10
s_setprio 3
s_sendmsg 0x22
s_sendmsghalt 0x1
s_trap 2
s_icache_inv
s_incperflevel 1
s_decperflevel 2
s_ttracedata
s_cbranch_cdbgsys 4
s_cbranch_cdbguser 5
s_cbranch_cdbgsys_or_user 6
s_cbranch_cdbgsys_and_user 7

// SMRD: immediate, register and literal offsets; the derived dword count.
s_load_dword s1, s[2:3], 0x10
s_load_dword s5, s[2:3], 0x12345
s_load_dwordx2 s[0:1], s[4:5], s6
s_load_dwordx4 s[0:3], s[4:5], 0xff
s_load_dwordx8 s[0:7], s[100:101], 0
s_load_dwordx16 s[0:15], s[4:5], 0x4
s_buffer_load_dword s1, s[4:7], 0x1
s_buffer_load_dwordx2 s[2:3], s[8:11], m0
s_buffer_load_dwordx4 s[4:7], s[8:11], 0x80
s_buffer_load_dwordx8 s[8:15], s[16:19], s20
s_buffer_load_dwordx16 s[16:31], s[96:99], 0x10000
s_memtime s[0:1]

// VOP2 (32-bit forms): every source kind, literals, lane and carry forms.
v_cndmask_b32_e32 v1, v2, v3, vcc
v_cndmask_b32_e32 v1, 1.0, v3, vcc
v_readlane_b32 s1, v2, s3
v_readlane_b32 s103, v255, 63
v_writelane_b32 v1, s2, 7
v_writelane_b32 v1, m0, 5
v_add_f32 v1, v2, v3
v_add_f32 v1, 0x3f800001, v3
v_add_f32 v1, 1.0, v3
v_add_f32 v1, -4.0, v3
v_add_f32 v255, v255, v255
v_sub_f32 v1, s2, v3
v_subrev_f32 v1, vcc_lo, v3
v_mac_legacy_f32 v1, v2, v3
v_mul_legacy_f32 v1, exec_hi, v3
v_mul_f32 v1, m0, v3
v_mul_i32_i24 v1, -1, v3
v_mul_hi_i32_i24 v1, 64, v3
v_mul_u32_u24 v1, 0, v3
v_mul_hi_u32_u24 v1, v2, v3
v_min_legacy_f32 v1, v2, v3
v_max_legacy_f32 v1, v2, v3
v_min_f32 v1, 0.5, v3
v_max_f32 v1, -0.5, v3
v_min_i32 v1, v2, v3
v_max_i32 v1, v2, v3
v_min_u32 v1, v2, v3
v_max_u32 v1, v2, v3
v_lshr_b32 v1, v2, v3
v_lshrrev_b32 v1, 16, v3
v_ashr_i32 v1, v2, v3
v_ashrrev_i32 v1, 31, v3
v_lshl_b32 v1, v2, v3
v_lshlrev_b32 v1, 2, v3
v_and_b32 v1, 0xffff, v3
v_or_b32 v1, v2, v3
v_xor_b32 v1, v2, v3
v_bfm_b32 v1, v2, v3
v_mac_f32 v1, v2, v3
v_madmk_f32 v1, v2, 0x41200000, v3
v_madmk_f32 v255, v0, 0xbf800000, v255
v_madak_f32 v1, v2, v3, 0x41200000
v_madak_f32 v1, 1.0, v3, 0xc2c80000
v_bcnt_u32_b32 v1, v2, v3
v_mbcnt_lo_u32_b32 v1, -1, 0
v_mbcnt_hi_u32_b32 v1, -1, v2
v_add_i32 v1, vcc, v2, v3
v_sub_i32 v1, vcc, s2, v3
v_subrev_i32 v1, vcc, 0x64, v3
v_addc_u32 v1, vcc, v2, v3, vcc
v_subb_u32 v1, vcc, v2, v3, vcc
v_subbrev_u32 v1, vcc, v2, v3, vcc
v_ldexp_f32 v1, v2, v3
v_cvt_pkaccum_u8_f32 v1, v2, v3
v_cvt_pknorm_i16_f32 v1, v2, v3
v_cvt_pknorm_u16_f32 v1, v2, v3
v_cvt_pkrtz_f16_f32 v1, v2, v3
v_cvt_pk_u16_u32 v1, v2, v3
v_cvt_pk_i16_i32 v1, v2, v3

// VOP1 (32-bit forms)
v_nop
v_mov_b32 v1, v2
v_mov_b32 v1, s103
v_mov_b32 v1, 0xdeadbeef
v_mov_b32 v1, lds_direct
v_readfirstlane_b32 s1, v2
v_readfirstlane_b32 m0, v255
v_cvt_i32_f64 v1, v[2:3]
v_cvt_f64_i32 v[0:1], v2
v_cvt_f32_i32 v1, v2
v_cvt_f32_u32 v1, s2
v_cvt_u32_f32 v1, v2
v_cvt_i32_f32 v1, v2
v_cvt_f16_f32 v1, v2
v_cvt_f32_f16 v1, v2
v_cvt_rpi_i32_f32 v1, v2
v_cvt_flr_i32_f32 v1, v2
v_cvt_off_f32_i4 v1, v2
v_cvt_f32_f64 v1, v[2:3]
v_cvt_f64_f32 v[0:1], v2
v_cvt_f32_ubyte0 v1, v2
v_cvt_f32_ubyte1 v1, v2
v_cvt_f32_ubyte2 v1, v2
v_cvt_f32_ubyte3 v1, v2
v_cvt_u32_f64 v1, v[2:3]
v_cvt_f64_u32 v[0:1], v2
v_trunc_f64 v[0:1], v[2:3]
v_ceil_f64 v[0:1], v[2:3]
v_rndne_f64 v[0:1], s[2:3]
v_floor_f64 v[0:1], v[2:3]
v_fract_f32 v1, v2
v_trunc_f32 v1, v2
v_ceil_f32 v1, v2
v_rndne_f32 v1, v2
v_floor_f32 v1, v2
v_exp_f32 v1, v2
v_log_clamp_f32 v1, v2
v_log_f32 v1, v2
v_rcp_clamp_f32 v1, v2
v_rcp_legacy_f32 v1, v2
v_rcp_f32 v1, v2
v_rcp_iflag_f32 v1, v2
v_rsq_clamp_f32 v1, v2
v_rsq_legacy_f32 v1, v2
v_rsq_f32 v1, v2
v_rcp_f64 v[0:1], v[2:3]
v_rcp_clamp_f64 v[0:1], v[2:3]
v_rsq_f64 v[0:1], v[2:3]
v_rsq_clamp_f64 v[0:1], v[2:3]
v_sqrt_f32 v1, v2
v_sqrt_f64 v[0:1], v[2:3]
v_sin_f32 v1, v2
v_cos_f32 v1, v2
v_not_b32 v1, v2
v_bfrev_b32 v1, v2
v_ffbh_u32 v1, v2
v_ffbl_b32 v1, v2
v_ffbh_i32 v1, v2
v_frexp_exp_i32_f64 v1, v[2:3]
v_frexp_mant_f64 v[0:1], v[2:3]
v_fract_f64 v[0:1], v[2:3]
v_frexp_exp_i32_f32 v1, v2
v_frexp_mant_f32 v1, v2
v_movreld_b32 v1, v2
v_movrels_b32 v1, v2
v_movrelsd_b32 v1, v2

// VOPC (32-bit forms): a sample of every block of the compare space.
v_cmp_f_f32 vcc, v1, v2
v_cmp_lt_f32 vcc, v1, v2
v_cmp_eq_f32 vcc, s1, v2
v_cmp_nlt_f32 vcc, 0.5, v2
v_cmp_tru_f32 vcc, v1, v2
v_cmpx_f_f32 vcc, v1, v2
v_cmpx_gt_f32 vcc, v1, v2
v_cmpx_tru_f32 vcc, v1, v2
v_cmp_f_f64 vcc, v[1:2], v[3:4]
v_cmp_u_f64 vcc, s[2:3], v[3:4]
v_cmpx_neq_f64 vcc, v[1:2], v[3:4]
v_cmps_f_f32 vcc, v1, v2
v_cmps_nge_f32 vcc, v1, v2
v_cmpsx_lg_f32 vcc, v1, v2
v_cmpsx_tru_f32 vcc, v1, v2
v_cmps_o_f64 vcc, v[1:2], v[3:4]
v_cmpsx_nlt_f64 vcc, v[1:2], v[3:4]
v_cmp_f_i32 vcc, v1, v2
v_cmp_ne_i32 vcc, 0x12345, v2
v_cmp_t_i32 vcc, v1, v2
v_cmp_class_f32 vcc, v1, v2
v_cmpx_lt_i32 vcc, v1, v2
v_cmpx_ne_i32 vcc, v1, v2
v_cmpx_class_f32 vcc, v1, v2
v_cmp_eq_i64 vcc, v[1:2], v[3:4]
v_cmp_class_f64 vcc, v[1:2], v3
v_cmpx_ge_i64 vcc, v[1:2], v[3:4]
v_cmpx_class_f64 vcc, v[1:2], v3
v_cmp_lt_u32 vcc, v1, v2
v_cmp_ne_u32 vcc, -1, v2
v_cmpx_gt_u32 vcc, v1, v2
v_cmpx_t_u32 vcc, v1, v2
v_cmp_le_u64 vcc, v[1:2], v[3:4]
v_cmpx_ne_u64 vcc, v[1:2], v[3:4]
v_cmpx_t_u64 vcc, v[1:2], v[3:4]

// VOP3 forms of the 32-bit encodings: modifiers, scalar destinations.
v_cmp_lt_f32_e64 s[4:5], v1, v2
v_cmp_eq_f32_e64 s[6:7], v1, -v2
v_cmp_gt_f32_e64 vcc, |v1|, -|v2|
v_cmp_class_f32_e64 s[0:1], v1, 3
v_cmpx_le_f64_e64 s[2:3], v[1:2], v[3:4]
v_cmp_ne_u32_e64 s[100:101], s1, 0
v_cmpx_class_f64_e64 exec, v[1:2], v3
v_cmp_eq_u64_e64 s[0:1], 0, v[1:2]
v_cndmask_b32_e64 v1, v2, v3, s[4:5]
v_cndmask_b32_e64 v1, 0, -1, vcc
v_add_f32_e64 v1, -v2, |v3| clamp mul:2
v_add_f32_e64 v1, v2, v3 mul:4
v_sub_f32_e64 v1, s2, v3 div:2
v_mul_f32_e64 v1, -|v2|, -|v3| clamp
v_mul_f32_e64 v1, s2, s2
v_max_f32_e64 v1, v2, v3 clamp
v_mac_f32_e64 v1, v2, v3
v_add_i32_e64 v1, s[8:9], v2, v3
v_sub_i32_e64 v1, vcc, s2, v3
v_subrev_i32_e64 v1, s[0:1], v2, v3
v_addc_u32_e64 v1, s[0:1], v2, v3, s[2:3]
v_subb_u32_e64 v1, s[0:1], v2, v3, vcc
v_subbrev_u32_e64 v1, s[0:1], v2, v3, s[4:5]
v_readlane_b32 s1, v2, 5
v_lshlrev_b32_e64 v1, v2, s3
v_mov_b32_e64 v1, s2
v_cvt_f32_i32_e64 v1, v2 clamp
v_cvt_f32_u32_e64 v1, v2 div:2
v_rcp_f32_e64 v1, |v2| mul:2
v_sqrt_f64_e64 v[0:1], -v[2:3]
v_fract_f32_e64 v1, -|v2| clamp mul:4

// VOP3-only instructions.
v_mad_legacy_f32 v1, v2, v3, v4
v_mad_f32 v1, -v2, |v3|, -|v4| clamp
v_mad_f32 v1, s2, 0.5, v4 mul:2
v_mad_i32_i24 v1, v2, v3, v4
v_mad_u32_u24 v1, v2, 64, v4
v_cubeid_f32 v1, v2, v3, v4
v_cubesc_f32 v1, v2, v3, v4
v_cubetc_f32 v1, v2, v3, v4
v_cubema_f32 v1, v2, v3, v4
v_bfe_u32 v1, v2, 8, 8
v_bfe_i32 v1, v2, v3, 16
v_bfi_b32 v1, v2, v3, v4
v_fma_f32 v1, v2, v3, v4 div:2
v_fma_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_lerp_u8 v1, v2, v3, v4
v_alignbit_b32 v1, v2, v3, v4
v_alignbyte_b32 v1, v2, v3, 1
v_mullit_f32 v1, v2, v3, v4
v_min3_f32 v1, v2, v3, v4
v_min3_i32 v1, v2, v3, v4
v_min3_u32 v1, v2, v3, v4
v_max3_f32 v1, v2, v3, v4
v_max3_i32 v1, v2, v3, v4
v_max3_u32 v1, v2, v3, v4
v_med3_f32 v1, v2, v3, v4
v_med3_i32 v1, v2, v3, v4
v_med3_u32 v1, v2, v3, v4
v_sad_u8 v1, v2, v3, v4
v_sad_hi_u8 v1, v2, v3, v4
v_sad_u16 v1, v2, v3, v4
v_sad_u32 v1, v2, v3, v4
v_cvt_pk_u8_f32 v1, v2, v3, v4
v_div_fixup_f32 v1, v2, v3, v4
v_div_fixup_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_lshl_b64 v[0:1], v[2:3], v4
v_lshr_b64 v[0:1], v[2:3], 5
v_ashr_i64 v[0:1], s[2:3], v4
v_add_f64 v[0:1], v[2:3], -v[4:5]
v_mul_f64 v[0:1], |v[2:3]|, v[4:5]
v_min_f64 v[0:1], v[2:3], v[4:5]
v_max_f64 v[0:1], v[2:3], v[4:5] clamp
v_ldexp_f64 v[0:1], v[2:3], v4
v_mul_lo_u32 v1, v2, v3
v_mul_hi_u32 v1, v2, s3
v_mul_lo_i32 v1, v2, v3
v_mul_hi_i32 v1, v2, v3
v_div_scale_f32 v1, vcc, v2, v3, v4
v_div_scale_f32 v1, s[4:5], v2, v3, v2
v_div_scale_f64 v[0:1], s[2:3], v[2:3], v[4:5], v[2:3]
v_div_fmas_f32 v1, v2, v3, v4
v_div_fmas_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_msad_u8 v1, v2, v3, v4
v_qsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]
v_mqsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]
v_trig_preop_f64 v[0:1], v[2:3], v4
v_mqsad_u32_u8 v[0:3], v[4:5], v6, v[8:11]
v_mad_u64_u32 v[0:1], s[4:5], v2, v3, v[4:5]
v_mad_i64_i32 v[0:1], vcc, v2, v3, v[4:5]

// VINTRP
v_interp_p1_f32 v1, v2, attr3.y
v_interp_p1_f32 v255, v0, attr63.w
v_interp_p2_f32 v1, v2, attr0.x
v_interp_mov_f32 v1, p10, attr5.z
v_interp_mov_f32 v1, p20, attr1.x
v_interp_mov_f32 v1, p0, attr2.y

// DS: offsets, the derived access bits, returning forms.
ds_add_u32 v1, v2 offset:4
ds_sub_u32 v1, v2
ds_rsub_u32 v1, v2
ds_inc_u32 v1, v2
ds_dec_u32 v1, v2 gds
ds_min_i32 v1, v2
ds_max_i32 v1, v2
ds_min_u32 v1, v2
ds_max_u32 v1, v2
ds_and_b32 v1, v2
ds_or_b32 v1, v2
ds_xor_b32 v1, v2
ds_mskor_b32 v1, v2, v3
ds_write_b32 v1, v2 offset:65535
ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
ds_write2st64_b32 v1, v2, v3 offset1:255
ds_cmpst_b32 v1, v2, v3
ds_cmpst_f32 v1, v2, v3
ds_min_f32 v1, v2
ds_max_f32 v1, v2
ds_write_b8 v1, v2 offset:1
ds_write_b16 v1, v2 offset:2
ds_add_rtn_u32 v1, v2, v3
ds_sub_rtn_u32 v1, v2, v3
ds_min_rtn_i32 v1, v2, v3
ds_max_rtn_u32 v1, v2, v3
ds_and_rtn_b32 v1, v2, v3
ds_mskor_rtn_b32 v1, v2, v3, v4
ds_wrxchg_rtn_b32 v1, v2, v3
ds_wrxchg2_rtn_b32 v[1:2], v3, v4, v5 offset0:1 offset1:2
ds_wrxchg2st64_rtn_b32 v[1:2], v3, v4, v5
ds_cmpst_rtn_b32 v1, v2, v3, v4
ds_cmpst_rtn_f32 v1, v2, v3, v4
ds_min_rtn_f32 v1, v2, v3
ds_wrap_rtn_b32 v1, v2, v3, v4
ds_swizzle_b32 v1, v2 offset:0x8000
ds_read_b32 v1, v2 offset:16
ds_read2_b32 v[1:2], v3 offset0:1 offset1:3
ds_read2st64_b32 v[1:2], v3 offset1:1
ds_read_i8 v1, v2 offset:4
ds_read_u8 v1, v2
ds_read_i16 v1, v2
ds_read_u16 v1, v2
ds_consume v1
ds_append v1 offset:4 gds
ds_add_u64 v1, v[2:3]
ds_min_i64 v1, v[2:3]
ds_max_u64 v1, v[2:3]
ds_xor_b64 v1, v[2:3]
ds_write_b64 v1, v[2:3] offset:8
ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2
ds_write2st64_b64 v1, v[2:3], v[4:5]
ds_cmpst_f64 v1, v[2:3], v[4:5]
ds_max_f64 v1, v[2:3]
ds_add_rtn_u64 v[0:1], v2, v[4:5]
ds_min_rtn_i64 v[0:1], v2, v[4:5]
ds_wrxchg_rtn_b64 v[0:1], v2, v[4:5]
ds_wrxchg2_rtn_b64 v[0:3], v4, v[6:7], v[8:9]
ds_wrxchg2st64_rtn_b64 v[0:3], v4, v[6:7], v[8:9]
ds_cmpst_rtn_b64 v[0:1], v2, v[4:5], v[6:7]
ds_max_rtn_f64 v[0:1], v2, v[4:5]
ds_read_b64 v[0:1], v2 offset:8
ds_read2_b64 v[0:3], v4 offset0:1 offset1:2
ds_read2st64_b64 v[0:3], v4
ds_condxchg32_rtn_b64 v[0:1], v2, v[4:5]
ds_add_src2_u32 v1
ds_min_src2_i32 v1 offset:4
ds_xor_src2_b32 v1
ds_write_src2_b32 v1
ds_max_src2_f32 v1
ds_add_src2_u64 v1
ds_max_src2_i64 v1
ds_write_src2_b64 v1
ds_min_src2_f64 v1

// MUBUF: address modes, soffset kinds, cache bits, derived sizes.
buffer_load_format_x v1, off, s[4:7], s1
buffer_load_format_xy v[1:2], v2, s[4:7], 0 idxen
buffer_load_format_xyz v[1:3], v2, s[8:11], 0 offen offset:4095
buffer_load_format_xyzw v[0:3], v[4:5], s[4:7], s2 idxen offen
buffer_store_format_x v1, off, s[4:7], 64 offset:16
buffer_store_format_xy v[1:2], v2, s[4:7], -1 offen glc
buffer_store_format_xyz v[1:3], v2, s[4:7], m0 offen slc
buffer_store_format_xyzw v[0:3], v4, s[96:99], s2 idxen glc slc
buffer_load_ubyte v1, v2, s[4:7], s1 offen
buffer_load_sbyte v1, v2, s[4:7], s1 offen tfe
buffer_load_ushort v1, off, s[4:7], s1
buffer_load_sshort v1, off, s[4:7], s1
buffer_load_dword v1, v2, s[4:7], s1 offen offset:16 glc
buffer_load_dword v1, off, s[4:7], s1 lds
buffer_load_dwordx2 v[1:2], v[2:3], s[4:7], 0 addr64
buffer_load_dwordx4 v[0:3], v4, s[4:7], 0.5 idxen
buffer_load_dwordx3 v[0:2], v4, s[4:7], s0 offen
buffer_store_byte v1, v2, s[4:7], s1 offen
buffer_store_short v1, v2, s[4:7], s1 offen
buffer_store_dword v1, v2, s[4:7], 0 idxen offset:8
buffer_store_dwordx2 v[1:2], off, s[4:7], 0
buffer_store_dwordx4 v[0:3], v4, s[4:7], ttmp1 idxen
buffer_store_dwordx3 v[0:2], v4, s[4:7], s1 offen
buffer_atomic_swap v1, v2, s[4:7], s1 offen glc
buffer_atomic_cmpswap v[1:2], v2, s[4:7], s1 offen
buffer_atomic_add v1, off, s[4:7], s1
buffer_atomic_sub v1, off, s[4:7], s1
buffer_atomic_smin v1, off, s[4:7], s1
buffer_atomic_umin v1, off, s[4:7], s1
buffer_atomic_smax v1, off, s[4:7], s1
buffer_atomic_umax v1, off, s[4:7], s1
buffer_atomic_and v1, off, s[4:7], s1
buffer_atomic_or v1, off, s[4:7], s1
buffer_atomic_xor v1, off, s[4:7], s1
buffer_atomic_inc v1, off, s[4:7], s1
buffer_atomic_dec v1, off, s[4:7], s1 slc
buffer_atomic_fcmpswap v[1:2], off, s[4:7], s1
buffer_atomic_fmin v1, off, s[4:7], s1
buffer_atomic_fmax v1, off, s[4:7], s1
buffer_atomic_swap_x2 v[1:2], off, s[4:7], s1
buffer_atomic_cmpswap_x2 v[0:3], off, s[4:7], s1
buffer_atomic_add_x2 v[1:2], v3, s[4:7], s1 idxen
buffer_atomic_sub_x2 v[1:2], off, s[4:7], s1
buffer_atomic_smin_x2 v[1:2], off, s[4:7], s1
buffer_atomic_umax_x2 v[1:2], off, s[4:7], s1
buffer_atomic_and_x2 v[1:2], off, s[4:7], s1
buffer_atomic_or_x2 v[1:2], off, s[4:7], s1
buffer_atomic_xor_x2 v[1:2], off, s[4:7], s1
buffer_atomic_inc_x2 v[1:2], off, s[4:7], s1
buffer_atomic_dec_x2 v[1:2], off, s[4:7], s1
buffer_atomic_fcmpswap_x2 v[0:3], off, s[4:7], s1
buffer_atomic_fmin_x2 v[1:2], off, s[4:7], s1
buffer_atomic_fmax_x2 v[1:2], off, s[4:7], s1 glc

// MTBUF: data and number formats, derived component count.
tbuffer_load_format_x v1, off, s[4:7], dfmt:4, nfmt:7, s1
tbuffer_load_format_xy v[1:2], v2, s[4:7], dfmt:11, nfmt:4, 0 idxen
tbuffer_load_format_xyz v[1:3], v2, s[4:7], dfmt:13, nfmt:0, s1 offen offset:12
tbuffer_load_format_xyzw v[0:3], v4, s[8:11], dfmt:14, nfmt:7, 0 idxen glc
tbuffer_store_format_x v1, off, s[4:7], dfmt:1, nfmt:1, s1
tbuffer_store_format_xy v[1:2], v2, s[4:7], dfmt:5, nfmt:2, s1 offen slc
tbuffer_store_format_xyz v[1:3], v2, s[4:7], dfmt:6, nfmt:3, s1 idxen
tbuffer_store_format_xyzw v[0:3], v[4:5], s[4:7], dfmt:15, nfmt:5, s1 addr64 tfe

// MIMG: masks, flags and the modifiers derived from the name.
image_load v[0:3], v[4:7], s[8:15] dmask:0xf unorm
image_load_mip v[0:1], v[4:7], s[8:15] dmask:0x3
image_load_pck v1, v[4:7], s[8:15] dmask:0x1 glc
image_load_pck_sgn v1, v[4:7], s[8:15] dmask:0x1
image_load_mip_pck v1, v[4:7], s[8:15] dmask:0x1
image_load_mip_pck_sgn v1, v[4:7], s[8:15] dmask:0x1 da
image_store v[0:3], v[4:7], s[8:15] dmask:0xf unorm glc
image_store_mip v[0:3], v[4:7], s[8:15] dmask:0xf
image_store_pck v1, v[4:7], s[8:15] dmask:0x1
image_store_mip_pck v1, v[4:7], s[8:15] dmask:0x1
image_get_resinfo v[0:3], v4, s[8:15] dmask:0xf
image_atomic_swap v1, v[4:7], s[8:15] dmask:0x1 unorm glc
image_atomic_cmpswap v[0:1], v[4:7], s[8:15] dmask:0x3
image_atomic_add v1, v[4:7], s[8:15] dmask:0x1
image_atomic_smin v1, v[4:7], s[8:15] dmask:0x1
image_atomic_umax v1, v[4:7], s[8:15] dmask:0x1
image_atomic_dec v1, v[4:7], s[8:15] dmask:0x1 slc
image_atomic_fmax v1, v[4:7], s[8:15] dmask:0x1
image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
image_sample_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_d_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_b_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_lz v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
image_sample_c v[0:3], v[4:7], s[8:15], s[96:99] dmask:0xf
image_sample_c_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_c_d_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_c_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_b_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf da
image_sample_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_d_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_d_cl_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_l_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_b_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_b_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_d_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_c_d_cl_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_c_l_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_b_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_b_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x1
image_gather4_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x2
image_gather4_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x4
image_gather4_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x8
image_gather4_b_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_lz v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x1
image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_b_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_l_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_b_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_b_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_l_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_b_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_b_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_get_lod v[0:1], v[4:5], s[8:15], s[16:19] dmask:0x3
image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf

// EXP: targets, enables, compression, done and valid-mask bits.
exp mrt0 v0, v1, v2, v3 done vm
exp mrt7 v4, off, v6, off
exp mrtz v0, off, off, off
exp null off, off, off, off
exp pos0 v1, v2, v3, v4 done
exp pos3 v5, v6, v7, v8
exp param0 v255, v254, v253, v252
exp param31 v0, v0, v0, v0
exp mrt1 v0, v0, v1, v1 compr
