#include "shader_recompiler/ir/post_order.h"

#include <unordered_set>

#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* first) {
    boost::container::small_vector<Block*, 16> stack;
    std::unordered_set<Block*> visited;
    BlockList post_order;

    visited.insert(first);
    stack.push_back(first);
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        Block* next = nullptr;
        for (Block* const successor : block->ImmSuccessors()) {
            if (!visited.contains(successor)) {
                next = successor;
                break;
            }
        }
        if (next != nullptr) {
            visited.insert(next);
            stack.push_back(block);
            stack.push_back(next);
            continue;
        }
        block->po_index = static_cast<u32>(post_order.size());
        post_order.push_back(block);
    }
    return post_order;
}

} // namespace Shader::IR
