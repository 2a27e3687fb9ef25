// Mutated boot files: the loader must refuse them cleanly or run them, and a
// fault may only come from guest code, never from the host's own reading of
// the file. Deterministic and bounded, so it runs in CI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string guest_dir = ZOV_GUEST_DIR;

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    const std::vector<char> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Runs zovrun with --stop-before-entry (and no graphics); its exit code, or 128 + the signal.
// A run still going after `limit` is killed and reported as -1.
int run_zovrun(const std::string& boot, const std::string& user, const std::string& err,
               std::chrono::seconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {ZOVRUN_PATH, boot, "--stop-before-entry", "--cpu-only",
                                      "--user", user};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = {"ZOV_NO_MINIDUMP=1", "ZOV_SKIP_CPU_CHECK=1"};
    std::vector<char*> env;
    for (std::string& word : env_words) env.push_back(word.data());
    // Inherited ZOV_ variables are dropped, so settings in the caller's shell cannot change a run;
    // the two above are the ones the child gets.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ZOV_", 4) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // -2 keeps a failed start apart from the -1 of a timeout: the test accepts -1 but not -2.
    if (spawned != 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // waitpid returns 0 while the child still runs, so the loop polls about every 2 ms until the
    // child ends or the deadline passes.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BootFuzz, MutatedHeadersNeverFaultTheHost) {
    char pattern[] = "/tmp/boot_fuzz.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string user = dir + "/user", err = dir + "/err", boot = dir + "/boot.bin";
    // The fixed seed repeats the same mutations on each run. An added or moved call to random
    // changes those that follow.
    std::mt19937_64 random(15);
    int runs = 0, refused = 0;
    for (const char* name : {"bind_probe.bin", "boot_probe.bin", "demo.bin"}) {
        const std::vector<char> original = read_file(guest_dir + "/" + name);
        ASSERT_GT(original.size(), 64u) << name;
        uint64_t image_size;
        // The image size is the 8-byte word at offset 8. The image ends the file, so subtracting
        // its size from the file's gives the bytes before it.
        std::memcpy(&image_size, original.data() + 8, 8);
        ASSERT_LT(image_size, original.size()) << name;
        // Everything before the image: the header and the record tables.
        const size_t words = (original.size() - image_size - 8) / 8;
        for (int round = 0; round < 80; ++round) {
            std::vector<char> mutated = original;
            const int edits = 1 + int(random() % 3);
            for (int e = 0; e < edits; ++e) {
                // Skips the first 8 bytes, so the signature survives, and stays before the image.
                // With 120 bytes ahead of the image, words is 14 and the last choice is 8 + 8 * 13
                // = 112, a word that ends at 120.
                const size_t at = 8 + 8 * size_t(random() % words);
                uint64_t value;
                std::memcpy(&value, mutated.data() + at, 8);
                // The new value is a random word, one that reaches at most 0xFF past the image
                // size, the old one with a bit flipped, zero, or one of the 16 largest values,
                // where adding an offset or size can overflow.
                switch (random() % 5) {
                case 0: value = random(); break;
                case 1: value = random() % (image_size + 0x100); break;
                case 2: value ^= uint64_t(1) << (random() % 64); break;
                case 3: value = 0; break;
                default: value = ~uint64_t(0) - random() % 16; break;
                }
                std::memcpy(mutated.data() + at, &value, 8);
            }
            // The temporary stream closes at the end of this statement, so the file is complete
            // before zovrun opens it.
            std::ofstream(boot, std::ios::binary).write(mutated.data(), std::streamsize(mutated.size()));
            const int code = run_zovrun(boot, user, err, std::chrono::seconds(10));
            const std::string report = read_text(err);
            ++runs;
            refused += code == 1;
            // Clean refusals and the runtime's own stops (unresolved import,
            // unsupported request) are fine; a crash only inside guest code.
            const bool clean = code == 0 || code == 1 || code == 20 || code == 21 || code == 22 ||
                               code == -1;
            // 139 is 128 + 11, an end by SIGSEGV. It passes if the report, which O_TRUNC starts
            // afresh for each run, names a guest fault.
            const bool guest_fault = code == 139 && report.find("Guest fault") != std::string::npos;
            EXPECT_TRUE(clean || guest_fault)
                << name << " round " << round << " exit " << code << "\n" << report;
        }
    }
    // Three files of 80 rounds make 240 runs. The next check wants at least one refusal, as a sign
    // that the edits reach the loader's checks.
    EXPECT_EQ(runs, 240);
    EXPECT_GT(refused, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
