#pragma once

#include "common/types.h"

namespace GnmTest {

// The console's video-out may refuse to arm an end-of-pipe flip (a full flip
// queue); ours never does. The next arming answers result instead and arms
// nothing.
void RefuseNextEopFlip(s32 result);

} // namespace GnmTest
