// Vertex shader of the moving-triangle G-buffer pass: user data s[0:1] is the
// fetch subroutine, s[2:3] the vertex buffer table, s[4:7] the V# of a
// 96-byte palette whose first record (sx, sy, ox, oy) places the triangle:
// x' = x * sx + ox, y' = y * sy + oy, z 0.5, w 1.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_swappc_b64 s[0:1], s[0:1]
  s_buffer_load_dwordx4 s[8:11], s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v8, s10
  v_mac_f32 v8, s8, v4
  v_mov_b32 v9, s11
  v_mac_f32 v9, s9, v5
  v_mov_b32 v10, 0.5
  v_mov_b32 v11, 1.0
  exp param0 v6, v7, v10, v11
  exp pos0 v8, v9, v10, v11 done
  s_waitcnt expcnt(0)
  s_endpgm
