// Pixel shader of the G-buffer pass: the same 16-bit-float colour into each
// of five targets.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  v_mov_b32 v2, 1.0
  v_mov_b32 v3, 0.5
  v_cvt_pkrtz_f16_f32 v0, v2, v3
  v_cvt_pkrtz_f16_f32 v1, v3, v2
  exp mrt0 v0, v0, v1, v1 compr
  exp mrt1 v0, v0, v1, v1 compr
  exp mrt2 v0, v0, v1, v1 compr
  exp mrt3 v0, v0, v1, v1 compr
  exp mrt4 v0, v0, v1, v1 done compr vm
  s_endpgm
