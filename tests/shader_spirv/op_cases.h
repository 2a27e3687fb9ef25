#pragma once

// One compute program that applies each case's opcode to operands read
// from an input buffer (or given as immediates) and writes the result's
// words to an output buffer, run once on lavapipe.

#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/profile.h"

namespace SpirvTest {

struct OpCase {
    Shader::IR::Opcode op;
    // The words of every argument in order: one for scalars up to 32 bits
    // (U1 as 0 or 1, U8 and U16 in the low bits, floats as bit patterns),
    // two for 64-bit values (low word first), N for vectors.
    std::vector<u32> args;
    std::vector<u32> expected; // the result's words, in the same layout
    u32 immediates = 0;        // bit k: argument k is an immediate
    u32 ulps = 0;              // float results: allowed distance in units of the last place
};

// Whether the run's words match the case's, within its tolerance.
bool Matches(const OpCase& op_case, const std::vector<u32>& result);

struct CaseRun {
    std::vector<std::vector<u32>> results; // per case
    std::string spirv_errors;              // spirv-val report, empty when valid
    std::string validation;                // validation layer messages
};

CaseRun RunCases(std::span<const OpCase> cases, const Shader::Profile& profile);

// The result words a case expects, against what ran, for a readable failure.
std::string Describe(const OpCase& op_case, const std::vector<u32>& result);

u32 Bits(float value);
std::vector<u32> Words(u64 value);
std::vector<u32> Words(double value);

} // namespace SpirvTest
