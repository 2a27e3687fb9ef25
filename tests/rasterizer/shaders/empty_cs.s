// A compute program that does nothing: the dispatch only marks a point in
// the frame.
  s_mov_b32 vcc_hi, 0x7fffffff // the distance to the binary info, filled in after assembly
  s_endpgm
