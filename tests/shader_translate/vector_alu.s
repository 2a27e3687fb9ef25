// Vector ALU programs whose IR shape or special operands the tests check.
// Sources in v0..v3, results in v4 and vcc.
madmk:
  v_madmk_f32 v4, v0, 0x40400000, v1
madak:
  v_madak_f32 v4, v0, v1, 0x40400000
mad:
  v_mad_f32 v4, v0, v1, v2
mad_legacy:
  v_mad_legacy_f32 v4, v0, v1, v2
rsq:
  v_rsq_f32 v4, v0
rsq_legacy:
  v_rsq_legacy_f32 v4, v0
rsq_clamp:
  v_rsq_clamp_f32 v4, v0
mul_lo_u32:
  v_mul_lo_u32 v4, v0, v1
mul_lo_i32:
  v_mul_lo_i32 v4, v0, v1
mov_e64:
  v_mov_b32_e64 v4, v0
add_f32_vop2:
  v_add_f32 v4, v0, v1
add_f32_vop3:
  v_add_f32_e64 v4, v0, v1
add_f32_vop3_modifiers:
  v_add_f32_e64 v4, -v0, |v1| clamp
sad_zero:
  v_sad_u32 v4, 0, v1, v2
bfe_literal_count:
  v_bfe_u32 v4, v0, v1, 32
bfe_register_count:
  v_bfe_u32 v4, v0, v1, v2
cmp_lt:
  v_cmp_lt_f32 vcc, v0, v1
cmp_nge:
  v_cmp_nge_f32 vcc, v0, v1
class_nan:
  v_cmp_class_f32_e64 vcc, v0, 3
class_all:
  v_cmp_class_f32_e64 vcc, v0, -1
class_negative:
  v_cmp_class_f32_e64 vcc, v0, 0x3c
class_register:
  v_cmp_class_f32 vcc, v0, v1
cvt_off_register:
  v_cvt_off_f32_i4 v4, v0
movrels:
  v_movrels_b32 v4, v1
movreld_high:
  v_movreld_b32 v10, v0
mbcnt_lo:
  v_mbcnt_lo_u32_b32 v4, v0, v1
nop:
  v_nop
