// Works on strongly connected components of phis. Where every value that
// flows into a component from outside is the same one-argument operation,
// the operation moves past the phis, which then carry its argument; then
// components that compute the same thing are merged.

#include <algorithm>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using InstList = boost::container::small_vector<IR::Inst*, 4>;

// Collects the phis at the head of the blocks, groups them into strongly connected components, and
// rewrites the graph one component at a time. The finder first borrows each phi's scc_index as a
// node position; the pass then overwrites it with the component number, which the folding and
// merging steps rely on. Folding runs first, because phis over separate but equal operations only
// become comparable once they carry the shared arguments. Merging then points the users of one
// component at its twin and looks again at whatever that changed.
constexpr u32 Unvisited = 0xFFFFFFFF;

// The result depends on the order of the calls, so the same values fed in another order give
// another hash.
u64 HashCombine(u64 seed, u64 value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4));
}

// Takes null, so the result of TryInst on an immediate can be passed straight in.
bool IsPhi(const IR::Inst* inst) {
    return inst != nullptr && inst->GetOpcode() == Opcode::Phi;
}

// Void means no operand from outside has been seen yet. The component index stays 0 for anything
// but an extract, so it can be compared without asking which kind it is.
struct CommonOp {
    Opcode op = Opcode::Void;
    u32 extract_comp = 0;
};

bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// One-argument operations may move past the phis, except the ballot
// inverse and those whose argument names a register or slot rather than a
// value (a phi cannot carry a name).
bool CanMovePastPhis(Opcode op) {
    // Extracts have a second argument, the component index, and would be refused here; HasCommonOp
    // lets them through before asking.
    if (NumArgsOf(op) != 1 || op == Opcode::InverseBallot) {
        return false;
    }
    switch (ArgTypeOf(op, 0)) {
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::VirtualReg:
    case IR::Type::Attribute:
    case IR::Type::Patch:
    case IR::Type::StringLiteral:
        return false;
    default:
        return true;
    }
}

// The order of phis matters: a phi's position in the list is its identity when two components are
// hashed or compared, so the list must not be reordered after the search.
struct PhiScc {
    bool queued = false;
    bool dead = false;
    u64 hash = 0;
    InstList phis;

    // Valid only once the pass has numbered the components; until then scc_index is a position
    // among the finder's nodes.
    u32 Number() const {
        return phis.front()->scc_index;
    }
    bool Holds(const IR::Inst* inst) const {
        return IsPhi(inst) && inst->scc_index == Number();
    }
    // Gives phis.size() for an instruction that is not a member, which callers test for.
    size_t Position(const IR::Inst* phi) const {
        return static_cast<size_t>(std::ranges::find(phis, phi) - phis.begin());
    }

    // Succeeds only if each operand is either one of the component's own phis or an instruction
    // with the same opcode and, for extracts, the same component index. An immediate operand fails
    // at once, as there is no operation to take off it.
    bool HasCommonOp(CommonOp& out) const {
        out = {};
        for (const IR::Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Inst* const operand = phi->Arg(i).TryInst();
                if (operand == nullptr) {
                    return false;
                }
                if (IsPhi(operand)) {
                    // A phi of another component hides its operation for now. If that component is
                    // folded later, an ordinary instruction takes the phi's place here and the
                    // test is worth repeating.
                    if (!Holds(operand)) {
                        return false;
                    }
                    continue;
                }
                const Opcode op = operand->GetOpcode();
                const bool extract = IsExtract(op);
                // The index is written again as an immediate when the extract is rebuilt after the
                // phis, so a computed one cannot be carried over.
                if (extract && !operand->Arg(1).IsImmediate()) {
                    return false;
                }
                const u32 comp = extract ? operand->Arg(1).U32() : 0;
                if (out.op == Opcode::Void) {
                    if (!extract && !CanMovePastPhis(op)) {
                        return false;
                    }
                    out = {op, comp};
                } else if (op != out.op || comp != out.extract_comp) {
                    return false;
                }
            }
        }
        // Relies on the component having at least one operand that is not a phi; one fed by
        // nothing but its own phis would stop here.
        ASSERT(out.op != Opcode::Void);
        return true;
    }

    // Needs a preceding HasCommonOp that returned true: each operand that is not a phi is then
    // known to be the common operation, and its first argument can stand in for it. For example,
    // phi(f(x), f(y)) becomes phi(x, y) with a single f behind it.
    void FoldCommonOp(const CommonOp& common) {
        for (IR::Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Inst* const operand = phi->Arg(i).TryInst();
                if (operand != nullptr && !IsPhi(operand)) {
                    phi->SetArg(i, operand->Arg(0));
                }
            }
            // The phi now carries the operation's argument instead of its result, so the old
            // register tag is dropped and the type kept in its flags becomes that of the argument.
            phi->SetRegTag(IR::RegTag{});
            phi->SetFlags(ArgTypeOf(common.op, 0));
            // Copied because SetArg below alters the use list. The copy also predates the new
            // instruction, whose own use of the phi must stay as it is.
            const std::vector<IR::Use> uses(phi->Uses().begin(), phi->Uses().end());
            IR::Inst* moved = nullptr;
            for (const IR::Use& use : uses) {
                // Phis inside the component go on exchanging the bare argument; only users outside
                // it need the operation's result.
                if (Holds(use.user)) {
                    continue;
                }
                // Created at the first outside user, so a phi used only within its component gets
                // no operation, and shared by the users that follow.
                if (moved == nullptr) {
                    IR::Block* const block = phi->GetParent();
                    auto it = block->begin();
                    // The phis must stay together at the head of the block, since the pass stops
                    // collecting at the first other instruction. The operation therefore goes
                    // behind the last of them.
                    while (it != block->end() && it->GetOpcode() == Opcode::Phi) {
                        ++it;
                    }
                    moved = IsExtract(common.op)
                                ? &*block->PrependNewInst(
                                      it, common.op,
                                      {IR::Value{phi}, IR::Value{common.extract_comp}})
                                : &*block->PrependNewInst(it, common.op, {IR::Value{phi}});
                }
                use.user->SetArg(use.operand, IR::Value{moved});
            }
        }
    }

    // The components of the phis that use this one's phis.
    std::vector<u32> SccUses() const {
        // A component is listed once for each use, so duplicates occur; the queued flag filters
        // them out in FoldSccCommonOps.
        std::vector<u32> users;
        for (const IR::Inst* const phi : phis) {
            for (const IR::Use& use : phi->Uses()) {
                if (IsPhi(use.user) && !Holds(use.user)) {
                    users.push_back(use.user->scc_index);
                }
            }
        }
        return users;
    }

    // Covers the blocks, the immediates and the links between the component's own phis. An
    // instruction from outside adds only the fact that it is one, so replacing one outside operand
    // by another during merging leaves the hash, and the grouping built on it, valid.
    u64 ComputeStructureHash() const {
        u64 seed = HashCombine(0, phis.size());
        for (const IR::Inst* const phi : phis) {
            seed = HashCombine(seed, reinterpret_cast<u64>(phi->GetParent()));
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Value arg = phi->Arg(i);
                seed = HashCombine(seed, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    seed = HashCombine(seed, arg.Hash());
                    continue;
                }
                // Membership from the list rather than the operand's own
                // fields, which are rarely in the cache.
                const size_t position = Position(arg.Inst());
                const bool own = position < phis.size();
                seed = HashCombine(seed, own ? 1 : 0);
                if (own) {
                    // Positions rather than addresses make twins hash alike: in both {p, q} and
                    // {r, s}, a link to the first phi counts as 0 and a link to the second as 1.
                    seed = HashCombine(seed, position);
                }
            }
        }
        return seed;
    }

    // Compares phi by phi and operand by operand in list order. Equal hashes are only a hint,
    // since they say nothing about which outside instructions are used.
    bool IsSameAs(const PhiScc& other) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        for (size_t k = 0; k < phis.size(); ++k) {
            const IR::Inst* const a = phis[k];
            const IR::Inst* const b = other.phis[k];
            if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
                return false;
            }
            for (size_t i = 0; i < a->NumArgs(); ++i) {
                const IR::Value x = a->Arg(i);
                const IR::Value y = b->Arg(i);
                if (x.IsImmediate() != y.IsImmediate()) {
                    return false;
                }
                if (x.IsImmediate()) {
                    if (x.Hash() != y.Hash()) {
                        return false;
                    }
                    continue;
                }
                // Decided by the member lists where they can: most pairs
                // compared differ in an operand from outside, and reading
                // its opcode would wait for memory. Two distinct operands
                // match only as own phis at the same position; one shared
                // operand matches unless it is a member of either.
                const IR::Inst* const xi = x.Inst();
                const IR::Inst* const yi = y.Inst();
                const size_t x_position = Position(xi);
                const size_t y_position = other.Position(yi);
                const bool x_own = x_position < phis.size();
                const bool y_own = y_position < other.phis.size();
                if (xi == yi) {
                    if (x_own || y_own) {
                        return false;
                    }
                    continue;
                }
                if (!x_own || !y_own || x_position != y_position ||
                    xi->Type() != yi->Type()) {
                    return false;
                }
            }
        }
        return true;
    }
};

// The index is the order of the first visit, and lowlink the smallest index found so far through
// operands still on the stack. Unvisited marks a node that has been made but not entered.
struct NodeInfo {
    IR::Inst* phi = nullptr;
    u32 index = Unvisited;
    u32 lowlink = Unvisited;
    bool on_stack = false;
};

// Tarjan's algorithm with an explicit frame stack.
class PhiSccFinder {
public:
    // Room for the phis collected; those reached only as operands grow it.
    explicit PhiSccFinder(size_t num_phis) {
        nodes.reserve(num_phis);
        sccs.reserve(num_phis);
    }

    // Take p = phi(x, q) and q = phi(p, y). From p, p gets index 0 and q index 1; q finds p on the
    // stack and lowers its lowlink to 0, so it does not close a component. Back at p, lowlink and
    // index are both 0, and q and then p are popped into one component.
    void StrongConnect(IR::Inst* root) {
        struct Frame {
            IR::Inst* phi;
            size_t position;
        };
        boost::container::small_vector<Frame, 8> frames;
        const auto visit = [&](IR::Inst* phi) {
            NodeInfo& node = Node(phi);
            node.index = node.lowlink = index_counter++;
            node.on_stack = true;
            stack.push_back(phi);
            frames.push_back({phi, 0});
            // The operands' opcodes are read one by one below; asking for
            // all of them now overlaps the waits.
            IR::PrefetchArguments(*phi);
        };
        visit(root);
        while (!frames.empty()) {
            IR::Inst* const phi = frames.back().phi;
            bool descended = false;
            while (frames.back().position < phi->NumArgs()) {
                // The position advances before any descent, so a frame that is resumed goes on
                // with the next operand.
                IR::Inst* const operand = phi->Arg(frames.back().position++).TryInst();
                if (!IsPhi(operand)) {
                    continue;
                }
                // A copy, because Node may append to the vector and move its elements.
                const NodeInfo node = Node(operand);
                if (node.index == Unvisited) {
                    visit(operand);
                    descended = true;
                    break;
                }
                // A visited phi that has left the stack belongs to a finished component and must
                // not lower the lowlink.
                if (node.on_stack) {
                    NodeInfo& own = Node(phi);
                    own.lowlink = std::min(own.lowlink, node.index);
                }
            }
            if (descended) {
                continue;
            }
            const NodeInfo finished = Node(phi);
            // Nothing above this phi on the stack reaches further back than the phi itself, so
            // everything down to it forms one component.
            if (finished.lowlink == finished.index) {
                PhiScc& scc = sccs.emplace_back();
                IR::Inst* popped = nullptr;
                while (popped != phi) {
                    popped = stack.back();
                    stack.pop_back();
                    Node(popped).on_stack = false;
                    scc.phis.push_back(popped);
                }
            }
            frames.pop_back();
            if (!frames.empty()) {
                NodeInfo& parent = Node(frames.back().phi);
                parent.lowlink = std::min(parent.lowlink, finished.lowlink);
            }
        }
    }

    // Meaningful only during the search, as numbering the components overwrites the positions that
    // Find depends on.
    bool Visited(IR::Inst* phi) const {
        const NodeInfo* const node = Find(phi);
        return node != nullptr && node->index != Unvisited;
    }

    InstList stack;
    // A component is added after the ones its operands lead to, so operands have lower numbers
    // than their users.
    std::vector<PhiScc> sccs;
    u32 index_counter = 0;

private:
    // Until the components are numbered, a phi's scc_index is the position
    // of its node: a sparse set, as a hash map of the nodes cost more than
    // the search. A stale number of an earlier run names another phi's node
    // or none.
    const NodeInfo* Find(const IR::Inst* phi) const {
        const u32 position = phi->scc_index;
        return position < nodes.size() && nodes[position].phi == phi ? &nodes[position]
                                                                      : nullptr;
    }
    NodeInfo& Node(IR::Inst* phi) {
        if (Find(phi) != nullptr) {
            return nodes[phi->scc_index];
        }
        phi->scc_index = static_cast<u32>(nodes.size());
        return nodes.emplace_back(NodeInfo{.phi = phi});
    }

    std::vector<NodeInfo> nodes;
};

// Starts with each component queued once and repeats until no fold opens up another. The queued
// flag keeps a component from being on the list twice.
void FoldSccCommonOps(std::vector<PhiScc>& sccs) {
    std::vector<u32> worklist;
    for (u32 i = 0; i < sccs.size(); ++i) {
        worklist.push_back(i);
        sccs[i].queued = true;
    }
    while (!worklist.empty()) {
        PhiScc& scc = sccs[worklist.back()];
        worklist.pop_back();
        scc.queued = false;
        CommonOp common;
        if (!scc.HasCommonOp(common)) {
            continue;
        }
        // Must be read before folding, which moves these phis' arguments from the component's phis
        // to the new instructions and so erases the link.
        const std::vector<u32> users = scc.SccUses();
        // The arguments may share an operation too: phi(f(g(x)), f(g(y))) is folded once for f and
        // again for g.
        do {
            scc.FoldCommonOp(common);
        } while (scc.HasCommonOp(common));
        // These components may have failed only because they saw a foreign phi; they now see the
        // moved operation.
        for (const u32 user : users) {
            if (!sccs[user].queued) {
                sccs[user].queued = true;
                worklist.push_back(user);
            }
        }
    }
}

struct SccGroup {
    boost::container::small_vector<u32, 4> sccs;
    bool queued = false;
};

// Only components with equal hashes are compared. Of a matching pair the earlier in the group
// survives, and the other is marked dead, its phis left in place without users outside the
// component.
void DeduplicateSccs(std::vector<PhiScc>& sccs) {
    // Groups by hash from a flat table; only the groups of two or more,
    // which are few, are put in ascending hash order.
    tsl::robin_map<u64, u32> group_by_hash;
    group_by_hash.reserve(sccs.size());
    std::vector<SccGroup> groups;
    groups.reserve(sccs.size());
    // Maps a component number to its group, so that the group of a phi that uses a merged one can
    // be found from its scc_index.
    std::vector<u32> group_of(sccs.size());
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].hash = sccs[i].ComputeStructureHash();
        const auto [it, inserted] =
            group_by_hash.try_emplace(sccs[i].hash, static_cast<u32>(groups.size()));
        if (inserted) {
            groups.emplace_back();
        }
        groups[it->second].sccs.push_back(i);
        group_of[i] = it->second;
    }
    // The list points into groups, which no longer grows from here on.
    std::vector<SccGroup*> worklist;
    for (SccGroup& group : groups) {
        if (group.sccs.size() >= 2) {
            group.queued = true;
            worklist.push_back(&group);
        }
    }
    std::ranges::sort(worklist, {}, [&sccs](const SccGroup* group) {
        return sccs[group->sccs.front()].hash;
    });
    while (!worklist.empty()) {
        SccGroup& group = *worklist.back();
        worklist.pop_back();
        group.queued = false;
        for (size_t i = 0; i < group.sccs.size(); ++i) {
            PhiScc& a = sccs[group.sccs[i]];
            // A group can be queued again after some of its members were merged, so either side
            // may already be dead.
            for (size_t j = i + 1; j < group.sccs.size() && !a.dead; ++j) {
                PhiScc& b = sccs[group.sccs[j]];
                if (b.dead || !a.IsSameAs(b)) {
                    continue;
                }
                for (size_t k = 0; k < b.phis.size(); ++k) {
                    const std::vector<IR::Use> uses(b.phis[k]->Uses().begin(),
                                                    b.phis[k]->Uses().end());
                    for (const IR::Use& use : uses) {
                        if (b.Holds(use.user)) {
                            continue;
                        }
                        if (IsPhi(use.user)) {
                            // The user's operand is about to change. If one component uses b's phi
                            // where another uses a's, the two differ now and may match after the
                            // rewrite, so their group is compared again.
                            SccGroup& other = groups[group_of[use.user->scc_index]];
                            if (!other.queued) {
                                other.queued = true;
                                worklist.push_back(&other);
                            }
                        }
                        // The uses were copied beforehand, so a user may have turned to Void while
                        // an earlier one was handled; it is left alone.
                        if (use.user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        use.user->SetArg(use.operand, IR::Value{a.phis[k]});
                        // Two instructions that differed only in using a's phi or b's are now
                        // equal. Joining them gives components compared later a shared operand,
                        // which IsSameAs requires of anything from outside.
                        RunLocalCSE(*use.user->GetParent());
                    }
                }
                b.dead = true;
            }
        }
    }
}

} // namespace

void PhiSimplificationPass(IR::Program& program) {
    InstList phis;
    for (IR::Block* const block : program.blocks) {
        // A block that never held a phi holds none now; skipping it spares
        // reading its first instruction.
        if (!block->census.Holds(Opcode::Phi)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    PhiSccFinder finder{phis.size()};
    for (IR::Inst* const phi : phis) {
        if (!finder.Visited(phi)) {
            finder.StrongConnect(phi);
        }
    }
    // From here on scc_index is the component number, which Holds, SccUses and group_of all depend
    // on; the finder must not be searched again.
    for (u32 i = 0; i < finder.sccs.size(); ++i) {
        for (IR::Inst* const phi : finder.sccs[i].phis) {
            phi->scc_index = i;
        }
    }
    FoldSccCommonOps(finder.sccs);
    DeduplicateSccs(finder.sccs);
}

} // namespace Shader::Optimization
