/*
 * Exercises boot_file_load on probe boot files: which message a damaged file yields, which fields
 * the variants fill, when the hooks run, and how the image is mapped and dumped. The fixture makes
 * a temporary directory, make_probes starts the Python tool through run and hands back the paths,
 * and load turns the loader's result into text for the assertions. The last test starts the loader
 * program itself and checks its exit code and error output.
 */
#include "boot_file.h"
#include "win32_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
const std::string guest_dir = ZOV_GUEST_DIR;
// The two bindings give the probe binding records for the edits to damage.
const std::vector<std::string> probe_bindings = {"--bind", "strcmp=probe_strcmp", "--bind",
                                                 "strlen=probe_strlen"};

// The loader returns null on success and a message otherwise. An empty string stands for success
// here, so assertions compare text instead of pointers.
std::string load(const std::string& path, boot_file* boot,
                 const boot_file_hooks* hooks = nullptr) {
    const char* error = boot_file_load(path.c_str(), page_size, hooks, boot);
    return error ? error : "";
}

std::string load(const std::string& path) {
    boot_file boot;
    return load(path, &boot);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + " ";
    return text;
}

// Runs a program with the test's environment, its standard error going to
// err_path when given; returns its exit code.
int run(std::vector<std::string> words, const std::string& err_path = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // argv points into the strings of words, which is taken by value so that they are writable and
    // live until the spawn is over.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 means that nothing was started. A child ended by a signal gives 128 plus the signal's
    // number, so 139 for signal 11.
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test writes its boot files into a directory of its own.
class BootFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/boot_file_test.XXXXXX";
        // mkdtemp writes the final name over the X characters, so pattern must be a writable array
        // and is copied to dir afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs tools/mkboot.py once on the probe program with the options given
    // and writes one boot file per set of edits (Python starts slowly, so
    // tables build all their files in one run). Returns their paths.
    std::vector<std::string> make_probes(const std::vector<std::string>& options,
                                         const std::vector<std::vector<std::string>>& edit_sets) {
        std::vector<std::string> words = {ZOV_PYTHON, ZOV_MKBOOT};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(guest_dir + "/boot_probe.so");
        // The tool's regular output file; the tests load the --also files instead.
        words.push_back(dir + "/unedited.bin");
        std::vector<std::string> paths;
        for (const std::vector<std::string>& edits : edit_sets) {
            // The number of paths so far names the file: 0.bin, 1.bin and so on, in the order of
            // edit_sets.
            paths.push_back(dir + "/" + std::to_string(paths.size()) + ".bin");
            std::string list;
            for (const std::string& edit : edits) list += (list.empty() ? "" : ",") + edit;
            // A set adds three words: --also, the path, and its edits joined by commas. An empty
            // set passes an empty list, which leaves that file unedited.
            words.insert(words.end(), {"--also", paths.back(), list});
        }
        // A failure is recorded without stopping, so the paths are returned even then and the
        // loads that follow may fail as well.
        EXPECT_EQ(run(words), 0) << "mkboot failed: " << joined(words);
        return paths;
    }

    std::string dir;
};

struct fault_case {
    std::vector<std::string> edits;
    const char* message;
};

// Every message a boot file can cause, in the order the loader checks.
const fault_case faults[] = {
    {{"signature"}, "bad boot file signature"},
    {{"truncated-header"}, "truncated boot file"},
    {{"capabilities-2"}, "unknown runtime capabilities"},
    {{"image-size-over"}, "boot file limits exceeded"},
    {{"image-size-zero"}, "boot file limits exceeded"},
    {{"entry-at-end"}, "boot file limits exceeded"},
    {{"segments-zero"}, "boot file limits exceeded"},
    {{"segments-65"}, "boot file limits exceeded"},
    {{"relocations-over"}, "boot file limits exceeded"},
    {{"imports-over"}, "boot file limits exceeded"},
    {{"module-count-zero"}, "invalid module count"},
    {{"module-count-17"}, "invalid module count"},
    {{"tls-align-24"}, "invalid eboot TLS metadata"},
    {{"tls-filesz-over-memsz"}, "invalid eboot TLS metadata"},
    {{"module-size-zero"}, "invalid linked module metadata"},
    {{"module-init-outside"}, "invalid linked module metadata"},
    {{"module-tls-id-1"}, "invalid linked module metadata"},
    {{"bindings-over-imports"}, "invalid binding count"},
    {{"binding-twice"}, "invalid native binding"},
    {{"binding-kind-3"}, "invalid native binding"},
    {{"binding-outside-modules"}, "invalid native binding"},
    {{"segment-misaligned"}, "bad segment"},
    {{"segment-flags-8"}, "bad segment"},
    {{"segment-past-image"}, "bad segment"},
    {{"names-truncated"}, "truncated import names"},
    {{"name-unterminated"}, "unterminated import name"},
    // Both segments are mapped, yet the 8 bytes straddle their boundary.
    {{"relocation-straddle"}, "bad relocation"},
    {{"relocation-kind-3"}, "bad relocation"},
    {{"relocation-import-over"}, "bad relocation"},
    {{"function-addend-8"}, "bad relocation"},
    {{"data-addend-page"}, "bad relocation"},
    {{"module-init-unmapped"}, "unmapped module metadata"},
    {{"module-tls-unmapped"}, "unmapped module metadata"},
    {{"procparam-unmapped"}, "unmapped procparam"},
    {{"export-unmapped"}, "unmapped native export"},
    {{"export-not-executable"}, "native function is not executable"},
    {{"image-short"}, "incorrect memory image size"},
    {{"image-extra-byte"}, "incorrect memory image size"},
};

TEST_F(BootFile, RefusesEachFaultWithItsMessageInOrderOfPrecedence) {
    EXPECT_EQ(load(dir + "/missing.bin"), "cannot open boot file; run prepare.py first");
    // Each fault alone, and each together with the next fault that a later
    // check reports, which must not change the message.
    std::vector<std::vector<std::string>> edit_sets;
    // Runs parallel to edit_sets, and through make_probes to paths, so one index picks a file and
    // its message.
    std::vector<const char*> messages;
    for (size_t i = 0; i < std::size(faults); i++) {
        edit_sets.push_back(faults[i].edits);
        messages.push_back(faults[i].message);
        // Neighbours with the same message cannot show which check came first, so they are not
        // paired. For example, signature together with truncated-header must still give the
        // signature message, while image-size-over is not paired with image-size-zero.
        if (i + 1 < std::size(faults) && std::strcmp(faults[i + 1].message, faults[i].message)) {
            edit_sets.push_back(faults[i].edits);
            edit_sets.back().insert(edit_sets.back().end(), faults[i + 1].edits.begin(),
                                    faults[i + 1].edits.end());
            messages.push_back(faults[i].message);
        }
    }
    const std::vector<std::string> paths = make_probes(probe_bindings, edit_sets);
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(joined(edit_sets[i]));
        EXPECT_EQ(load(paths[i]), messages[i]);
    }
}

TEST_F(BootFile, AcceptsTheLargestImageAndDataAddend) {
    const std::vector<std::string> paths =
        make_probes(probe_bindings, {{"image-size-max"}, {"data-addend-page-minus-1"}});
    // Passes the limits; only its missing image bytes are refused.
    EXPECT_EQ(load(paths[0]), "incorrect memory image size");
    // The fault table has a data addend of a full page refused; one byte less must load.
    EXPECT_EQ(load(paths[1]), "");
}

// Reads e_entry, the 8 bytes at offset 24 of an ELF64 header. If the file cannot be opened, the
// result is 0.
uint64_t elf_entry(const std::string& path) {
    std::ifstream elf(path, std::ios::binary);
    uint64_t entry = 0;
    elf.seekg(24);
    elf.read(reinterpret_cast<char*>(&entry), sizeof(entry));
    return entry;
}

TEST_F(BootFile, ReadsEveryVariant) {
    // The options build one file; the remaining fields are what the loaded boot_file must hold.
    struct variant_case {
        std::vector<std::string> options;
        boot_variant variant;
        uint64_t capabilities, module_count, tls_memsz, binding_count;
    };
    const variant_case variants[] = {
        // No capabilities word: the segments follow the import count directly.
        {{"--variant", "ZOVIMG0"}, BOOT_ZOVIMG0, 0, 0, 0, 0},
        {{"--variant", "ZOVIMG1"}, BOOT_ZOVIMG1, 1, 0, 0, 0},
        {{"--variant", "ZOVIMG1", "--capabilities", "0"}, BOOT_ZOVIMG1, 0, 0, 0, 0},
        // One module with TLS module id 2 and no main-program TLS.
        {{"--variant", "ZOVIMG3", "--bind", "strcmp=probe_strcmp"}, BOOT_ZOVIMG3, 1, 1, 0, 1},
        {{"--variant", "ZOVIMG4", "--bind", "strcmp=probe_strcmp"}, BOOT_ZOVIMG4, 1, 1, 32, 1},
        {{"--variant", "ZOVIMG1L", "--module", "module_start", "--module", "probe_strlen",
          "--bind", "strcmp=probe_strcmp", "--bind", "strlen=probe_strlen"},
         BOOT_ZOVIMG1L, 1, 2, 32, 2},
    };
    // The expected entry comes from the source ELF instead of a constant, so a rebuilt probe with
    // another entry still compares correctly.
    const uint64_t entry = elf_entry(guest_dir + "/boot_probe.so");
    for (const variant_case& row : variants) {
        SCOPED_TRACE(joined(row.options));
        boot_file boot;
        // The {{}} asks for one file without edits. The options differ per variant, so the rows
        // cannot share one run of the tool.
        ASSERT_EQ(load(make_probes(row.options, {{}})[0], &boot), "");
        EXPECT_EQ(boot.variant, row.variant);
        EXPECT_EQ(boot.capabilities, row.capabilities);
        EXPECT_EQ(boot.module_count, row.module_count);
        EXPECT_EQ(boot.tls_memsz, row.tls_memsz);
        EXPECT_EQ(boot.binding_count, row.binding_count);
        if (row.module_count) {
            EXPECT_EQ(boot.modules[0].tls_module_id, 2u);
        }
        EXPECT_EQ(boot.entry, entry);
        EXPECT_EQ(boot.segment_count, 4u);
        // Imports in order of first use; the data import first.
        ASSERT_EQ(boot.import_count, 4u);
        EXPECT_STREQ(boot.names[0].text, "f7uOxY9mM1U#p#J");
        EXPECT_STREQ(boot.names[1].text, "Q3VBxCXhUHs#q#q");
        EXPECT_STREQ(boot.names[2].text, "Ovb2dSJOAuE#q#q");
        EXPECT_STREQ(boot.names[3].text, "j4ViWNHEgww#q#q");
        // Import 2 is the one bound by strcmp=probe_strcmp. Without bindings its kind must read 0,
        // so the array has to be filled even for variants that carry no binding records.
        EXPECT_EQ(boot.binding_kind[2], row.binding_count ? BOOT_BINDING_FUNCTION : 0);
        // The image lives in the low guest area.
        EXPECT_GE(reinterpret_cast<uint64_t>(boot.image), GUEST_SPACE_START);
        EXPECT_LE(reinterpret_cast<uint64_t>(boot.image) + boot.mapped_size, GUEST_LOW_END);
        // The mapping is made of whole pages and may be larger than the image, but not smaller.
        EXPECT_EQ(boot.mapped_size % page_size, 0u);
        EXPECT_GE(boot.mapped_size, boot.image_size);
        EXPECT_EQ(std::memcmp(boot.image, "\x7f" "ELF", 4), 0);
    }
}

TEST_F(BootFile, RunsTheLoaderStepsBetweenItsReads) {
    struct hook_case {
        std::vector<std::string> edits;
        std::string steps;
    };
    // The steps show where loading stopped: unknown capabilities are refused before the first
    // hook, the size limits between the two hooks, and the relocation addend after both.
    const std::vector<hook_case> cases = {
        {{}, "header(1) names(4) "},
        {{"capabilities-2"}, ""},
        // The runtime starts before the limits are checked.
        {{"image-size-over"}, "header(1) "},
        {{"data-addend-page"}, "header(1) names(4) "},
    };
    std::vector<std::vector<std::string>> edit_sets;
    for (const hook_case& row : cases) edit_sets.push_back(row.edits);
    const std::vector<std::string> paths = make_probes(probe_bindings, edit_sets);
    boot_file_hooks hooks;
    // The lambdas capture nothing; they reach the current case's string through the context
    // pointer.
    hooks.header_read = [](const boot_file* boot, void* steps) {
        *static_cast<std::string*>(steps) += "header(" + std::to_string(boot->capabilities) + ") ";
    };
    hooks.names_read = [](const boot_file* boot, void* steps) {
        *static_cast<std::string*>(steps) += "names(" + std::to_string(boot->import_count) + ") ";
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(joined(cases[i].edits));
        std::string steps;
        hooks.context = &steps;
        boot_file boot;
        // The result is ignored: three of the four files are refused, and what matters is the
        // steps taken before that.
        load(paths[i], &boot, &hooks);
        EXPECT_EQ(steps, cases[i].steps);
    }
}

TEST_F(BootFile, DumpsTheImageAsRead) {
    boot_file boot;
    ASSERT_EQ(load(guest_dir + "/boot_probe.bin", &boot), "");
    const std::string dump = dir + "/image.dump";
    ASSERT_TRUE(boot_file_dump_image(&boot, dump.c_str()));
    std::ifstream file(dump, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // The dump holds image_size bytes, so any padding up to mapped_size is left out.
    ASSERT_EQ(bytes.size(), boot.image_size);
    EXPECT_EQ(std::memcmp(bytes.data(), boot.image, bytes.size()), 0);

    // The parent folder does not exist, so the file cannot be created and the function must return
    // false.
    EXPECT_FALSE(boot_file_dump_image(&boot, (dir + "/no/such/folder/image.dump").c_str()));
}

TEST_F(BootFile, LoaderEndsWithTheErrorLineAndExitCode1) {
    const std::string boot = make_probes(probe_bindings, {{"relocation-straddle"}})[0];
    // Set before run, because the child receives this process's environ. The folder lies inside
    // dir, which TearDown removes.
    setenv("ZOV_USER_DIR", (dir + "/user").c_str(), 1);
    const std::string err = dir + "/stderr.txt";
    EXPECT_EQ(run({ZOVRUN_PATH, boot}, err), 1);
    std::ifstream file(err);
    // Equality covers the complete standard error, so an additional line from the loader fails the
    // test too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "ERROR: bad relocation\n");
}

}  // namespace
