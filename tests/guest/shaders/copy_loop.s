// A copy loop: thread group g reads control entry g (12 bytes through the
// V# in s[0:3]: destination index, source index, count - 1) and copies that
// many dwords from the source (V# s[4:7]) to the destination (V# s[8:11]),
// one dword at a time on one lane. The group's index arrives in s12.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  v_mov_b32 v1, s12
  buffer_load_dword v2, v1, s[0:3], 0 idxen
  buffer_load_dword v3, v1, s[0:3], 0 idxen offset:4
  buffer_load_dword v4, v1, s[0:3], 0 idxen offset:8
  s_waitcnt vmcnt(0)
  v_readfirstlane_b32 s14, v2
  v_readfirstlane_b32 s15, v3
  v_readfirstlane_b32 s16, v4
  s_add_u32 s16, s16, 1
loop:
  v_mov_b32 v5, s15
  buffer_load_dword v6, v5, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  v_mov_b32 v5, s14
  buffer_store_dword v6, v5, s[8:11], 0 idxen
  s_add_u32 s14, s14, 1
  s_add_u32 s15, s15, 1
  s_sub_u32 s16, s16, 1
  s_cmp_lg_u32 s16, 0
  s_cbranch_scc1 loop
  s_endpgm
