// Runs zovrun on the binding probe and checks how its imports were bound,
// what the trap reports and how the process ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string probe = ZOV_GUEST_DIR "/bind_probe.bin";

using Outcome = TestSupport::ProgramOutcome;

using TestSupport::FileContents;

// Gives each test a new directory for the files it writes, the user directory passed to the
// program and the import report, and removes it all afterwards. A test may change boot before
// calling run, which reads it at each call.
class BindProcess : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and is
        // copied to dir only after the call.
        char pattern[] = "/tmp/bind_process_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the program.
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }

    // Runs zovrun on `boot` with the options and extra environment given.
    Outcome run(std::vector<std::string> options, std::vector<std::string> env = {}) {
        // Without further options this is five arguments, counting the program path; the demo test
        // relies on that number in its trace line.
        std::vector<std::string> args = {ZOVRUN_PATH, boot, "--cpu-only", "--user", dir + "/user"};
        args.insert(args.end(), options.begin(), options.end());
        // The inherited variables are added after those the test asked for, so the program gets a
        // full environment and not just the test's settings.
        for (std::string& variable : TestSupport::EnvironmentWithoutZov()) {
            env.push_back(std::move(variable));
        }
        env.push_back("ZOV_NO_MINIDUMP=1");
        return TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    }

    std::string dir;
    std::string boot = probe;
};

// A plain substring search: expected texts that end in a line feed also pin the end of the line,
// while those cut before a number leave that number open.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The probe's host imports, its natively bound strcmp and its TLS word all
// work, whichever TLS slot holds the thread pointer; then its unserved
// import stops the process with the report.
TEST_F(BindProcess, RunsToItsFirstUnsupportedImport) {
    // Windows keeps the first 64 TLS slots in the TEB itself and the later ones in a separately
    // allocated array, so 0 and 5 lie in the first group and 70 in the second.
    for (const char* slot : {"0", "5", "70"}) {
        SCOPED_TRACE(slot);
        // The local variable hides the method of the same name even in its own initialiser, hence
        // the explicit this.
        const Outcome run = this->run({}, {std::string("ZOV_TLS_SLOT=") + slot});
        EXPECT_EQ(run.code, 20) << run.out << run.err;
        EXPECT_TRUE(has(run.out, std::string("Guest thread pointer reads: 1 use TEB TLS slot ") +
                                     slot + "\n"));
        EXPECT_TRUE(has(run.out, "Starting linked module 0 at image offset 0x"));
        EXPECT_TRUE(has(run.out, "Module 0 initializer returned 0\n"));
        EXPECT_TRUE(has(run.out,
                        "Runtime: libc param size 0x30, entries 4, heap size 0x4000000, delayed "
                        "alloc 1, extended alloc -, initial size 0x100000\n"));
        EXPECT_TRUE(has(run.out, "Runtime: process finalizer callback reached\n"));
        EXPECT_TRUE(has(run.out, "STOP: first unsupported PS4 import: Up36PTk687E#C#D (index "));
        EXPECT_TRUE(has(run.out, "API: sceVideoOutOpen\n"));
        // TLS word 0x7E57, argv[0] of 15 characters, guard, match, initialiser.
        EXPECT_TRUE(has(run.out, "; first argument: 0x7e570f07\n"));
        EXPECT_TRUE(has(run.out, "Caller in linked module 0 (libc.prx): +0x"));
        EXPECT_TRUE(has(run.out, "Runtime: memory operations=1\n"));
        EXPECT_TRUE(has(run.out, "Original guest entry instructions executed; game "
                                 "initialization is incomplete.\n"));
    }
}

// With strict imports, even those the host could serve become traps. The run therefore stops at
// strlen, before the linked module is started, and not at the video import that ends a normal run.
TEST_F(BindProcess, StrictImportsStopAtTheFirstImportCalled) {
    const Outcome run = this->run({"--strict-imports"});
    EXPECT_EQ(run.code, 20) << run.err;
    EXPECT_TRUE(has(run.out, "STOP: first unsupported PS4 import: j4ViWNHEgww#q#q (index "));
    EXPECT_TRUE(has(run.out, "API: strlen\n"));
    EXPECT_FALSE(has(run.out, "Starting linked module"));
}

// name -> "kind looked_up_as result symbol prefix_candidate"
std::map<std::string, std::string> report_rows(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "index\tname\tkind\tlooked_up_as\tresult\tsymbol\tprefix_candidate");
    std::map<std::string, std::string> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string column; std::getline(fields, column, '\t');) columns.push_back(column);
        EXPECT_EQ(columns.size(), 7u) << line;
        // EXPECT_EQ doesn't stop the function, so a malformed row is skipped here before columns
        // up to index 6 are read. A row with an empty last field would also land here, since
        // getline yields no column after a final tab; the report writes "-" instead.
        if (columns.size() != 7) continue;
        rows[columns[1]] = columns[2] + " " + columns[3] + " " + columns[4] + " " + columns[5] +
                           " " + columns[6];
    }
    return rows;
}

TEST_F(BindProcess, ImportReportShowsHowEachImportIsBound) {
    const std::string aliases = write("aliases.txt",
                                      "# the unserved import under another name\n"
                                      "Up36PTk687E#C#D j4ViWNHEgww#z#z\n");
    // Each case pairs extra options with the summary line and the complete rows expected. In the
    // alias case the counts add up to six for five imports, because the import with a candidate is
    // counted both as a trap and as prefix_only.
    const struct {
        std::vector<std::string> options;
        std::string summary;
        std::map<std::string, std::string> rows;
    } cases[] = {
        {{},
         "Imports: 3 host, 1 native, 1 trap, 0 prefix_only\n",
         {{"f7uOxY9mM1U#p#J", "data f7uOxY9mM1U#p#J host __stack_chk_guard -"},
          {"Q3VBxCXhUHs#q#q", "func Q3VBxCXhUHs#q#q host memcpy -"},
          {"j4ViWNHEgww#q#q", "func j4ViWNHEgww#q#q host strlen -"},
          {"Ovb2dSJOAuE#q#q", "func Ovb2dSJOAuE#q#q native strcmp -"},
          {"Up36PTk687E#C#D", "func Up36PTk687E#C#D trap sceVideoOutOpen -"}}},
        {{"--strict-imports"},
         "Imports: 0 host, 0 native, 5 trap, 0 prefix_only\n",
         {{"f7uOxY9mM1U#p#J", "data f7uOxY9mM1U#p#J trap __stack_chk_guard -"},
          {"Q3VBxCXhUHs#q#q", "func Q3VBxCXhUHs#q#q trap memcpy -"},
          {"j4ViWNHEgww#q#q", "func j4ViWNHEgww#q#q trap strlen -"},
          {"Ovb2dSJOAuE#q#q", "func Ovb2dSJOAuE#q#q trap strcmp -"},
          {"Up36PTk687E#C#D", "func Up36PTk687E#C#D trap sceVideoOutOpen -"}}},
        // An alias to a name the host does not serve: the canonical name is
        // reported, with the host's name for the same NID as a candidate.
        {{"--import-aliases", aliases},
         "Imports: 3 host, 1 native, 1 trap, 1 prefix_only\n",
         {{"f7uOxY9mM1U#p#J", "data f7uOxY9mM1U#p#J host __stack_chk_guard -"},
          {"Q3VBxCXhUHs#q#q", "func Q3VBxCXhUHs#q#q host memcpy -"},
          {"j4ViWNHEgww#q#q", "func j4ViWNHEgww#q#q host strlen -"},
          {"Ovb2dSJOAuE#q#q", "func Ovb2dSJOAuE#q#q native strcmp -"},
          {"Up36PTk687E#C#D", "func j4ViWNHEgww#z#z trap - j4ViWNHEgww#q#q"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        // Stopping before entry lets the run end with code 0 even when imports are trapped, as the
        // guest never gets to call them. Each case writes its report to the same path, and it is
        // read before the next run.
        std::vector<std::string> options = {"--stop-before-entry", "--import-report",
                                            dir + "/report.tsv"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const Outcome run = this->run(options);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(has(run.out, c.summary)) << run.out;
        EXPECT_TRUE(has(run.out, "\nEntering original x86-64 code at guest offset 0x")) << run.out;
        // Compares whole maps, so a missing or an extra import fails as well as a wrong binding.
        EXPECT_EQ(report_rows(FileContents(dir + "/report.tsv")), c.rows);
    }
}

// The demo runs its initialiser and entry on host services and ends through
// the guest's exit with its own code.
TEST_F(BindProcess, DemoEndsThroughTheGuestExit) {
    // Must be set before run, which puts boot into the argument list.
    boot = ZOV_GUEST_DIR "/demo.bin";
    const Outcome run = this->run({}, {"ZOV_TRACE=loader,unknown"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "Module 0 initializer returned 0\n"));
    EXPECT_TRUE(has(run.out, "Runtime: guest requested exit(0)\n"));
    EXPECT_TRUE(has(run.out, "Hello from guest code, started as /app0/eboot.bin\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Two guest threads added under one mutex: 3000\n")) << run.out;
    EXPECT_TRUE(has(run.out, "The real-time clock says: ")) << run.out;
    EXPECT_TRUE(has(run.out, "Runtime: guest threads created=2, exited=2, joined=2\n")) << run.out;
    // regex_match has to cover all of stderr, so one loader line is the only output allowed there;
    // a single unknown event or warning would fail the test. The argc of 5 is the argument list
    // built by run with no options added.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("t=\\d+ sub=loader ev=start argc=5\n")))
        << run.err;
}

TEST_F(BindProcess, UnwritableReportEndsWithItsError) {
    // The directory "missing" is never created, so the report can't be opened for writing.
    const std::string path = dir + "/missing/report.tsv";
    const Outcome run = this->run({"--stop-before-entry", "--import-report", path});
    EXPECT_EQ(run.code, 1);
    // An exact comparison: the error must be the only thing on stderr.
    EXPECT_EQ(run.err, "ERROR: cannot write import report " + path + "\n");
}

}  // namespace
