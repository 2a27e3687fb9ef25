#pragma once

// Removal of phis that merge one value only (besides themselves), shared by
// the SSA construction and the readlane elimination.

#include <functional>
#include <vector>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

// Gathers a phi's operands and tells whether they are one value besides the
// phi itself.
class SoleOperand {
public:
    explicit SoleOperand(const IR::Value& self_) : self{self_} {}

    // False once a second value besides the phi has come.
    bool Add(const IR::Value& operand) {
        if (operand == same || operand == self) {
            return true;
        }
        if (!same.IsEmpty()) {
            return false;
        }
        same = operand;
        return true;
    }

    // Empty while every operand was the phi itself.
    [[nodiscard]] const IR::Value& Value() const {
        return same;
    }

private:
    IR::Value self;
    IR::Value same;
};

// Takes phis off the end of the worklist until it is empty. A trivial phi's
// uses go to its one value, its phi users are examined again, and it is
// invalidated and unlinked. A phi with no operand but itself gets the value
// of `undefined`.
void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist,
                       const std::function<IR::Value(IR::Inst& phi)>& undefined);

} // namespace Shader::Optimization
