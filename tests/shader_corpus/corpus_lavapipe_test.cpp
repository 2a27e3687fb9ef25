// The loop-with-break compute shaders of the real-compiler corpus run on
// lavapipe: one workgroup over a buffer, whose words afterwards must be those
// the generator computed from the shader's LLVM IR.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "corpus.h"

namespace Shader::Corpus {
namespace {

struct CorpusRun {
    std::string name;
    std::vector<u32> before;
    std::vector<u32> after;
};

// Each line holds a shader name, the buffer's words before the run, "->", and the words expected
// after it. A missing file gives an empty list.
std::vector<CorpusRun> ReadRuns() {
    std::ifstream file(std::string(CORPUS_DIR) + "/runs.txt");
    std::vector<CorpusRun> runs;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        CorpusRun run;
        in >> run.name >> std::hex;
        std::string word;
        // Words go to whichever list this points at; the arrow moves it from before to after.
        std::vector<u32>* words = &run.before;
        while (in >> word) {
            if (word == "->") {
                words = &run.after;
                continue;
            }
            words->push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

TEST(RealCompilerCorpusOnLavapipe, ComputeShadersGiveTheIrsResults) {
    const std::vector<CorpusShader> shaders = ReadCorpus();
    const std::vector<CorpusRun> runs = ReadRuns();
    // Without a minimum, an unreadable runs file would leave the loop empty and the test would
    // pass.
    ASSERT_GE(runs.size(), 4u);
    for (const CorpusRun& run : runs) {
        SCOPED_TRACE(run.name);
        const auto shader = std::ranges::find(shaders, run.name, &CorpusShader::name);
        ASSERT_NE(shader, shaders.end());
        const Translated translated{*shader};
        // The run below supplies exactly one buffer, so the program must bind exactly one.
        ASSERT_EQ(translated.info.buffers.size(), 1u);
        const SpirvTest::ComputeRun result = SpirvTest::RunCompute(
            translated.spirv, {run.before}, PushData(translated.info, shader->user_data));
        EXPECT_EQ(result.validation, "");
        ASSERT_EQ(result.buffers.size(), 1u);
        // The expected list sets the length compared, so buffer words beyond it go unchecked.
        for (size_t i = 0; i < run.after.size(); ++i) {
            EXPECT_EQ(result.buffers[0][i], run.after[i]) << "word " << i;
        }
    }
}

} // namespace
} // namespace Shader::Corpus
