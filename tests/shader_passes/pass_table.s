// Programs run through the whole pass table, one per label. Branch offsets
// are in dwords from the end of the branch.

// The root table at s[2:3] holds a vertex buffer's V# in dwords 0-3 and, in
// dwords 4-5, a pointer to a table whose dwords 0-3 are a constant buffer's
// V#.
vs_tables:
  s_mov_b32 vcc_hi, 0x5eed
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx2 s[12:13], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  s_load_dwordx4 s[16:19], s[12:13], 0x0
  buffer_load_format_xyzw v[1:4], v0, s[8:11], 0 idxen
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dwordx2 s[20:21], s[16:19], 0x0
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_f32 v1, s20, v1
  v_mul_f32 v2, s21, v2
  exp pos0 v1, v2, v3, v4 done
  exp param0 v4, v3, v2, v1
  s_endpgm

// An image's T# and sampler's S# from the table at s[0:1]; the sample is
// halved where the first coordinate is below 0.5.
ps_branch:
  s_mov_b32 vcc_hi, 0x5eed
  s_mov_b32 m0, s2
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx4 s[12:15], s[0:1], 0x8
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_waitcnt lgkmcnt(0)
  image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
  s_waitcnt vmcnt(0)
  v_cmp_gt_f32 vcc, 0.5, v2
  s_and_saveexec_b64 s[16:17], vcc
  s_cbranch_execz 1
  v_mul_f32 v4, 0.5, v4
  s_or_b64 exec, exec, s[16:17]
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm

// A storage buffer's V# in s[4:7]: each invocation doubles its dword as many
// times as the buffer's dword 4 says (at least once), hands it to its
// neighbour through LDS and stores what it got.
cs_loop:
  s_mov_b32 vcc_hi, 0x5eed
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[4:7], 0 offen
  s_buffer_load_dword s8, s[4:7], 0x4
  s_mov_b32 s9, 0
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_add_f32 v2, v2, v2
  s_add_u32 s9, s9, 1
  s_cmp_lt_u32 s9, s8
  s_cbranch_scc1 -4
  ds_write_b32 v1, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read_b32 v3, v1 offset:4
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v3, v1, s[4:7], 0 offen
  s_endpgm

// Nothing but the end: for the stages whose steps alone are checked.
empty:
  s_mov_b32 vcc_hi, 0x5eed
  s_endpgm

// An output control point's attribute copied to the next, through the
// tessellation constants' V# in s[0:3] (dword 3: the output base).
hs_output:
  s_mov_b32 vcc_hi, 0x5eed
  s_buffer_load_dword s8, s[0:3], 0x3
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, s8
  ds_read_b32 v2, v1 offset:16
  s_waitcnt lgkmcnt(0)
  ds_write_b32 v1, v2 offset:32
  s_waitcnt lgkmcnt(0)
  s_endpgm

// A patch constant, through the same V# (dword 5: the patch constant base).
ds_patch:
  s_mov_b32 vcc_hi, 0x5eed
  s_buffer_load_dword s8, s[0:3], 0x5
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, s8
  ds_read_b32 v2, v1 offset:12
  s_waitcnt lgkmcnt(0)
  exp pos0 v2, v2, v2, v2 done
  s_endpgm

// The copy shader of a geometry stage: one parameter from the ring.
gs_copy:
  s_mov_b32 vcc_hi, 0x5eed
  buffer_load_dword v4, v0, s[4:7], 0 offen glc slc
  exp param0 v4, off, off, off
  exp pos0 v4, v4, v4, v4 done
  s_endpgm
