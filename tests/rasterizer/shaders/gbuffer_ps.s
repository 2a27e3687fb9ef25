// A G-buffer pass's pixel shader: reads the second word of the constant
// block through the V# in s[0:3] and writes it to five colour targets.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_buffer_load_dword s4, s[0:3], 0x1
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s4
  v_cvt_pkrtz_f16_f32 v0, s4, v2
  exp mrt0 v0, v0, v0, v0 compr vm
  exp mrt1 v0, v0, v0, v0 compr vm
  exp mrt2 v0, v0, v0, v0 compr vm
  exp mrt3 v0, v0, v0, v0 compr vm
  exp mrt4 v0, v0, v0, v0 done compr vm
  s_endpgm
