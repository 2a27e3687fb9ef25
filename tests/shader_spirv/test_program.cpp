/*
 * Collects blocks, syntax nodes, buffer records and stage settings in a TestProgram, passes them
 * to the SPIR-V back end, and checks or disassembles the words that come out. Blocks and control
 * flow are kept in separate lists: NewBlock only allocates a block, and a syntax node gives it its
 * place in the program. Emit uses the state as it stands at the call, so all setup has to come
 * first. The text helpers at the end search the disassembly.
 */
#include "test_program.h"

#include <cctype>
#include <sstream>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_tools.h"

namespace SpirvTest {

Profile LavapipeProfile() {
    Profile profile{};
    profile.supported_spirv = 0x00010600;
    profile.subgroup_size = 8;
    profile.sparse_page_shift = 16;
    profile.support_int8 = true;
    profile.support_int16 = true;
    profile.support_int64 = true;
    profile.support_float16 = true;
    profile.support_float64 = true;
    return profile;
}

TestProgram::TestProgram(HwStage hw_stage, SwStage sw_stage) {
    info.hw_stage = hw_stage;
    info.sw_stage = sw_stage;
    runtime_info.Initialize(hw_stage, sw_stage);
    // One invocation per workgroup for compute; other stages get no workgroup size.
    if (sw_stage == SwStage::Compute) {
        runtime_info.hw.cs.workgroup_size = {1, 1, 1};
    }
}

void TestProgram::CallFetchSubroutine(std::span<const FetchedLoad> loads) {
    for (const FetchedLoad& load : loads) {
        // tbuffer_load_format_xyzw v[4:7], v0 (v3 per instance), s[8:11], 0 idxen
        fetch_code.push_back(0xE8032000U | static_cast<u32>(load.num_format) << 23 |
                             static_cast<u32>(load.data_format) << 19);
        fetch_code.push_back(0x80020400U | (load.per_instance ? 3U : 0U));
    }
    fetch_code.push_back(0xBE802000U); // s_setpc_b64 s[0:1]
    fetch_code.push_back(0);           // the decoder reads two words at a time
    // Read after the last push_back, because growth can move the vector's storage. The code list
    // is not cleared, so loads from a second call would land behind the first return instruction.
    const auto address = reinterpret_cast<u64>(fetch_code.data());
    // The address fills words 2 and 3, low half first, which is where fetch_shader_sgpr_base
    // points.
    user_data = {0, 0, static_cast<u32>(address), static_cast<u32>(address >> 32)};
    info.user_data = user_data;
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = 2;
}

// The block comes from the pool and the list holds a pointer to it, so the reference must not
// outlive this TestProgram.
IR::Block& TestProgram::NewBlock() {
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    return *block;
}

IR::AbstractSyntaxNode SyntaxNode(IR::AbstractSyntaxNode::Type type) {
    IR::AbstractSyntaxNode node{};
    node.type = type;
    return node;
}

void TestProgram::AddBlockNode(IR::Block& block) {
    IR::AbstractSyntaxNode node = SyntaxNode(IR::AbstractSyntaxNode::Type::Block);
    // The node keeps a pointer, so instructions appended to the block later are still emitted.
    // SingleBlock depends on this when it adds the Return before the caller has filled the block.
    node.data.block = &block;
    program.syntax_list.push_back(node);
}

void TestProgram::AddReturn() {
    program.syntax_list.push_back(SyntaxNode(IR::AbstractSyntaxNode::Type::Return));
}

// Adds four nodes: If, the then block, EndIf and the merge block. The caller must not add either
// block again, and goes on with the nodes that follow the merge.
void TestProgram::AddIf(const IR::U1& condition, IR::Block& then_block, IR::Block& merge) {
    IR::AbstractSyntaxNode if_node = SyntaxNode(IR::AbstractSyntaxNode::Type::If);
    if_node.data.if_node = {condition, &then_block, &merge};
    program.syntax_list.push_back(if_node);
    AddBlockNode(then_block);
    IR::AbstractSyntaxNode end_if = SyntaxNode(IR::AbstractSyntaxNode::Type::EndIf);
    end_if.data.end_if.merge = &merge;
    program.syntax_list.push_back(end_if);
    AddBlockNode(merge);
}

IR::Block& TestProgram::SingleBlock() {
    IR::Block& block = NewBlock();
    AddBlockNode(block);
    AddReturn();
    return block;
}

IR::Value TestProgram::Op(IR::Block& block, IR::Opcode op, std::initializer_list<IR::Value> args) {
    return IR::Value{&*block.AppendNewInst(op, args)};
}

u32 TestProgram::AddBuffer(IR::Type used_types, bool is_written) {
    BufferResource buffer{};
    buffer.used_types = used_types;
    buffer.is_written = is_written;
    info.buffers.push_back(buffer);
    // The handle is the position in info.buffers, so the first buffer is 0.
    return static_cast<u32>(info.buffers.size() - 1);
}

std::vector<u32> TestProgram::Emit() {
    Backend::Bindings bindings{};
    return Emit(bindings);
}

std::vector<u32> TestProgram::Emit(Backend::Bindings& bindings) {
    return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
}

std::string ValidationErrors(const std::vector<u32>& words) {
    const SiritTest::ToolResult result = SiritTest::Validate(words, "vulkan1.3");
    return result.status == 0 ? std::string{} : result.output;
}

std::string Disassemble(const std::vector<u32>& words) {
    return SiritTest::Disassemble(words);
}

std::string WithEntryNamed(const std::string& text) {
    const std::string entry = LineWith(text, "OpEntryPoint ");
    const size_t start = entry.find('%');
    // Without an entry point LineWith returns an empty string, and the text comes back unchanged.
    if (start == std::string::npos) {
        return text;
    }
    const std::string id = entry.substr(start, entry.find(' ', start) - start);
    std::string named;
    size_t from = 0;
    for (size_t at = text.find(id, from); at != std::string::npos; at = text.find(id, from)) {
        const size_t end = at + id.size();
        // An id of %4 must not be replaced inside %42, so the character after the match may not be
        // a letter or digit. The cast is needed because isalnum is undefined for negative char
        // values.
        const bool whole = end == text.size() || !std::isalnum(static_cast<u8>(text[end]));
        named += text.substr(from, at - from) + (whole ? "%main" : id);
        from = end;
    }
    return named + text.substr(from);
}

std::string LineWith(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) {
        return {};
    }
    // On the first line rfind gives npos and the sum wraps to 0; on a last line without a newline,
    // substr clamps the length.
    const size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

size_t CountLines(const std::string& text, const std::string& needle) {
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line with several matches counts once.
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace SpirvTest
