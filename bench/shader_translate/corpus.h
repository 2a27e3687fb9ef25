#pragma once

// The translation benchmarks' corpus: the structured random programs and the
// ALU-heavy straight-line ones, each with its GLSL equivalent, and glslang's
// compilation of that GLSL.

#include <map>
#include <string>
#include <vector>

#include "common/types.h"

namespace BenchCorpus {

struct Shader {
    std::vector<u32> words;
    std::string glsl;
};

// Every program of the corpus by name; empty (after a message) when a
// program lacks its GLSL or the other way round.
std::map<std::string, Shader> Load();

// Compiles a compute shader's GLSL to SPIR-V words for Vulkan 1.2; false
// (after glslang's log) when it does not compile. Call between
// glslang::InitializeProcess and FinalizeProcess.
bool CompileGlsl(const std::string& source, std::vector<u32>& spirv);

} // namespace BenchCorpus
