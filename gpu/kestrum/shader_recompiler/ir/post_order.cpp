#include "shader_recompiler/ir/post_order.h"

#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* first) {
    boost::container::small_vector<Block*, 16> stack;
    // Reached blocks without a hash set: while a block is on the stack its
    // po_index is its position in `reached`, once listed its position in
    // the post order. A number of an earlier order names another block or
    // none, so each test is exact.
    BlockList reached;
    BlockList post_order;
    const auto is_reached = [&](const Block* block) {
        const u32 index = block->po_index;
        return (index < reached.size() && reached[index] == block) ||
               (index < post_order.size() && post_order[index] == block);
    };
    const auto reach = [&](Block* block) {
        block->po_index = static_cast<u32>(reached.size());
        reached.push_back(block);
        stack.push_back(block);
    };
    reach(first);
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        Block* next = nullptr;
        for (Block* const successor : block->ImmSuccessors()) {
            if (!is_reached(successor)) {
                next = successor;
                break;
            }
        }
        if (next != nullptr) {
            stack.push_back(block);
            reach(next);
            continue;
        }
        block->po_index = static_cast<u32>(post_order.size());
        post_order.push_back(block);
    }
    return post_order;
}

} // namespace Shader::IR
