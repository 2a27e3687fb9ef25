// The draw probe's fetch subroutine: one attribute of four floats (position
// x, y and texture coordinates u, v) from the vertex buffer whose V# is the
// first of the table at s[2:3], indexed by the vertex; returns to s[0:1].
  s_load_dwordx4 s[4:7], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
