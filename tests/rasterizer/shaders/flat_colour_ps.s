// One colour for every pixel: four floats of user data s[0:3], leaving as
// four 16-bit floats.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  v_mov_b32 v2, s1
  v_cvt_pkrtz_f16_f32 v0, s0, v2
  v_mov_b32 v3, s3
  v_cvt_pkrtz_f16_f32 v1, s2, v3
  exp mrt0 v0, v0, v1, v1 done compr vm
  s_endpgm
