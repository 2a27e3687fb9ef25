#pragma once

// IR programs built by hand for the SPIR-V back end, with the records the
// translator and passes would fill, and the words the back end emits.

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace SpirvTest {

using namespace Shader;

// One typed load of a vertex fetch subroutine: the formats it names and
// whether it is indexed by the instance.
struct FetchedLoad {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat num_format;
    bool per_instance = false;
};

// What lavapipe offers, as the pipeline cache would describe it.
Profile LavapipeProfile();

// A syntax node of the given type with empty data.
IR::AbstractSyntaxNode SyntaxNode(IR::AbstractSyntaxNode::Type type);

class TestProgram {
public:
    explicit TestProgram(HwStage hw_stage = HwStage::Compute, SwStage sw_stage = SwStage::Compute);

    // A new block, appended to the program's block list (not to the syntax list).
    IR::Block& NewBlock();
    // One Block node followed by Return: the usual single-block program.
    IR::Block& SingleBlock();
    void AddNode(IR::AbstractSyntaxNode node) {
        program.syntax_list.push_back(node);
    }
    void AddBlockNode(IR::Block& block);
    void AddReturn();
    // if (condition) { then_block } and the merge block after it.
    void AddIf(const IR::U1& condition, IR::Block& then_block, IR::Block& merge);

    // Instruction with the given arguments, appended to `block`.
    IR::Value Op(IR::Block& block, IR::Opcode op, std::initializer_list<IR::Value> args = {});

    // A storage buffer of the given access widths; returns its handle.
    u32 AddBuffer(IR::Type used_types, bool is_written);

    // Makes the program call a fetch subroutine of these loads, in order;
    // the subroutine lives as long as the program.
    void CallFetchSubroutine(std::span<const FetchedLoad> loads);

    std::vector<u32> Emit();
    std::vector<u32> Emit(Backend::Bindings& bindings);

    Pools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile = LavapipeProfile();
    IR::Program program{info};

private:
    std::vector<u32> fetch_code;
    std::vector<u32> user_data;
};

// spirv-val for Vulkan 1.3: empty when the module is valid, else the report.
std::string ValidationErrors(const std::vector<u32>& words);
// spirv-dis text with friendly names.
std::string Disassemble(const std::vector<u32>& words);
// The text with the entry point's id, whatever its number, named %main.
std::string WithEntryNamed(const std::string& text);
// The first line of the text that contains `needle`, or an empty string.
std::string LineWith(const std::string& text, const std::string& needle);
// How many lines of the text contain `needle`.
size_t CountLines(const std::string& text, const std::string& needle);

} // namespace SpirvTest
