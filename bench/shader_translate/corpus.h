#pragma once

// The translation benchmarks' corpus: the structured random programs, the
// ALU-heavy straight-line ones and the vertex, pixel and compute programs of
// the stage corpus, each with its GLSL equivalent, and glslang's compilation
// of that GLSL.

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"

namespace BenchCorpus {

enum class Stage { Vertex, Pixel, Compute };

struct Shader {
    std::vector<u32> words;
    std::string glsl;
    Stage stage = Stage::Compute;
};

// Every program of the corpus by name; empty (after a message) when a
// program lacks its GLSL or the other way round.
std::map<std::string, Shader> Load();

// The records a translation of the shader starts from: its stage and, for a
// pixel shader, the centre barycentrics, two inputs and a 32-bit RGBA target.
void Prepare(const Shader& shader, ::Shader::Info& info, ::Shader::RuntimeInfo& runtime_info);

// Compiles a shader's GLSL to SPIR-V words for Vulkan 1.2; false (after
// glslang's log) when it does not compile. Call between
// glslang::InitializeProcess and FinalizeProcess.
bool CompileGlsl(const Shader& shader, std::vector<u32>& spirv);

} // namespace BenchCorpus
