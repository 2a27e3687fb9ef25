#pragma once

// The translation driver and its allocation arena: every IR block and
// instruction of a program, and the control-flow blocks the IR blocks point
// back to, come from the pools; each translation releases them first.

#include <functional>
#include <span>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

struct Info;
struct Profile;
struct RuntimeInfo;

struct Pools {
    static constexpr size_t InstPoolSize = 8192;
    static constexpr size_t BlockPoolSize = 32;
    static constexpr size_t CfgBlockPoolSize = 64;

    // Declared in this order so that the blocks, whose lists link
    // instructions, are destroyed before the instructions.
    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};
    // The graph's blocks and the structurizer's dummies: IR blocks point at
    // them for as long as the program lives.
    Common::ObjectPool<Gcn::Block> cfg_block_pool{CfgBlockPoolSize};

    void ReleaseContents() {
        cfg_block_pool.ReleaseContents();
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

// Told the number of each step of the pass table as the step starts (both
// tessellation rows are step 5): how tests see which steps a stage runs.
using PassStepObserver = std::function<void(u32 step)>;

// Translates one guest program into IR. The program lives in `pools` until
// the next translation with them; it refers to `info`, which the front end
// fills. Stops the process when an instruction cannot be translated.
IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const PassStepObserver& observe_step = {});

// The phases of TranslateProgram, in its order, for callers that time them
// apart. DecodeProgram decodes every word (warning when the first is not the
// guest compiler's opening move); EmitControlFlowGraph translates every block
// of `cfg`, built over the program's instructions, then the prologue, and
// links the blocks along the graph's edges; RunPasses runs the pass table
// with the structurizer in its middle.
IR::Program DecodeProgram(std::span<const u32> code, Info& info);
void EmitControlFlowGraph(IR::Program& program, Gcn::CFG& cfg, Pools& pools, Info& info,
                          const RuntimeInfo& runtime_info, const Profile& profile);
void RunPasses(IR::Program& program, Gcn::CFG& cfg, Pools& pools, Info& info,
               RuntimeInfo& runtime_info, const Profile& profile,
               const PassStepObserver& observe_step = {});

} // namespace Shader
