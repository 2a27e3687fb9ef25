#pragma once

// Running binding counters while a pipeline's resources are laid out.

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    u32 unified = 0;   // next unified binding
    u32 buffer = 0;    // next buffer binding
    u32 user_data = 0; // next push-constant user-data slot
};

} // namespace Shader::Backend
