/*
 * Lays the blocks out as a flat list of labels, code and gotos or returns, rewrites the gotos
 * away, then walks the resulting tree to emit syntax nodes and join IR blocks. BuildASL runs the
 * two passes in that order, since the walk has no case for a goto. Both passes take statements
 * from one pool, and the tree hangs from a root owned by the first pass, which must stay alive
 * during the second. A goto variable, numbered after its target label, carries a pending jump from
 * one nesting level to the next.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::Gcn {

namespace {

// Identity, Not, Or and Variable form condition expressions, reached by pointer and not linked
// into a tree. The other types describe flow and sit in a list of children, except Function, which
// is the root.
enum class StatementType {
    Code,
    Goto,
    Label,
    If,
    Loop,
    Break,
    Return,
    Unreachable,
    Function,
    Identity,
    Not,
    Or,
    SetVariable,
    Variable,
};

// The empty tags pick the Statement constructor, because argument types alone would clash: Break
// and Not both take two Statement pointers, Label and Variable both take an id and a parent.
struct Goto {};
struct Label {};
struct If {};
struct Loop {};
struct Break {};
struct Return {};
struct Unreachable {};
struct FunctionTag {};
struct Identity {};
struct Not {};
struct Or {};
struct SetVariable {};
struct Variable {};

struct Statement;
// Normal links: statements are freed by their pool in any order.
using Hook = boost::intrusive::list_base_hook<
    boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<Hook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

// Also tells the destructor of Statement that children is the live union member, so a new type
// that owns a list has to be added here.
bool HasChildren(StatementType type) {
    return type == StatementType::If || type == StatementType::Loop ||
           type == StatementType::Function;
}

// A tree node or a condition expression. Each type uses one member of each
// union; sharing the storage keeps a statement, which the tree walks read
// for its links, parent and type, within one cache line.
struct Statement : Hook {
    Statement(const Block* block_, Statement* up_)
        : block{block_}, up{up_}, type{StatementType::Code} {}
    Statement(Goto, Statement* cond_, Node label_, Statement* up_)
        : label{label_}, cond{cond_}, up{up_}, type{StatementType::Goto} {}
    Statement(Label, u32 id_, Statement* up_) : id{id_}, up{up_}, type{StatementType::Label} {}
    // The moved children still point up to their old parent. Callers run UpdateTreeUp on the new
    // If or Loop right after creating it, before a level or relation test reads those links.
    Statement(If, Statement* cond_, Tree&& children_, Statement* up_)
        : children{std::move(children_)}, cond{cond_}, up{up_}, type{StatementType::If} {}
    Statement(Loop, Statement* cond_, Tree&& children_, Statement* up_)
        : children{std::move(children_)}, cond{cond_}, up{up_}, type{StatementType::Loop} {}
    Statement(Break, Statement* cond_, Statement* up_)
        : cond{cond_}, up{up_}, type{StatementType::Break} {}
    Statement(Return, Statement* up_) : up{up_}, type{StatementType::Return} {}
    Statement(Unreachable, Statement* up_) : up{up_}, type{StatementType::Unreachable} {}
    // The null up marks the root, which is where the climb in Level stops.
    explicit Statement(FunctionTag) : children{}, up{nullptr}, type{StatementType::Function} {}
    Statement(Identity, IR::U1 cond_ref_, IR::Condition guest_cond_, Statement* up_)
        : cond_ref{cond_ref_}, guest_cond{guest_cond_}, up{up_}, type{StatementType::Identity} {}
    Statement(Not, Statement* op_, Statement* up_) : op{op_}, up{up_}, type{StatementType::Not} {}
    Statement(Or, Statement* op_a_, Statement* op_b_, Statement* up_)
        : op_a{op_a_}, op_b{op_b_}, up{up_}, type{StatementType::Or} {}
    Statement(SetVariable, u32 id_, Statement* op_, Statement* up_)
        : op{op_}, id{id_}, up{up_}, type{StatementType::SetVariable} {}
    Statement(Variable, u32 id_, Statement* up_)
        : id{id_}, up{up_}, type{StatementType::Variable} {}
    // A union does not destroy its active member, so the list has to be destroyed by hand. This
    // relies on type keeping the value its constructor gave it.
    ~Statement() {
        if (HasChildren(type)) {
            std::destroy_at(&children);
        }
    }

    // Which member is live follows from type: block for Code, label for Goto, children for If,
    // Loop and Function, cond_ref for Identity, op for Not and SetVariable, op_a for Or.
    union {
        const Block* block;
        Node label;
        Tree children;
        IR::U1 cond_ref;
        Statement* op;
        Statement* op_a;
    };
    // Here cond belongs to Goto, If, Loop and Break, op_b to Or, and id to Label, SetVariable and
    // Variable. A Label keeps its id here so that a goto can find its variable through label->id.
    union {
        Statement* cond;
        Statement* op_b;
        u32 id;
        IR::Condition guest_cond;
    };
    // The enclosing statement. Splicing nodes between lists does not update it, yet Level, the
    // relation tests and the moves all depend on it.
    Statement* up;
    StatementType type;
};

// Identity hands back a value computed earlier, while Variable reads the variable at the emitter's
// position, so it must be visited after the write it depends on. Several statements can share one
// expression, so a visit leaves it unchanged and may emit the same operations again.
IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& stmt) {
    switch (stmt.type) {
    case StatementType::Identity:
        return stmt.cond_ref;
    case StatementType::Not:
        return ir.LogicalNot(VisitExpr(ir, *stmt.op));
    case StatementType::Or:
        return ir.LogicalOr(VisitExpr(ir, *stmt.op_a), VisitExpr(ir, *stmt.op_b));
    case StatementType::Variable:
        return ir.GetGotoVariable(stmt.id);
    default:
        UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
    }
}

// Does its work in the constructor. When a goto changes level, its condition is stored in the
// variable of its label and the replacement goto tests that variable, so the original condition is
// not needed at the new place.
class GotoPass {
public:
    explicit GotoPass(CFG& cfg, Common::ObjectPool<Statement>& stmt_pool) : pool{stmt_pool} {
        std::vector<Node> gotos{BuildTree(cfg)};
        // The saved iterators survive the rewriting: splices keep the nodes themselves, and
        // RemoveGoto erases and recreates just the goto it was given.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() noexcept {
        return root_stmt;
    }

private:
    std::vector<Node> BuildTree(CFG& cfg) {
        std::vector<Node> gotos;
        Tree& root{root_stmt.children};
        // One expression serves all the clearing writes below, which works because no step changes
        // an expression once it is created.
        Statement* const false_stmt{
            pool.Create(Identity{}, IR::U1{IR::Value{false}}, IR::Condition::False, &root_stmt)};
        // One entry per block: from one arena rather than one allocation each.
        std::pmr::monotonic_buffer_resource arena;
        // Declared after the arena, so the map is destroyed before the memory it uses.
        std::pmr::unordered_map<const Block*, Node> local_labels{&arena};
        local_labels.reserve(cfg.blocks.size());
        u32 label_id = 0;
        // All labels are created before the first goto, so that a branch to a later block finds
        // its target in the map.
        for (const Block& block : cfg.blocks) {
            Statement* const label{pool.Create(Label{}, label_id++, &root_stmt)};
            root.push_back(*label);
            local_labels.emplace(&block, Tree::s_iterator_to(*label));
        }
        for (Block& block : cfg.blocks) {
            const Node label{local_labels.at(&block)};
            // The next block's label or the end of the list, so insertions before it keep their
            // order. Two blocks give L0, clear 0, code 0, gotos 0, L1, clear 1, code 1, gotos 1.
            const Node ip{std::next(label)};
            // Clears the variable on entry to the program. A goto moved out of an If tests its
            // variable even when that If was skipped, and must then read false.
            root.push_front(*pool.Create(SetVariable{}, label->id, false_stmt, &root_stmt));
            // Clears it again on arrival at the label, where the jump is complete. Left true, it
            // would make a goto at the front of a loop body jump again on the next pass.
            root.insert(ip, *pool.Create(SetVariable{}, label->id, false_stmt, &root_stmt));
            root.insert(ip, *pool.Create(&block, &root_stmt));
            if (block.end_class == EndClass::Branch) {
                Statement* const always_cond{
                    pool.Create(Identity{}, IR::U1{IR::Value{true}}, IR::Condition::True, &root_stmt)};
                const auto add_goto = [&](Statement* cond, const Block* target) {
                    ASSERT(target != nullptr);
                    Statement* const goto_stmt{
                        pool.Create(Goto{}, cond, local_labels.at(target), &root_stmt)};
                    gotos.push_back(root.insert(ip, *goto_stmt));
                };
                if (block.cond == IR::Condition::True) {
                    add_goto(always_cond, block.branch_true);
                } else if (block.cond == IR::Condition::False) {
                    add_goto(always_cond, block.branch_false);
                } else {
                    // The branch condition is an instruction wrapping the real one. Its argument
                    // is taken out for the goto before the wrapper is invalidated, and
                    // TranslatePass later makes a new ConditionRef where the test ends up.
                    IR::Inst* const cond_ref{block.ir_block->branch_cond.TryInst()};
                    ASSERT(cond_ref != nullptr);
                    Statement* const true_cond{pool.Create(
                        Identity{}, IR::U1{cond_ref->Arg(0)}, block.cond, &root_stmt)};
                    cond_ref->Invalidate();
                    // The order matters: the second goto is unconditional and stands for the false
                    // edge just because it is reached when the first one was not taken.
                    add_goto(true_cond, block.branch_true);
                    add_goto(always_cond, block.branch_false);
                }
            } else {
                root.insert(ip, *pool.Create(Return{}, &root_stmt));
            }
        }
        return gotos;
    }

    // Brings the goto into the list that holds its label, then replaces it by an If or a Loop. A
    // move erases the goto and returns its successor, so goto_stmt must be reassigned after each
    // one. The label's iterator stays valid throughout.
    void RemoveGoto(Node goto_stmt) {
        const Node label_stmt{goto_stmt->label};
        if (IsIndirectlyRelated(goto_stmt, label_stmt)) {
            while (!IsDirectlyRelated(goto_stmt, label_stmt)) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        }
        if (IsDirectlyRelated(goto_stmt, label_stmt)) {
            const size_t label_level{Level(label_stmt)};
            size_t goto_level{Level(goto_stmt)};
            // With the goto at level 3 and the label at level 1, two outward moves make them
            // siblings.
            if (goto_level > label_level) {
                while (goto_level > label_level) {
                    goto_stmt = MoveOutward(goto_stmt);
                    --goto_level;
                }
            } else {
                // Equal levels come here too. A goto behind its sibling label is lifted into a
                // loop that starts with that label, which leaves the new goto directly before it,
                // to be erased below.
                if (NeedsLift(goto_stmt, label_stmt)) {
                    // The new loop encloses both the goto and the label, so both levels rise by
                    // one. The two counters are left alone because just their difference is used.
                    goto_stmt = Lift(goto_stmt);
                }
                while (goto_level < label_level) {
                    goto_stmt = MoveInward(goto_stmt);
                    ++goto_level;
                }
            }
        }
        // A jump to the statement that follows has no effect, whatever its condition.
        if (std::next(goto_stmt) == label_stmt) {
            goto_stmt->up->children.erase(goto_stmt);
        } else if (AreOrdered(goto_stmt, label_stmt)) {
            EliminateAsConditional(goto_stmt, label_stmt);
        } else {
            // Reached only by a goto that started deeper than its label and came out behind it.
            // The others were lifted or entered the label's list from the front.
            EliminateAsLoop(goto_stmt, label_stmt);
        }
    }

    // The root has level 0 and its direct children level 1.
    static size_t Level(Node stmt) {
        size_t level{0};
        for (Statement* node = &*stmt; node->up; node = node->up) {
            ++level;
        }
        return level;
    }

    // Raises the deeper statement to the level of the other and compares parents. A goto at level
    // 1 and a label at level 3 are related if the label's ancestor at level 1 is a sibling of the
    // goto.
    static bool IsDirectlyRelated(Node goto_stmt, Node label_stmt) {
        const size_t goto_level{Level(goto_stmt)};
        const size_t label_level{Level(label_stmt)};
        size_t min_level, max_level;
        Statement* min_stmt;
        Statement* max_stmt;
        if (label_level < goto_level) {
            min_level = label_level;
            min_stmt = &*label_stmt;
            max_level = goto_level;
            max_stmt = &*goto_stmt;
        } else {
            min_level = goto_level;
            min_stmt = &*goto_stmt;
            max_level = label_level;
            max_stmt = &*label_stmt;
        }
        while (max_level > min_level) {
            --max_level;
            max_stmt = max_stmt->up;
        }
        return min_stmt->up == max_stmt->up;
    }

    static bool IsIndirectlyRelated(Node goto_stmt, Node label_stmt) {
        return goto_stmt->up != label_stmt->up && !IsDirectlyRelated(goto_stmt, label_stmt);
    }

    // Climbs from nephew to its ancestor in uncle's list. If nephew is already a sibling, it is
    // returned itself.
    static Node SiblingFromNephew(Node uncle, Node nephew) {
        Statement* const parent{uncle->up};
        Statement* it{&*nephew};
        while (it->up != parent) {
            ASSERT(it->up != nullptr);
            it = it->up;
        }
        return Tree::s_iterator_to(*it);
    }

    // Whether left is not at or after right among right's siblings. Searched
    // from right both ways at once: the cost is their distance, where a scan
    // to the end of a long list of siblings made goto removal quadratic.
    static bool AreOrdered(Node left, Node right) {
        // For siblings A B C D with right at C, B is found by the first step back and gives true,
        // D by the second look ahead and gives false. A left equal to right gives false at once,
        // and one missing from the list gives true.
        Tree& siblings{right->up->children};
        Node ahead{right};
        Node behind{right};
        while (ahead != siblings.end() || behind != siblings.begin()) {
            if (ahead != siblings.end()) {
                if (ahead == left) {
                    return false;
                }
                ++ahead;
            }
            if (behind != siblings.begin()) {
                --behind;
                if (behind == left) {
                    return true;
                }
            }
        }
        return true;
    }

    // MoveInward can just skip forward, so a label, or the statement holding it, that lies before
    // the goto needs a loop around both first.
    static bool NeedsLift(Node goto_stmt, Node label_stmt) {
        return AreOrdered(SiblingFromNephew(goto_stmt, label_stmt), goto_stmt);
    }

    // Direct children suffice, since deeper statements kept their parents.
    static void UpdateTreeUp(Statement* tree) {
        for (Statement& stmt : tree->children) {
            stmt.up = tree;
        }
    }

    // A Break does not name its loop. TranslatePass sends it to the merge block of the nearest
    // enclosing one, so wrapping it in a new loop would change where it goes.
    static void SanitizeNoBreaks(const Tree& tree) {
        for (const Statement& stmt : tree) {
            if (stmt.type == StatementType::Break) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
    }

    // A goto directly under the function has no outer list to move to.
    Node MoveOutward(Node goto_stmt) {
        switch (goto_stmt->up->type) {
        case StatementType::If:
            return MoveOutwardIf(goto_stmt);
        case StatementType::Loop:
            return MoveOutwardLoop(goto_stmt);
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
    }

    // A new goto on the variable, right after the statement the old one left.
    Node InsertGotoAfter(Statement* parent, Statement* variable, Node label) {
        Statement* const new_goto{pool.Create(Goto{}, variable, label, parent->up)};
        Tree& parent_tree{parent->up->children};
        return parent_tree.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
    }

    // If(c) { A; goto L if x; B } becomes If(c) { A; v = x; If(!v) { B } } followed by goto L if
    // v. When c is false v is not written and keeps its cleared value, so the outer goto is not
    // taken.
    Node MoveOutwardIf(Node goto_stmt) {
        const Node parent{Tree::s_iterator_to(*goto_stmt->up)};
        Tree& body{parent->children};
        const Node label{goto_stmt->label};
        const u32 label_id{label->id};
        body.insert(goto_stmt, *pool.Create(SetVariable{}, label_id, goto_stmt->cond, &*parent));
        // Everything after the goto runs only when the goto was not taken.
        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_stmt), body.end());
        Statement* const variable{pool.Create(Variable{}, label_id, &root_stmt)};
        Statement* const neg_variable{pool.Create(Not{}, variable, &root_stmt)};
        Statement* const if_stmt{pool.Create(If{}, neg_variable, std::move(if_body), &*parent)};
        UpdateTreeUp(if_stmt);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);
        return InsertGotoAfter(&*parent, variable, label);
    }

    // Loop { A; goto L if x; B } becomes Loop { A; v = x; Break if v; B } followed by goto L if v.
    // No If is needed around B, because the break already skips it. Leaving the loop normally
    // means v was false at the last test.
    Node MoveOutwardLoop(Node goto_stmt) {
        Statement* const parent{goto_stmt->up};
        Tree& body{parent->children};
        const Node label{goto_stmt->label};
        const u32 label_id{label->id};
        body.insert(goto_stmt, *pool.Create(SetVariable{}, label_id, goto_stmt->cond, parent));
        Statement* const variable{pool.Create(Variable{}, label_id, &root_stmt)};
        body.insert(goto_stmt, *pool.Create(Break{}, variable, parent));
        body.erase(goto_stmt);
        return InsertGotoAfter(parent, variable, label);
    }

    // With L inside N, goto L if x; A; N { B; L } becomes v = x; If(!v) { A }; N { goto L if v; B;
    // L }. N must come after the goto, which is what the Lift in RemoveGoto provides.
    Node MoveInward(Node goto_stmt) {
        Statement* const parent{goto_stmt->up};
        Tree& body{parent->children};
        const Node label{goto_stmt->label};
        const Node label_nested_stmt{SiblingFromNephew(goto_stmt, label)};
        const u32 label_id{label->id};
        body.insert(goto_stmt, *pool.Create(SetVariable{}, label_id, goto_stmt->cond, parent));
        Statement* const variable{pool.Create(Variable{}, label_id, &root_stmt)};
        if (std::next(goto_stmt) != label_nested_stmt) {
            Tree if_body;
            if_body.splice(if_body.begin(), body, std::next(goto_stmt), label_nested_stmt);
            Statement* const neg_variable{pool.Create(Not{}, variable, &root_stmt)};
            Statement* const if_stmt{pool.Create(If{}, neg_variable, std::move(if_body), parent)};
            UpdateTreeUp(if_stmt);
            body.insert(goto_stmt, *if_stmt);
        }
        body.erase(goto_stmt);
        switch (label_nested_stmt->type) {
        case StatementType::If:
            // The body must also be entered when the jump is pending, even if the If's own
            // condition is false. In that case the goto at its front skips on towards the label.
            label_nested_stmt->cond =
                pool.Create(Or{}, variable, label_nested_stmt->cond, &root_stmt);
            break;
        // A loop tests its condition after the body, so the body is entered without further
        // change.
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Tree& nested_tree{label_nested_stmt->children};
        nested_tree.push_front(*pool.Create(Goto{}, variable, label, &*label_nested_stmt));
        return nested_tree.begin();
    }

    // With L inside N, N; A; goto L if x becomes Loop { goto L if v; N; A; v = x } while v. On
    // first entry v is false and N runs from its start; on a repeat the front goto leads to L.
    Node Lift(Node goto_stmt) {
        Statement* const parent{goto_stmt->up};
        Tree& body{parent->children};
        const Node label{goto_stmt->label};
        const u32 label_id{label->id};
        const Node label_nested_stmt{SiblingFromNephew(goto_stmt, label)};
        Tree loop_body;
        loop_body.splice(loop_body.begin(), body, label_nested_stmt, goto_stmt);
        SanitizeNoBreaks(loop_body);
        Statement* const variable{pool.Create(Variable{}, label_id, &root_stmt)};
        Statement* const loop_stmt{pool.Create(Loop{}, variable, std::move(loop_body), parent)};
        UpdateTreeUp(loop_stmt);
        body.insert(goto_stmt, *loop_stmt);
        loop_stmt->children.push_front(*pool.Create(Goto{}, variable, label, loop_stmt));
        const Node new_goto{loop_stmt->children.begin()};
        // Written last in the body, so the loop condition and the front goto of the next pass both
        // see the new value. It takes the old goto's condition before that goto is erased.
        loop_stmt->children.push_back(
            *pool.Create(SetVariable{}, label_id, goto_stmt->cond, loop_stmt));
        body.erase(goto_stmt);
        return new_goto;
    }

    // Turns goto L if x; A; L into If(!x) { A }; L. The label is the exclusive end of the splice
    // and stays outside.
    void EliminateAsConditional(Node goto_stmt, Node label_stmt) {
        Tree& body{goto_stmt->up->children};
        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_stmt), label_stmt);
        Statement* const cond{pool.Create(Not{}, goto_stmt->cond, &root_stmt)};
        Statement* const if_stmt{pool.Create(If{}, cond, std::move(if_body), goto_stmt->up)};
        UpdateTreeUp(if_stmt);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);
    }

    // Turns L; A; goto L if x into Loop { L; A } while x. The body runs once before the test, just
    // as control reached the label before the goto.
    void EliminateAsLoop(Node goto_stmt, Node label_stmt) {
        Tree& body{goto_stmt->up->children};
        Tree loop_body;
        loop_body.splice(loop_body.begin(), body, label_stmt, goto_stmt);
        Statement* const loop_stmt{
            pool.Create(Loop{}, goto_stmt->cond, std::move(loop_body), goto_stmt->up)};
        UpdateTreeUp(loop_stmt);
        body.insert(goto_stmt, *loop_stmt);
        body.erase(goto_stmt);
    }

    Common::ObjectPool<Statement>& pool;
    // Top level statements and the expressions point up to this member, so its address must not
    // change while the tree is in use.
    Statement root_stmt{FunctionTag{}};
};

// The Code statement whose block a walk continues into: the next statement
// that is code, past labels and variable writes only. Anything else (a
// nested statement, a break, a return) appends nodes or ends the flow, so
// the walk must not adopt a block that comes after it.
Statement* TryFindForwardBlock(Node it, Node end) {
    for (; it != end; ++it) {
        switch (it->type) {
        case StatementType::Code:
            return &*it;
        case StatementType::Label:
        case StatementType::SetVariable:
            continue;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

class TranslatePass {
public:
    TranslatePass(Common::ObjectPool<IR::Inst>& inst_pool_,
                  Common::ObjectPool<IR::Block>& block_pool_,
                  Common::ObjectPool<Block>& cfg_block_pool_,
                  Common::ObjectPool<Statement>& stmt_pool_, Statement& root_stmt,
                  IR::AbstractSyntaxList& syntax_list_)
        : stmt_pool{stmt_pool_}, inst_pool{inst_pool_}, block_pool{block_pool_},
          cfg_block_pool{cfg_block_pool_}, syntax_list{syntax_list_} {
        Visit(root_stmt, nullptr, nullptr);
    }

private:
    IR::Block* AppendFreshBlock() {
        IR::Block* const block{block_pool.Create(inst_pool)};
        AppendBlockNode(block);
        return block;
    }

    void AppendBlockNode(IR::Block* block) {
        auto& node{syntax_list.emplace_back()};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }

    // Emits one list of children and recurses for If and Loop. break_block is the merge block of
    // the nearest loop, and fallthrough_block is where control goes after the last statement; both
    // are null for the function. A null current_block means that the flow has ended, as after a
    // return.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        Tree& tree{parent.children};
        IR::Block* current_block{};
        IR::Block::iterator insert_point;
        // Opens the block that statements from `from` on emit into: the next
        // code block when nothing but labels and variable writes come first,
        // else a fresh one.
        const auto open_block = [&](Node from) {
            // A code block found here is not listed yet; its Code statement does that when the
            // walk gets there. Until then, variable writes go to the start of the block, ahead of
            // its own code.
            if (Statement* const code{TryFindForwardBlock(from, tree.end())}) {
                current_block = code->block->ir_block;
                insert_point = current_block->begin();
            } else {
                current_block = AppendFreshBlock();
                insert_point = current_block->end();
            }
        };
        // Ensures that the first node a Visit appends is a Block: either the fresh one, or the
        // code block reached after statements that append nothing. The If and Loop cases read
        // data.block of that node.
        open_block(tree.begin());
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt{*it};
            // Statements that emit into or branch from current_block need one. The four types
            // excluded here either do not use it, set it themselves or, like Loop, check it for
            // null.
            if (!current_block && stmt.type != StatementType::Label &&
                stmt.type != StatementType::Code && stmt.type != StatementType::Loop &&
                stmt.type != StatementType::Unreachable) {
                open_block(it);
            }
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                current_block = stmt.block->ir_block;
                const bool first_listing{code_blocks.insert(current_block).second};
                ASSERT(first_listing);
                AppendBlockNode(current_block);
                insert_point = current_block->end();
                break;
            }
            case StatementType::SetVariable: {
                IR::IREmitter ir{*current_block, insert_point};
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.op));
                break;
            }
            case StatementType::If: {
                // Chosen before the body is visited, because the body needs it as its fallthrough.
                IR::Block* const merge_block{MergeBlock(parent, stmt)};
                IR::IREmitter ir{*current_block, insert_point};
                const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
                // An index rather than a reference, since visiting the body appends to the list
                // and could invalidate a reference. The slot is reserved now so that the If node
                // precedes its body.
                const size_t if_node_index{syntax_list.size()};
                syntax_list.emplace_back();
                const size_t first_body_index{syntax_list.size()};
                Visit(stmt, break_block, merge_block);
                IR::Block* const then_block{syntax_list.at(first_body_index).data.block};
                current_block->AddBranch(then_block);
                current_block->AddBranch(merge_block);
                auto& if_node{syntax_list[if_node_index]};
                if_node.type = IR::AbstractSyntaxNode::Type::If;
                if_node.data.if_node.cond = cond;
                if_node.data.if_node.body = then_block;
                if_node.data.if_node.merge = merge_block;
                auto& endif_node{syntax_list.emplace_back()};
                endif_node.type = IR::AbstractSyntaxNode::Type::EndIf;
                endif_node.data.end_if.merge = merge_block;
                current_block = merge_block;
                insert_point = current_block->begin();
                break;
            }
            case StatementType::Loop: {
                IR::Block* const loop_header{block_pool.Create(inst_pool)};
                // After a return or unreachable there is no block to enter the loop from.
                if (current_block) {
                    current_block->AddBranch(loop_header);
                }
                AppendBlockNode(loop_header);
                IR::Block* const continue_block{block_pool.Create(inst_pool)};
                IR::Block* const merge_block{MergeBlock(parent, stmt)};
                const size_t loop_node_index{syntax_list.size()};
                syntax_list.emplace_back();
                const size_t first_body_index{syntax_list.size()};
                // A Break in the body goes to merge_block, while reaching the end of the body goes
                // to continue_block, where the repeat condition is evaluated.
                Visit(stmt, merge_block, continue_block);
                IR::IREmitter ir{*continue_block};
                const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
                IR::Block* const body_block{syntax_list.at(first_body_index).data.block};
                loop_header->AddBranch(body_block);
                continue_block->AddBranch(loop_header);
                continue_block->AddBranch(merge_block);
                auto& loop_node{syntax_list[loop_node_index]};
                loop_node.type = IR::AbstractSyntaxNode::Type::Loop;
                loop_node.data.loop.body = body_block;
                loop_node.data.loop.continue_block = continue_block;
                loop_node.data.loop.merge = merge_block;
                // Listed after the body and just before Repeat, although the block was created
                // earlier as a branch target.
                AppendBlockNode(continue_block);
                auto& repeat_node{syntax_list.emplace_back()};
                repeat_node.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat_node.data.repeat.cond = cond;
                repeat_node.data.repeat.loop_header = loop_header;
                repeat_node.data.repeat.merge = merge_block;
                current_block = merge_block;
                insert_point = current_block->begin();
                break;
            }
            case StatementType::Break: {
                IR::Block* const skip_block{MergeBlock(parent, stmt)};
                IR::IREmitter ir{*current_block, insert_point};
                const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
                current_block->AddBranch(break_block);
                current_block->AddBranch(skip_block);
                auto& break_node{syntax_list.emplace_back()};
                break_node.type = IR::AbstractSyntaxNode::Type::Break;
                break_node.data.break_node.cond = cond;
                break_node.data.break_node.merge = break_block;
                break_node.data.break_node.skip = skip_block;
                current_block = skip_block;
                insert_point = current_block->end();
                break;
            }
            case StatementType::Return: {
                IR::Block* const return_block{block_pool.Create(inst_pool)};
                IR::IREmitter{*return_block}.Epilogue();
                current_block->AddBranch(return_block);
                AppendBlockNode(return_block);
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
                // Nothing may branch on from the return block. A following variable write or
                // nested statement opens a new block instead.
                current_block = nullptr;
                break;
            }
            case StatementType::Unreachable:
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
                current_block = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        // The flow runs off the end of the list: an If body joins the merge block and a loop body
        // the continue block. The function has no such target, so its end is marked unreachable.
        if (current_block) {
            if (fallthrough_block) {
                current_block->AddBranch(fallthrough_block);
            } else {
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            }
        }
    }

    // The block control reaches after stmt: the next code block, or a dummy
    // one inserted right after stmt.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        Tree& tree{parent.children};
        if (Statement* const code{
                TryFindForwardBlock(std::next(Tree::s_iterator_to(stmt)), tree.end())}) {
            return code->block->ir_block;
        }
        // Nothing suitable follows, so an empty block is made up. Because it enters the tree as a
        // Code statement right after stmt, the walk meets it next and lists it like a real one.
        Block* const dummy{cfg_block_pool.Create()};
        dummy->is_dummy = true;
        dummy->end_class = EndClass::Branch;
        IR::Block* const block{block_pool.Create(inst_pool)};
        dummy->ir_block = block;
        block->cfg_block = dummy;
        Statement* const code{stmt_pool.Create(dummy, &parent)};
        tree.insert(std::next(Tree::s_iterator_to(stmt)), *code);
        return block;
    }

    Common::ObjectPool<Statement>& stmt_pool;
    Common::ObjectPool<IR::Inst>& inst_pool;
    Common::ObjectPool<IR::Block>& block_pool;
    Common::ObjectPool<Block>& cfg_block_pool;
    IR::AbstractSyntaxList& syntax_list;
    // The blocks of the Code statements listed so far: a code block is
    // listed once. The other Block nodes name blocks made just before, which
    // no Code statement holds, so they need no entry. From one arena.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_set<const IR::Block*> code_blocks{&arena};
};

} // namespace

// The IR blocks in the result come from the caller's pools or the graph, so the list stays usable
// after the statements are gone.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, Info&) {
    // Declared before goto_pass, so the statements outlive the tree that links them.
    Common::ObjectPool<Statement> stmt_pool{64};
    GotoPass goto_pass{cfg, stmt_pool};
    IR::AbstractSyntaxList syntax_list;
    TranslatePass{pools.inst_pool, pools.block_pool, cfg.block_pool, stmt_pool,
                  goto_pass.RootStatement(), syntax_list};
    return syntax_list;
}

} // namespace Shader::Gcn
