// The extra-word layouts (SDWA, DPP) and packed VOP3P, in the encodings
// these words take on RDNA: only opcodes numbered as on Sea Islands are used.

// SDWA on VOP1, VOP2 and VOPC: selections, sign extension, modifiers.
v_mov_b32_sdwa v1, v2 dst_sel:WORD_1 dst_unused:UNUSED_PRESERVE src0_sel:BYTE_2
v_mov_b32_sdwa v1, s2 src0_sel:WORD_1
v_mov_b32_sdwa v1, 0.15915494 src0_sel:WORD_0
v_mov_b32_sdwa v255, v0 dst_sel:BYTE_3 dst_unused:UNUSED_SEXT src0_sel:BYTE_0
v_cvt_f32_i32_sdwa v1, sext(v2) src0_sel:WORD_0
v_cvt_f32_u32_sdwa v1, v2 clamp src0_sel:BYTE_1
v_add_f32_sdwa v1, -v2, |v3| dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_0 src1_sel:BYTE_1
v_sub_f32_sdwa v1, v2, -|v3| dst_sel:WORD_0 src0_sel:DWORD src1_sel:WORD_1
v_mul_f32_sdwa v1, v2, v3 clamp mul:2 dst_sel:BYTE_0 src0_sel:DWORD src1_sel:DWORD
v_mul_f32_sdwa v1, v2, v3 mul:4 src0_sel:BYTE_3 src1_sel:BYTE_2
v_min_f32_sdwa v1, v2, v3 div:2 src0_sel:DWORD src1_sel:DWORD
v_max_f32_sdwa v1, s2, s3 src0_sel:WORD_1 src1_sel:WORD_0
v_min_i32_sdwa v1, sext(v2), sext(v3) src0_sel:BYTE_0 src1_sel:WORD_1
v_and_b32_sdwa v1, v2, v3 dst_sel:WORD_1 dst_unused:UNUSED_PRESERVE src0_sel:WORD_0 src1_sel:WORD_0
v_cmp_lt_f32_sdwa s[4:5], v1, v2 src0_sel:WORD_1 src1_sel:DWORD
v_cmp_lt_f32_sdwa vcc, v1, s2 src0_sel:WORD_1 src1_sel:DWORD
v_cmp_eq_f32_sdwa s[100:101], -v1, |v2| src0_sel:BYTE_0 src1_sel:BYTE_1
v_cmp_gt_i32_sdwa vcc, sext(v1), v2 src0_sel:WORD_0 src1_sel:DWORD

// DPP on VOP1 and VOP2: every control range, masks, bound control.
v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xa bank_mask:0x5 bound_ctrl:0
v_mov_b32_dpp v1, v2 quad_perm:[0,0,0,0] row_mask:0xf bank_mask:0xf
v_mov_b32_dpp v1, v2 quad_perm:[3,3,3,3] row_mask:0x1 bank_mask:0x8
v_mov_b32_dpp v1, v2 row_shl:1
v_mov_b32_dpp v1, v2 row_shl:15 row_mask:0x3
v_mov_b32_dpp v1, v2 row_shr:1
v_mov_b32_dpp v1, v2 row_shr:15 bank_mask:0x0
v_mov_b32_dpp v1, v2 row_ror:1
v_mov_b32_dpp v1, v2 row_ror:15
v_mov_b32_dpp v1, v2 row_mirror
v_mov_b32_dpp v255, v255 row_half_mirror
v_add_f32_dpp v1, -v2, |v3| row_shl:3 row_mask:0xf bank_mask:0xf
v_mul_f32_dpp v1, |v2|, -v3 quad_perm:[2,3,0,1] row_mask:0x5 bank_mask:0xa bound_ctrl:0
v_max_f32_dpp v1, -|v2|, -|v3| row_shr:4

// VOP3P: packed halves, op_sel and negation per half, clamp.
v_pk_mad_i16 v1, v2, v3, v4
v_pk_mul_lo_u16 v1, v2, v3 op_sel:[1,1]
v_pk_add_i16 v1, v2, v3 op_sel_hi:[0,0]
v_pk_sub_i16 v1, s2, v3
v_pk_lshlrev_b16 v1, 4, v3
v_pk_lshrrev_b16 v1, v2, v3
v_pk_ashrrev_i16 v1, v2, v3 op_sel:[0,1]
v_pk_max_i16 v1, v2, v3
v_pk_min_i16 v1, v2, v3
v_pk_mad_u16 v1, v2, v3, v4 op_sel:[1,0,1] op_sel_hi:[0,1,0]
v_pk_add_u16 v1, v2, v3 clamp
v_pk_sub_u16 v1, v2, v3
v_pk_max_u16 v1, v2, v3
v_pk_min_u16 v1, v2, v3
v_pk_fma_f16 v1, v2, v3, v4 op_sel:[0,0,1] op_sel_hi:[1,1,0] clamp
v_pk_fma_f16 v1, v2, v3, v4 neg_lo:[1,0,1] neg_hi:[0,1,1]
v_pk_add_f16 v1, v2, v3 op_sel:[1,0] op_sel_hi:[0,1] neg_lo:[1,0] neg_hi:[0,1]
v_pk_mul_f16 v1, v2, 1.0
v_pk_mul_f16 v1, v2, 0.15915494
v_pk_min_f16 v1, v2, v3 neg_lo:[0,1]
v_pk_max_f16 v1, v2, v3 neg_hi:[1,0]
v_fma_mix_f32 v1, v2, v3, v4 op_sel_hi:[1,0,1]
v_fma_mixlo_f16 v1, v2, v3, v4 op_sel:[1,0,0] op_sel_hi:[1,1,1]
v_fma_mixhi_f16 v1, -v2, v3, |v4| clamp
