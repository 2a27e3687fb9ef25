// The tinted probe's pixel shader: the draw probe's texture sample, each
// channel multiplied by the tint, four floats read through the V# in
// s[12:15]; the colour leaves as four 16-bit floats.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_mov_b32 m0, s16
  s_buffer_load_dwordx4 s[20:23], s[12:15], 0x0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[0:3], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_f32 v0, s20, v0
  v_mul_f32 v1, s21, v1
  v_mul_f32 v2, s22, v2
  v_mul_f32 v3, s23, v3
  v_cvt_pkrtz_f16_f32 v0, v0, v1
  v_cvt_pkrtz_f16_f32 v1, v2, v3
  exp mrt0 v0, v0, v1, v1 done compr vm
  s_endpgm
