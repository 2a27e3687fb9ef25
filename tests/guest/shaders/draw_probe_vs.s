// The draw probe's vertex shader: user data s[0:1] is the fetch subroutine,
// s[2:3] the vertex buffer table. The position comes in clip space (z 0,
// w 1), the texture coordinates go out as parameter 0.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_swappc_b64 s[0:1], s[0:1]
  v_mov_b32 v8, 0
  v_mov_b32 v9, 1.0
  exp param0 v6, v7, v8, v9
  exp pos0 v4, v5, v8, v9 done
  s_waitcnt expcnt(0)
  s_endpgm
