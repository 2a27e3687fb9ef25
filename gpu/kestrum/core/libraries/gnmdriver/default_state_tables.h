#pragma once

// The fixed command blocks the driver writes at the start of a command
// buffer and submits ahead of a frame's first command buffer.

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// ContextControl, ClearState and a cache flush: 12 dwords.
std::span<const u32> ClearStateSequence();
// ClearState and the default registers: 117, 117, 120 and 126 dwords.
std::span<const u32> InitSequence();
std::span<const u32> InitSequence175();
std::span<const u32> InitSequence200();
std::span<const u32> InitSequence350();
// The default context state: 15 dwords ending in the start of a NOP that
// covers a 32-dword block, and 98 dwords for a 256-dword block.
std::span<const u32> CtxInitSequence();
std::span<const u32> CtxInitSequence400();

} // namespace Libraries::GnmDriver
