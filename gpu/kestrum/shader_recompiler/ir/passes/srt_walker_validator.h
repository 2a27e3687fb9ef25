#pragma once

// Walker code runs in the host process and may come back from the disk
// pipeline cache: before it first runs, every walker must consist of the
// generator's own instruction forms only.

#include <span>

#include "common/types.h"

namespace Shader::Optimization {

// True when the code is straight-line walker code: only the generator's
// forms (and the fault patcher's zeroing XORs and NOPs) on RDI, RSI, R10,
// RCX, RDX and RSP; memory at [RDI+d], [RDI+R10], [RSI+d] and [RSP] only;
// stores only to flattened slots [RSI+4k] (16 <= k < flattened_bufsize_dw)
// and to its own stack slots; balanced pushes; one RET, last.
bool IsValidSrtWalker(std::span<const u8> code, u32 flattened_bufsize_dw);

} // namespace Shader::Optimization
