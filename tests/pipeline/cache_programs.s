// Guest programs the pipeline cache compiles in its tests (Sea Islands,
// assembled by llvm-mc).

// A vertex shader that exports a constant position.
vertex_position:
  s_mov_b32 vcc_hi, 0x12345678
  v_mov_b32 v1, 1.0
  exp pos0 v1, v1, v1, v1 done
  s_endpgm

// 41 buffers read through one table: one more than a stage holds.
many_buffers:
  s_mov_b32 vcc_hi, 0x12345678
  s_load_dwordx4 s[4:7], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0xc
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x14
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x1c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x2c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x34
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x3c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x44
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x4c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x54
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x5c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x64
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x6c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x74
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x7c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x80
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x84
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x88
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x8c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x90
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x94
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x98
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v3, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0x9c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v4, v0, s[4:7], 0 idxen
  s_load_dwordx4 s[4:7], s[0:1], 0xa0
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  exp pos0 v1, v2, v3, v4 done
  s_endpgm

// A pixel shader writing a constant colour to targets 0 and 2.
pixel_mrt02:
  s_mov_b32 vcc_hi, 0x12345678
  v_mov_b32 v0, 1.0
  exp mrt0 v0, v0, v0, v0 vm
  exp mrt2 v0, v0, v0, v0 done vm
  s_endpgm

// A pixel shader writing a constant colour to target 0 only.
pixel_mrt0:
  s_mov_b32 vcc_hi, 0x12345678
  v_mov_b32 v0, 1.0
  exp mrt0 v0, v0, v0, v0 done vm
  s_endpgm

// A vertex shader that calls the fetch subroutine whose address is in
// s[4:5]; the subroutine reads its vertex table at s[2:3].
vertex_fetch:
  s_mov_b32 vcc_hi, 0x12345678
  s_swappc_b64 s[0:1], s[4:5]
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

fetch_one:
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  s_setpc_b64 s[0:1]

// A vertex shader reading the buffer whose V# is s[8:11].
vertex_buffer:
  s_mov_b32 vcc_hi, 0x12345678
  buffer_load_dword v1, v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  exp pos0 v1, v1, v1, v1 done
  s_endpgm

// Each lane writes 3 * its index + s8 to element index of the buffer whose
// V# is s[4:7].
compute_index:
  s_mov_b32 vcc_hi, 0x12345678
  v_mul_u32_u24 v1, 3, v0
  v_add_i32 v1, vcc, s8, v1
  buffer_store_dword v1, v0, s[4:7], 0 idxen
  s_endpgm

// The driver's built-in vertex shader: the guest compiler's first
// instruction (with another literal), then the gnmdriver fixture.
builtin_vs:
  s_mov_b32 vcc_hi, 0x12345678
  .include "builtin_vs.s"

// Exports parameter 0 times the user-data constants s[0:3].
pixel_scaled:
  s_mov_b32 vcc_hi, 0x12345678
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  v_mul_f32 v2, s0, v2
  v_mul_f32 v3, s1, v3
  v_mul_f32 v4, s2, v4
  v_mul_f32 v5, s3, v5
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
