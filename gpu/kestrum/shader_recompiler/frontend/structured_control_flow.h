#pragma once

// Turns a program's translated control flow graph into the structured
// syntax list by goto elimination: every edge becomes a goto in a tree of
// statements, and each goto is moved, lifted and finally replaced by a
// conditional or a loop. Goto conditions that cross statement boundaries
// travel in goto variables (SetGotoVariable / GetGotoVariable).

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"

namespace Shader {
struct Info;
struct Pools;
} // namespace Shader

namespace Shader::Gcn {

// Creates loop headers, continue, return and merge blocks from the pools
// and links every IR block again along the structured flow. The graph's
// blocks must have their IR blocks; `info` is not read.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, Info& info);

} // namespace Shader::Gcn
