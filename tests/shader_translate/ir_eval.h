#pragma once

// A single-lane IR evaluator for tests: runs the IR of one invocation with
// registers, flags, user data, attributes, constant memory and the other
// lanes' ballot bits seeded by the test. Each opcode means what the SPIR-V
// back end makes of it.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Test {

struct Lane {
    std::array<u32, 104> sgpr{};
    std::array<u32, 256> vgpr{};
    bool scc = false;
    bool exec = true;
    u32 vcc_lo = 0;
    u32 vcc_hi = 0;
    u32 m0 = 0;
    std::map<u32, bool> goto_vars;
    std::vector<u32> user_data;
    u32 lane_id = 0;
    u64 other_lanes = 0; // bits of the other lanes in every ballot
    std::map<std::pair<u32, u32>, u32> attributes; // (attribute, component) -> bits
    std::function<u32(u64 address, u32 index)> read_const;
    std::function<u32(const std::array<u32, 4>& sharp, u32 index)> read_const_buffer;
    u64 clock = 0;
    std::vector<u8> shared = std::vector<u8>(0x10000); // LDS, byte addressed
    // Buffers by the low word of their V#; the byte address is
    // index * stride + voffset + soffset + the instruction offset.
    std::map<u32, std::vector<u8>> buffers;
    // The value another lane holds: (this lane's value, source lane).
    std::function<u32(u32 value, u32 lane)> read_lane;
    u32 gds_counter = 0; // DataAppend / DataConsume
    std::vector<IR::Opcode> events; // side effects without a value, in order
    std::map<std::pair<u32, u32>, u32> outputs; // SetAttribute: (attribute, component) -> bits

    bool operator==(const Lane& other) const {
        return sgpr == other.sgpr && vgpr == other.vgpr && scc == other.scc &&
               exec == other.exec && vcc_lo == other.vcc_lo && vcc_hi == other.vcc_hi &&
               m0 == other.m0 && events == other.events;
    }
};

class Evaluator {
public:
    explicit Evaluator(Lane& lane_) : lane{lane_} {}

    // A block's leading phis take the operands of the block run before it.
    void RunBlock(const IR::Block& block);
    // Along the IR edges from the entry: two successors are chosen by the
    // branch condition (the first when true). False when out of steps.
    bool RunBlocks(const IR::Block& entry, size_t max_steps = 100000);
    // Along the graph: each block's branch condition picks the successor.
    // False when the step budget runs out.
    bool RunGraph(const Gcn::CFG& cfg, size_t max_steps = 100000);
    // Along the structured list. False when the step budget runs out.
    bool RunSyntaxList(const IR::AbstractSyntaxList& list, size_t max_steps = 100000);

    // The value an instruction or immediate had: element i of a vector.
    u64 Get(const IR::Value& value, size_t element = 0) const;
    bool GetU1(const IR::Value& value) const {
        return Get(value) != 0;
    }

private:
    using Vec = std::array<u64, 4>;
    Vec Eval(const IR::Inst& inst);
    // Shared memory, buffers and cross-lane operations.
    std::optional<Vec> EvalMemory(const IR::Inst& inst);
    // Packing of typed-buffer lanes into words and back.
    std::optional<Vec> EvalPack(const IR::Inst& inst);
    enum class Flow { Next, Break, Return, OutOfSteps };
    Flow RunRange(const IR::AbstractSyntaxList& list, size_t begin, size_t end);

    Lane& lane;
    std::unordered_map<const IR::Inst*, Vec> values;
    std::unordered_map<u32, Vec> virtual_regs;
    const IR::Block* previous = nullptr;
    std::vector<size_t> match; // If -> EndIf, Loop -> Repeat
    size_t steps_left = 0;
};

} // namespace Shader::Test
