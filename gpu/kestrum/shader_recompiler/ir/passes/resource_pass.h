#pragma once

// Resource discovery's results, shared with resource patching: for every
// instruction that uses a descriptor, the IR values its descriptor words come
// from and the fix-up the draw-time reader applies after fetching them.

#include <array>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/resource.h"

namespace Shader {
struct Info;
struct Profile;
}

namespace Shader::IR {
struct Program;
}

namespace Shader::Optimization {

struct PostOpData {
    u32 dw1_mask = 0;   // BitwiseOrDw1WithImm
    IR::Value lod_prod; // DisableAnisoIfSingleLod: the T# word 3 whose mip range decides
};

struct SharpReference {
    std::array<IR::Value, 8> dwords{};
    u32 num_dwords = 0;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;
    PostOpData post_op_data{};
};

struct ResourceDiscovery {
    IR::Inst* user = nullptr;
    // 0: the buffer or image descriptor; 1: the sampler of a sample.
    std::array<SharpReference, 2> sharps{};
};

using ResourceDiscoveryList = boost::container::small_vector<ResourceDiscovery, 32>;

bool IsBufferInstruction(const IR::Inst& inst);
bool IsImageAtomicInstruction(const IR::Inst& inst);
bool IsImageInstruction(const IR::Inst& inst);
// A global data share access or an append/consume counter.
bool IsDataRingInstruction(const IR::Inst& inst);

ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile& profile);
void ResourcePatchingPass(Info& info, const ResourceDiscoveryList& resources,
                          const Profile& profile);

} // namespace Shader::Optimization
