// Memory, data-share, lane and interpolation programs: each label starts a
// program. The MIMG address registers are not encoded: the translator reads
// as many as the opcode needs whatever the listing names.

ds_pair_write:
  ds_write2_b32 v0, v1, v2 offset0:1 offset1:3

ds_pair_read_st64:
  ds_read2st64_b64 v[4:7], v0 offset0:1 offset1:2

ds_write_offset:
  ds_write_b32 v0, v1 offset:260

ds_read_u16:
  ds_read_u16 v1, v0

ds_inc:
  ds_inc_u32 v0, v1

ds_dec:
  ds_dec_u32 v0, v1

ds_cmpst_rtn:
  ds_cmpst_rtn_b32 v3, v0, v1, v2

ds_add_u64:
  ds_add_u64 v0, v[2:3]

ds_append:
  ds_append v1 offset:4

ds_consume:
  ds_consume v1 offset:4

ds_scratch:
  ds_write_b32 v0, v1 offset:256
  ds_write_b32 v0, v2 offset:512
  ds_read_b32 v3, v0 offset:256
  ds_read_b32 v4, v0 offset:512

ds_misaligned_scratch:
  ds_write_b32 v0, v1 offset:4

ds_swizzle:
  ds_swizzle_b32 v1, v0 offset:0x8055

lanes:
  v_readfirstlane_b32 s0, v1
  v_readlane_b32 s1, v1, s2
  v_writelane_b32 v3, s3, 5

buffer_idx_off:
  buffer_load_dwordx3 v[4:6], v[0:1], s[4:7], s0 idxen offen offset:16

buffer_bytes:
  buffer_load_sbyte v4, off, s[4:7], s1 offset:7
  buffer_load_ubyte v5, off, s[4:7], s1 offset:7
  buffer_store_short v6, off, s[4:7], s1 offset:2

buffer_format_xy:
  buffer_load_format_xy v[4:5], v0, s[4:7], 0 idxen

tbuffer_store_x:
  tbuffer_store_format_x v4, v0, s[4:7], s0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
  buffer_store_format_x v4, v0, s[4:7], s0 idxen offset:8

buffer_atomics:
  buffer_atomic_add v4, v0, s[4:7], 0 offen
  buffer_atomic_add v5, v0, s[4:7], 0 offen glc
  buffer_atomic_inc v6, v0, s[4:7], 0 offen glc
  buffer_atomic_cmpswap v[8:9], v0, s[4:7], 0 offen glc

buffer_atomic_sub:
  buffer_atomic_sub v4, v0, s[4:7], 0 offen

// The cache flushes around a load: the wbinvl1_vol spelling has the value
// that the translator names BUFFER_WBINVL1_SC.
cache_flushes:
  s_dcache_inv
  buffer_wbinvl1
  buffer_load_dword v4, v0, s[4:7], 0 offen
  buffer_wbinvl1_vol

cache_flush_load:
  buffer_load_dword v4, v0, s[4:7], 0 offen

flush_wbinvl1:
  buffer_wbinvl1

flush_wbinvl1_vol:
  buffer_wbinvl1_vol

buffer_atomic_x2_glc:
  buffer_atomic_smin_x2 v[4:5], v0, s[4:7], 0 offen glc

image_load_packed:
  image_load v[4:5], v[0:3], s[8:15] dmask:0x5 unorm

image_store_one:
  image_store v4, v[0:3], s[8:15] dmask:0x2

image_resinfo_mips:
  image_get_resinfo v4, v0, s[8:15] dmask:0x8

image_lod_all:
  image_get_lod v[4:7], v[0:3], s[8:15], s[16:19] dmask:0xf

image_sample_c:
  image_sample_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0xf

image_gather_b:
  image_gather4 v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x4

image_gather_c_bad:
  image_gather4_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x2

image_atomics:
  image_atomic_add v4, v[0:3], s[8:15] dmask:0x1 glc
  image_atomic_add v5, v[0:3], s[8:15] dmask:0x1
  image_atomic_swap v6, v[0:3], s[8:15] dmask:0x1 da
  image_atomic_inc v7, v[0:3], s[8:15] dmask:0x1
  image_atomic_dec v8, v[0:3], s[8:15] dmask:0x1

interp_pair:
  v_interp_p1_f32 v2, v0, attr3.y
  v_interp_p2_f32 v2, v1, attr3.y

interp_mov_p0:
  v_interp_mov_f32 v2, p0, attr3.x

interp_mov_p20:
  v_interp_mov_f32 v2, p20, attr3.z

// Geometry copy shaders: ring loads exported as parameters and positions.
copy_two:
  s_mov_b32 vcc_hi, 0x1234
  buffer_load_dword v4, v0, s[4:7], 0 offen glc slc
  buffer_load_dword v5, v0, s[4:7], 0 offen offset:1024 glc slc
  exp param0 v4, v5, off, off
  exp pos0 v6, v6, v6, v6 done
  s_endpgm

copy_high_vgpr:
  s_mov_b32 vcc_hi, 0x1234
  buffer_load_dword v64, v0, s[4:7], 0 offen glc slc

copy_sgpr:
  s_mov_b32 vcc_hi, 0x1234
  s_movk_i32 s8, 0x100
  s_addk_i32 s8, 0x40
  buffer_load_dword v4, v0, s[4:7], s8 offen offset:4 glc slc
  exp param3 v7, off, off, off
  exp pos0 v4, v4, v4, v4 done
  s_endpgm

// Exports.
export_mrt0:
  exp mrt0 v0, v1, v2, v3

export_mrt1_compr:
  exp mrt1 v0, v0, v1, v1 compr

export_mrt1_compr_xy:
  exp mrt1 v0, v0, off, off compr

export_vm:
  exp mrt0 off, off, off, off vm

export_depth:
  exp mrtz v0, v1, v2, v3

export_pos1:
  exp pos0 v0, v0, v0, v0
  exp pos1 v1, v2, off, off

export_null:
  exp null v0, v1, off, off

export_param_compr:
  exp param0 v0, v0, v1, v1 compr
