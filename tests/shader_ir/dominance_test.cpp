#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

// A graph of named blocks built from "A>B" edges, in the order given.
class Cfg {
public:
    explicit Cfg(std::initializer_list<std::pair<char, char>> edges) {
        for (const auto& [from, to] : edges) {
            Get(from)->AddBranch(Get(to));
        }
    }
    Block* Get(char name) {
        auto [it, inserted] = blocks.try_emplace(name, nullptr);
        if (inserted) {
            it->second = pools.block_pool.Create(pools.inst_pool);
            names[it->second] = name;
        }
        return it->second;
    }
    std::string Names(const BlockList& list) {
        std::string result;
        for (Block* block : list) {
            result += names.at(block);
        }
        return result;
    }
    // Immediate dominator of each block, in block-name order: "B:A C:A ...".
    std::string Dominators() {
        std::string result;
        for (const auto& [name, block] : blocks) {
            result += fmt::format("{}:{} ", name,
                                  block->immediate_dominator ? names.at(block->immediate_dominator)
                                                             : '-');
        }
        return result;
    }
    std::string Frontiers() {
        std::string result;
        for (const auto& [name, block] : blocks) {
            result += fmt::format("{}:{} ", name, Names(block->dominance_frontiers));
        }
        return result;
    }

private:
    Pools pools;
    std::map<char, Block*> blocks;
    std::map<const Block*, char> names;
};

struct Case {
    const char* name;
    std::initializer_list<std::pair<char, char>> edges;
    const char* post_order;
    const char* dominators;
    const char* frontiers;
};

TEST(IrDominance, Fixtures) {
    const Case cases[] = {
        {"diamond", {{'W', 'X'}, {'W', 'Y'}, {'X', 'Z'}, {'Y', 'Z'}}, "ZXYW",
         "W:W X:W Y:W Z:W ", "W: X:Z Y:Z Z: "},
        // E enters header H; H runs body B to latch L, which loops back to
        // H or leaves to exit X.
        {"loop", {{'E', 'H'}, {'H', 'B'}, {'B', 'L'}, {'L', 'H'}, {'L', 'X'}}, "XLBHE",
         "B:H E:E H:E L:B X:L ", "B:H E: H:H L:H X: "},
        // Outer header H with an inner loop I (latch J) nested in its body,
        // outer latch L, exit X.
        {"nested loop",
         {{'E', 'H'}, {'H', 'I'}, {'I', 'J'}, {'J', 'I'}, {'J', 'L'}, {'L', 'H'}, {'L', 'X'}},
         "XLJIHE", "E:E H:E I:H J:I L:J X:L ", "E: H:H I:IH J:IH L:H X: "},
        // The unreachable block U keeps out of everything.
        {"unreachable predecessor", {{'A', 'B'}, {'U', 'B'}}, "BA", "A:A B:A U:- ",
         "A: B: U: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cfg cfg{c.edges};
        const BlockList post_order = PostOrder(cfg.Get(c.edges.begin()->first));
        EXPECT_EQ(cfg.Names(post_order), c.post_order);
        for (size_t i = 0; i < post_order.size(); ++i) {
            EXPECT_EQ(post_order[i]->po_index, i);
        }
        ComputeDominators(post_order);
        EXPECT_EQ(cfg.Dominators(), c.dominators);
        ComputeDominanceFrontiers(post_order);
        EXPECT_EQ(cfg.Frontiers(), c.frontiers);
    }
}

TEST(IrDominance, SingleBlock) {
    Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    const BlockList post_order = PostOrder(block);
    ASSERT_EQ(post_order.size(), 1u);
    EXPECT_EQ(block->po_index, 0u);
    ComputeDominators(post_order);
    EXPECT_EQ(block->immediate_dominator, block);
    ComputeDominanceFrontiers(post_order);
    EXPECT_TRUE(block->dominance_frontiers.empty());
}

} // namespace
} // namespace Shader::IR
