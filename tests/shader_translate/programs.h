#pragma once

// The llvm-mc listings of the test programs: each label starts a program
// that runs to the next label.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Test {

// Programs of one listing (programs, structured, scalar_alu) by label.
const std::map<std::string, std::vector<u32>>& Listing(const std::string& name);
// A program of the hand-written listing.
const std::vector<u32>& Program(const std::string& label);
std::vector<Gcn::GcnInst> Decode(std::span<const u32> words);

} // namespace Shader::Test
