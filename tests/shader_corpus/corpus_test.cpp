// Shaders LLVM 14 compiled for Sea Islands, laid out as the guest's compiled
// shaders are (code, then the binary-info footer), translated by the driver
// with the stage settings the pipeline cache derives from the program's
// registers, and emitted as SPIR-V that spirv-val accepts for Vulkan 1.3.
// A shader whose translation stops only on opcodes the translation tables
// leave out is listed apart; any other stop or invalid module fails.

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "corpus.h"
#include "spirv_tools.h"

namespace Shader::Corpus {
namespace {

struct Outcome {
    enum class Kind { Valid, OutsideTables, Failed } kind;
    std::string detail; // the unknown opcodes, or the failure's report
};

// The names in the "Unknown opcode NAME (" lines of a report.
std::set<std::string> UnknownOpcodes(const std::string& report) {
    std::set<std::string> names;
    const std::string marker = "Unknown opcode ";
    for (size_t at = report.find(marker); at != std::string::npos;
         at = report.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        names.insert(report.substr(start, report.find(' ', start) - start));
    }
    return names;
}

// Translates and emits in a child: a stop ends only the child.
Outcome TranslateInChild(const CorpusShader& shader) {
    const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
        const Translated translated{shader};
        const SiritTest::ToolResult result = SiritTest::Validate(translated.spirv, "vulkan1.3");
        if (result.status != 0) {
            std::cerr << "spirv-val: " << result.output;
            std::_Exit(1);
        }
        std::_Exit(0);
    });
    if (exit.code == 0) {
        return {Outcome::Kind::Valid, {}};
    }
    const std::set<std::string> unknown = UnknownOpcodes(exit.err);
    if (!unknown.empty() && exit.err.find("Shader translation has failed") != std::string::npos) {
        std::string names;
        for (const std::string& name : unknown) {
            names += (names.empty() ? "" : " ") + name;
        }
        return {Outcome::Kind::OutsideTables, names};
    }
    return {Outcome::Kind::Failed, "exit " + std::to_string(exit.code) + ": " + exit.err};
}

TEST(RealCompilerCorpus, EveryShaderInsideTheTablesBecomesValidSpirv) {
    const std::vector<CorpusShader> shaders = ReadCorpus();
    ASSERT_GE(shaders.size(), 100u);
    size_t valid = 0;
    std::map<std::string, std::string> outside;
    std::set<std::string> stages;
    for (const CorpusShader& shader : shaders) {
        const Outcome outcome = TranslateInChild(shader);
        switch (outcome.kind) {
        case Outcome::Kind::Valid:
            ++valid;
            stages.insert(shader.stage);
            break;
        case Outcome::Kind::OutsideTables:
            outside[shader.name] = outcome.detail;
            break;
        case Outcome::Kind::Failed:
            ADD_FAILURE() << shader.name << ": " << outcome.detail;
            break;
        }
    }
    // The shaders listed apart: their only stops are opcodes the tables
    // leave out.
    for (const auto& [name, opcodes] : outside) {
        std::cout << "outside the tables: " << name << ": " << opcodes << "\n";
    }
    std::cout << valid << " of " << shaders.size() << " shaders translated to valid SPIR-V\n";
    // Most shaders stay inside the tables: a change that pushes many out
    // shows here.
    EXPECT_GE(valid, shaders.size() * 3 / 4);
    EXPECT_EQ(stages, (std::set<std::string>{"cs", "ps", "vs"}));
}

// LLVM's loop with a break reads its lane-mask pair before writing it: every
// such shader translates.
TEST(RealCompilerCorpus, LoopsWithBreaksTranslate) {
    size_t loops = 0;
    for (const CorpusShader& shader : ReadCorpus()) {
        if (shader.name.starts_with("cs_loop_break")) {
            ++loops;
            const Outcome outcome = TranslateInChild(shader);
            EXPECT_EQ(outcome.kind, Outcome::Kind::Valid) << shader.name << ": " << outcome.detail;
        }
    }
    EXPECT_GT(loops, 0u);
}

} // namespace
} // namespace Shader::Corpus
