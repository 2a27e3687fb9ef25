/*
 * Writes SPIR-V words to a temporary file, runs an external tool on it through a shell and
 * collects what it prints. Validate also returns the exit status, while Disassemble keeps only the
 * text, so a failure shows there only in the output.
 */
#include "spirv_tools.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace SiritTest {

namespace {

class TempModule {
public:
    explicit TempModule(std::span<const std::uint32_t> words) {
        // The process id keeps parallel test processes apart, and the counter keeps modules within
        // one process apart.
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("sirit_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".spv");
        // The stream is local, so it is flushed and closed when the constructor ends, before a
        // tool opens the file.
        std::ofstream file(path_, std::ios::binary);
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size_bytes()));
    }
    ~TempModule() {
        std::filesystem::remove(path_);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

ToolResult Run(const std::string& command) {
    ToolResult result{-1, {}};
    // Merging stderr into the pipe puts the tool's diagnostics in result.output.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    // -1 covers both a command that did not exit normally and a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

ToolResult Validate(std::span<const std::uint32_t> words, std::string_view target_env) {
    const TempModule module(words);
    return Run("/usr/bin/spirv-val --target-env " + std::string(target_env) + " '" +
               module.path().string() + "'");
}

std::string Disassemble(std::span<const std::uint32_t> words) {
    const TempModule module(words);
    return Run("/usr/bin/spirv-dis --no-header --no-indent --no-color '" +
               module.path().string() + "'")
        .output;
}

} // namespace SiritTest
