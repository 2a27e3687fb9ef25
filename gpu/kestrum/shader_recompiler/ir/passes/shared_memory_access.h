#pragma once

// Shared-memory accesses re-emitted as storage-buffer accesses, for the
// passes that move workgroup or global data share memory into a buffer.

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Optimization {

// The element type of a shared access; Void for any other opcode.
IR::Type SharedElementType(IR::Opcode op);

// The buffer form of a shared access at the given buffer address, emitted at
// the emitter's position; empty for writes.
IR::Value EmitSharedAsBufferAccess(IR::IREmitter& ir, const IR::Inst& inst,
                                   const IR::Value& handle, const IR::Value& address);

} // namespace Shader::Optimization
