#pragma once

// The process-wide arena of executable walker code, 32 MiB that never move
// or shrink, and the fault patcher that turns a walker load of unmapped
// memory into a load of zero.

#include <span>

#include "common/types.h"

namespace Shader {

// Validates stored walker bytes against the flat buffer they fill and
// appends them to the arena. Returns their new address; null when they are
// not valid walker code or the arena is full (the caller translates the
// shader afresh).
u8* RegisterWalkerCode(const u8* ptr, u64 size, u32 flattened_bufsize_dw);

namespace Optimization {

// Registers the fault patcher with the fault dispatcher, once per process.
void EnsureSrtFaultHandler();

// Serves an access fault: true when the faulting instruction is a walker
// load, now patched to yield zero.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

} // namespace Optimization

} // namespace Shader
