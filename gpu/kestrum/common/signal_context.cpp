#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {

void* GetRip(void* context) {
    const auto* ctx = static_cast<const ucontext_t*>(context);
    return reinterpret_cast<void*>(ctx->uc_mcontext.gregs[REG_RIP]);
}

// The page-fault error code's bit 1 marks a write.
bool IsWriteError(void* context) {
    const auto* ctx = static_cast<const ucontext_t*>(context);
    return (ctx->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

} // namespace Common
