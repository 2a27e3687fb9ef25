// The draw probe's pixel shader: the texture coordinates interpolated at the
// pixel centre (perspective I, J in v0, v1) sample the T# in s[0:7] with the
// S# in s[8:11]; the colour leaves as four 16-bit floats.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_mov_b32 m0, s12
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[0:3], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  v_cvt_pkrtz_f16_f32 v0, v0, v1
  v_cvt_pkrtz_f16_f32 v1, v2, v3
  exp mrt0 v0, v0, v1, v1 done compr vm
  s_endpgm
