// The UI frame's vertex shader: the draw probe's fetch subroutine (user data
// s[0:1], vertex table s[2:3]) gives x, y, z and w of one record; the
// position is (x, y, z, 1) in clip space and (z, w) leaves as parameter 0.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_swappc_b64 s[0:1], s[0:1]
  v_mov_b32 v9, 1.0
  exp param0 v6, v7, v6, v9
  exp pos0 v4, v5, v6, v9 done
  s_waitcnt expcnt(0)
  s_endpgm
