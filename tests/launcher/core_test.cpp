/*
 * Tests the launcher's code below the window with real files and real child processes: argument
 * lists, folder and stamp checks, the search for an interpreter, running and starting programs,
 * and the whole preparation. Each test gets its own temporary folder, where shell stubs stand in
 * for the interpreter and the programs. A stub reports what it received through the file named by
 * ZOV_TEST_RECORD or through the preparation log, and the test compares that text with what it
 * expects. PATH and ZOV_TEST_RECORD belong to the whole process, so the fixture resets them after
 * each test.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_argv.h"
#include "launcher_files.h"
#include "launcher_prepare.h"
#include "launcher_process.h"
#include "read_file.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ReadFile;

// A folder name a user may well have: quotes, spaces and a final backslash.
constexpr const char* kOddName = "My \"Game\" v1.0 \\x\\";

void WriteText(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. The text is then on file before a
    // test runs it, and no open write handle makes the system refuse to execute it.
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        chmod(path.c_str(), 0755);
    }
}

// A program that writes its folder and then its arguments, one "[item]" a
// line, to $ZOV_TEST_RECORD, and ends with the given code.
std::string RecorderStub(int code) {
    // The first redirect truncates the record and the second appends, so a record holds just the
    // latest run. The quoted "$@" keeps an argument with blanks in one piece, and printf's %s
    // leaves backslashes alone.
    return "#!/bin/sh\npwd > \"$ZOV_TEST_RECORD\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
           "done >> \"$ZOV_TEST_RECORD\"\nexit " +
           std::to_string(code) + "\n";
}

class LauncherTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zov_launcher_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        record_ = (dir_ / "record.txt").string();
        // Child processes inherit the environment, which is how a stub learns where to write
        // without an extra argument that would spoil the comparison.
        setenv("ZOV_TEST_RECORD", record_.c_str(), 1);
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        // Some tests point PATH at a stub folder or at one that does not exist. Left that way,
        // later tests in this process would not find sh's helper programs.
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("ZOV_TEST_RECORD");
        fs::remove_all(dir_);
    }
    std::string Record() { return ReadFile(record_); }

    fs::path dir_;
    std::string record_;
    std::string old_path_;
};

// Builds the same "[item]" lines that RecorderStub writes, so an expected list can be compared
// with a record as plain text.
std::string Joined(const ZovArgv& argv) {
    std::string text;
    for (const std::string& item : argv) {
        text += "[" + item + "]\n";
    }
    return text;
}

// --- Argument vectors ----------------------------------------------------

TEST_F(LauncherTest, StepAndPlayArgumentsReachTheProgramUnchanged) {
    // All three paths hold characters that a shell or a joined command line would split or
    // unescape: a blank here, quotes in data, and quotes, blanks and a final backslash in game.
    const std::string tools = (dir_ / "tools dir").string();
    const std::string data = (dir_ / "data \"q\"").string();
    const std::string game = (dir_ / kOddName).string();
    // The expected items for each step. Step 1 takes no --title, and the data folder comes last in
    // all three rows.
    const struct {
        int step;
        std::vector<std::string> items;
    } rows[] = {
        {0, {tools + "/scripts/prepare.py", game, "--title", tools + "/src/title/CUSA58213.json",
             "--out", data}},
        {1, {tools + "/scripts/content_profile.py", game, "--out", data}},
        {2, {tools + "/scripts/link_modules.py", game, "--title",
             tools + "/src/title/CUSA58213.json", "--out", data}},
    };
    const fs::path stub = dir_ / "stub";
    WriteText(stub, RecorderStub(0), true);
    // RunHidden gets this folder as the working folder, so it must exist before the first run.
    fs::create_directories(tools);
    for (const auto& row : rows) {
        ZovArgv argv;
        ASSERT_EQ(ZovLauncherStepArgv(row.step, &argv, tools, data, game), 1);
        EXPECT_EQ(argv, row.items) << row.step;
        // The step's list starts with the script, without an interpreter. The stub takes the
        // interpreter's place in front and records everything after itself.
        argv.insert(argv.begin(), stub.string());
        int code = -1;
        ASSERT_EQ(RunHidden(argv, tools, -1, 10000, &code), 1);
        EXPECT_EQ(code, 0);
        // The first line is the stub's working folder and the rest its arguments, so one
        // comparison covers both.
        EXPECT_EQ(Record(), tools + "\n" + Joined(row.items)) << row.step;
    }
    EXPECT_STREQ(ZovLauncherStepName(1), "Reading the game's content list");
    EXPECT_STREQ(ZovLauncherStepName(3), "");

    // Starts with an old item to show that a refused call empties the list instead of leaving
    // something a caller could run by mistake.
    ZovArgv argv{"stale"};
    EXPECT_EQ(ZovLauncherStepArgv(3, &argv, tools, data, game), 0);
    EXPECT_TRUE(argv.empty());
    EXPECT_EQ(ZovLauncherStepArgv(0, &argv, tools, data, ""), 0);
    EXPECT_EQ(ZovLauncherStepArgv(0, &argv, "", data, game), 0);
    // The items with their terminators may take 4096 bytes, no more.
    const std::string fill(4096 - 6 * 1 - 60, 'g');
    const std::string short_tools = "t";
    // First build a list that surely fits, then measure it. With these values the items take 29 +
    // 4031 + 6 + 2 = 4068 bytes, each counted with its terminator.
    ASSERT_EQ(ZovLauncherStepArgv(1, &argv, short_tools, "d", fill), 1);
    std::size_t total = 0;
    for (const std::string& item : argv) {
        total += item.size() + 1;
    }
    // Pads the game path by the 28 bytes still free, which makes the total exactly 4096. That is
    // accepted, and the one byte more below gives 4097 and is refused.
    const std::string exact = fill + std::string(4096 - total, 'g');
    EXPECT_EQ(ZovLauncherStepArgv(1, &argv, short_tools, "d", exact), 1);
    EXPECT_EQ(ZovLauncherStepArgv(1, &argv, short_tools, "d", exact + "g"), 0);
    EXPECT_TRUE(argv.empty());
}

TEST_F(LauncherTest, PlayArgumentsNameOnlyTheFilesThatExist) {
    const std::string data = (dir_ / "game-data").string();
    const std::string game = (dir_ / kOddName).string();
    ZovArgv argv;
    EXPECT_EQ(ZovLauncherPlayArgv(&argv, data, game), 0);  // no boot file
    WriteText(data + "/boot-linked.bin", "b");
    // The boot file exists by now, so it is the empty game path alone that causes this refusal.
    EXPECT_EQ(ZovLauncherPlayArgv(&argv, data, ""), 0);
    ASSERT_EQ(ZovLauncherPlayArgv(&argv, data, game), 1);
    EXPECT_EQ(argv, (ZovArgv{data + "/boot-linked.bin", "--app0", game}));
    WriteText(data + "/content.bin", "c");
    ASSERT_EQ(ZovLauncherPlayArgv(&argv, data, game), 1);
    EXPECT_EQ(argv, (ZovArgv{data + "/boot-linked.bin", "--app0", game, "--content-profile",
                             data + "/content.bin"}));
    // This file is made after content.bin, yet its option comes first in the list: the order is
    // fixed and does not follow the files' age.
    WriteText(data + "/import-aliases.txt", "i");
    ASSERT_EQ(ZovLauncherPlayArgv(&argv, data, game), 1);
    EXPECT_EQ(argv, (ZovArgv{data + "/boot-linked.bin", "--app0", game, "--import-aliases",
                             data + "/import-aliases.txt", "--content-profile",
                             data + "/content.bin"}));
}

// --- Folders and files -----------------------------------------------------

TEST_F(LauncherTest, FoldersStampAndPreparedState) {
    const fs::path bin = dir_ / "root" / "bin";
    // With no scripts/prepare.py beside the launcher, the tools folder is the parent of the
    // launcher's folder. Once the script is written into bin below, bin itself becomes the tools
    // folder.
    fs::create_directories(bin);
    ZovLauncherFolders folders = ZovLauncherFoldersOf((bin / "ZovLauncher").string());
    EXPECT_EQ(folders.launcher, bin.string());
    EXPECT_EQ(folders.tools, (dir_ / "root").string());
    EXPECT_EQ(folders.data, (bin / "game-data").string());
    WriteText(bin / "scripts" / "prepare.py", "");
    folders = ZovLauncherFoldersOf((bin / "ZovLauncher").string());
    EXPECT_EQ(folders.tools, bin.string());

    const std::string game = (dir_ / kOddName).string();
    // The folder does not exist yet. It counts as a game folder once it holds eboot.bin.
    EXPECT_EQ(ZovLauncherIsGameDir(game), 0);
    EXPECT_EQ(ZovLauncherIsGameDir(""), 0);
    WriteText(fs::path(game) / "eboot.bin", "e");
    EXPECT_EQ(ZovLauncherIsGameDir(game), 1);

    const std::string data = folders.data;
    fs::create_directories(data);
    ASSERT_EQ(ZovLauncherWriteStamp(data, game), 1);
    EXPECT_EQ(ReadFile(data + "/prepared.stamp"), "v1\n" + game + "\n");
    // The stamp alone is not enough: the three files the last step makes must be there too. They
    // are added so that content.bin is the last one absent.
    WriteText(data + "/boot-linked.bin", "b");
    WriteText(data + "/import-aliases.txt", "i");
    EXPECT_EQ(ZovLauncherPrepared(data, game), 0);  // no content.bin
    WriteText(data + "/content.bin", "c");
    EXPECT_EQ(ZovLauncherPrepared(data, game), 1);
    EXPECT_EQ(ZovLauncherPrepared(data, game + "/"), 0);  // another spelling
    EXPECT_EQ(ZovLauncherPrepared(data, ""), 0);
    EXPECT_EQ(ZovLauncherPrepared("", game), 0);
    ASSERT_EQ(ZovLauncherClearStamp(data), 1);
    // Clearing a stamp that is already gone still succeeds, so a caller need not check for it
    // first.
    EXPECT_EQ(ZovLauncherClearStamp(data), 1);
    EXPECT_EQ(ZovLauncherPrepared(data, game), 0);
}

TEST_F(LauncherTest, InterpreterShipsWithTheLauncherOrIsProbedOnPath) {
    const fs::path stubs = dir_ / "stubs";
    // Three candidates with different answers: python fails the probe, python3 passes only if
    // given exactly this command, and py accepts anything. Choosing python3 therefore shows that
    // the probe's text is right and that python3 is preferred to py.
    WriteText(stubs / "python", "#!/bin/sh\nexit 1\n", true);
    WriteText(stubs / "python3", "#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = \"import sys; "
                                 "sys.exit(0 if sys.version_info[0] >= 3 else 1)\" ]\n",
              true);
    WriteText(stubs / "py", "#!/bin/sh\nexit 0\n", true);
    // PATH holds nothing but the stubs, so an installed Python cannot answer. The stubs still run,
    // as they name /bin/sh in full and use only its built-in commands.
    setenv("PATH", stubs.c_str(), 1);
    const fs::path launcher = dir_ / "launcher";
    std::string interpreter;
    ASSERT_EQ(ZovLauncherInterpreter(launcher.string(), &interpreter), 1);
    EXPECT_EQ(interpreter, "python3");

    fs::remove(stubs / "python3");
    ASSERT_EQ(ZovLauncherInterpreter(launcher.string(), &interpreter), 1);
    EXPECT_EQ(interpreter, "py");

    // The stubs' py is still on PATH, so this shows that the interpreter in the launcher's own
    // folder wins. It is returned as a full path, not as a bare name.
    WriteText(launcher / "python" / "bin" / "python3", "", true);
    ASSERT_EQ(ZovLauncherInterpreter(launcher.string(), &interpreter), 1);
    EXPECT_EQ(interpreter, (launcher / "python/bin/python3").string());

    // Neither source is left: this PATH folder was never made, and the other launcher folder has
    // no python in it.
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(ZovLauncherInterpreter((dir_ / "elsewhere").string(), &interpreter), 0);
}

// The stub above only compares the probe's text. Here a real interpreter has to run it, so the
// test needs python3 in /usr/bin or /bin.
TEST_F(LauncherTest, RealPythonAnswersTheProbe) {
    // Debian's own python3, not a developer's version-manager shims.
    setenv("PATH", "/usr/bin:/bin", 1);
    std::string interpreter;
    ASSERT_EQ(ZovLauncherInterpreter((dir_ / "launcher").string(), &interpreter), 1);
    EXPECT_EQ(interpreter, "python3");
}

// --- Running programs ------------------------------------------------------

TEST_F(LauncherTest, RunHiddenReportsExitCodesSignalsAndRedirects) {
    const std::string log = (dir_ / "log.txt").string();
    // O_CLOEXEC keeps a child from inheriting this descriptor by accident, so text reaches the log
    // only if RunHidden redirects the child's output to it.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A program ended by a signal is reported as a shell would do it, as 128 plus the signal's
    // number: 143 for SIGTERM, which is 15.
    const struct {
        const char* script;
        int code;
    } rows[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"read line && exit 5; echo stdin-empty; exit 0", 0},  // stdin is /dev/null
    };
    for (const auto& row : rows) {
        int code = -1;
        ASSERT_EQ(RunHidden({"/bin/sh", "-c", row.script}, "", fd, 10000, &code), 1) << row.script;
        EXPECT_EQ(code, row.code) << row.script;
    }
    int code = -1;
    // The bare name sh is looked up on PATH. Both output streams go to the one descriptor, whose
    // offset moves on from run to run, so the log keeps the text in order.
    ASSERT_EQ(RunHidden({"sh", "-c", "pwd; echo to-err >&2"}, dir_.string(), fd, 10000, &code), 1);
    close(fd);
    EXPECT_EQ(ReadFile(log), "stdin-empty\n" + dir_.string() + "\nto-err\n");
    EXPECT_EQ(RunHidden({(dir_ / "missing").string()}, "", -1, 1000, &code), 0);
    EXPECT_EQ(RunHidden({}, "", -1, 1000, &code), 0);
}

TEST_F(LauncherTest, TimedOutStepTakesItsChildrenWithIt) {
    // The shell starts a child of its own, records the child's process id and waits. Ending only
    // the shell would leave the sleep running.
    const std::string script = "sleep 30 & echo $! > \"$ZOV_TEST_RECORD\"; wait";
    const auto start = std::chrono::steady_clock::now();
    int code = -1;
    EXPECT_EQ(RunHidden({"/bin/sh", "-c", script}, "", -1, 500, &code), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the limit of 500 ms was really waited for, with a little slack.
    // The upper one lies far below the 30 seconds of the sleep.
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    const std::string child = Record();
    ASSERT_FALSE(child.empty());
    // The child is gone (or an unreaped zombie of whoever adopted it).
    for (int tries = 0; tries < 200; ++tries) {
        const std::string stat = ReadFile("/proc/" + std::to_string(std::stoi(child)) + "/stat");
        // The state letter stands two places after the closing parenthesis of the program's name.
        // The search runs from the end because the name may hold parentheses itself. In "4711
        // (sleep) Z" the parenthesis is at 11 and the Z at 13.
        const std::size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z')) {
            return;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "the step's child " << child << " still runs";
}

TEST_F(LauncherTest, SpawnDetachesAndReportsTheErrno) {
    const fs::path stub = dir_ / "zovrun";
    WriteText(stub, RecorderStub(0), true);
    int error = 0;
    ASSERT_EQ(ZovLauncherSpawn(stub.string(), {"a b", "\"c\""}, dir_.string(), &error), 1);
    // The spawn does not wait for the program, so poll for up to about five seconds. Waiting for
    // the last argument avoids comparing a half-written record.
    for (int tries = 0; tries < 500 && Record().find("[\"c\"]") == std::string::npos; ++tries) {
        usleep(10000);
    }
    EXPECT_EQ(Record(), dir_.string() + "\n[a b]\n[\"c\"]\n");
    ReapStartedChildren();

    // A missing program is named as missing; any other failure gives the
    // system's reason.
    EXPECT_EQ(ZovLauncherSpawn((dir_ / "zovprefs").string(), {}, dir_.string(), &error), 0);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(ZovLauncherStartFailureText("zovprefs", error),
              "Could not start zovprefs (error 2).\nzovprefs is missing from the launcher's "
              "folder.");
    // The error is passed in directly, as only the wording is tested here.
    EXPECT_EQ(ZovLauncherStartFailureText("zovrun", EACCES),
              "Could not start zovrun (error 13).\nPermission denied.");
}

// --- The preparation worker -----------------------------------------------

class PrepareTest : public LauncherTest {
protected:
    void SetUp() override {
        // The base must run first, because it makes dir_, from which both paths below are built.
        LauncherTest::SetUp();
        folders_ = ZovLauncherFoldersOf((dir_ / "bin" / "ZovLauncher").string());
        game_ = (dir_ / kOddName).string();
        WriteText(fs::path(game_) / "eboot.bin", "e");
    }
    // A bundled interpreter stub: runs as the "script" the first argument
    // names, failing for the script named fail; link_modules.py writes the
    // three files into the --out folder.
    void Interpreter(const std::string& fail) {
        // The loop "for out" leaves the last argument in $out, which is the --out folder in each
        // step's list. The closing exit 0 is needed: for the other scripts the test before touch
        // is false and would otherwise become the stub's exit code.
        WriteText(fs::path(folders_.launcher) / "python" / "bin" / "python3",
                  "#!/bin/sh\nscript=$(basename \"$1\")\necho ran $script $(pwd)\n"
                  "[ \"$script\" = \"" + fail + "\" ] && exit 1\n"
                  "for out; do :; done\n"
                  "[ \"$script\" = link_modules.py ] && touch \"$out/boot-linked.bin\" "
                  "\"$out/import-aliases.txt\" \"$out/content.bin\"\nexit 0\n",
                  true);
    }
    ZovLauncherFolders folders_;
    std::string game_;
    std::vector<int> steps_;
    // Collects the step numbers in the order they are announced, for the tests to compare
    // afterwards.
    std::function<void(int)> on_step_ = [this](int step) { steps_.push_back(step); };
};

TEST_F(PrepareTest, AllStepsRunInTheToolsFolderAndStampTheGame) {
    // No script has this name, so each step succeeds.
    Interpreter("none");
    const ZovPrepareOutcome outcome = ZovLauncherPrepare(folders_, game_, on_step_);
    EXPECT_EQ(outcome.ok, 1);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(steps_, (std::vector<int>{0, 1, 2}));
    // One log gathers the output of all three steps, and the folder on each line shows where that
    // step ran.
    EXPECT_EQ(ReadFile(folders_.data + "/prepare.log"),
              "ran prepare.py " + folders_.tools + "\nran content_profile.py " + folders_.tools +
                  "\nran link_modules.py " + folders_.tools + "\n");
    EXPECT_EQ(ZovLauncherPrepared(folders_.data, game_), 1);
}

TEST_F(PrepareTest, FailingStepNamesItselfAndTheLogAndLeavesNoStamp) {
    Interpreter("content_profile.py");
    const ZovPrepareOutcome outcome = ZovLauncherPrepare(folders_, game_, on_step_);
    EXPECT_EQ(outcome.ok, 0);
    EXPECT_EQ(outcome.error,
              "Preparing the game failed at step 2 of 3 (the script reported an error).\n"
              "The details are in:\n" +
                  folders_.data + "/prepare.log");
    // Steps count from 0 here and from 1 in the message, so step 1 is "step 2 of 3". It was
    // announced before it failed, and step 2 was never begun.
    EXPECT_EQ(steps_, (std::vector<int>{0, 1}));
    EXPECT_FALSE(fs::exists(folders_.data + "/prepared.stamp"));

    // A script that runs over the limit did not finish.
    WriteText(fs::path(folders_.launcher) / "python" / "bin" / "python3", "#!/bin/sh\nsleep 30\n",
              true);
    // A limit of 200 ms replaces the default, so the sleeping script is stopped early and the
    // message gives a different reason than for a failing script.
    const ZovPrepareOutcome late = ZovLauncherPrepare(folders_, game_, on_step_, 200);
    EXPECT_NE(late.error.find("step 1 of 3 (it did not finish)"), std::string::npos);

    setenv("PATH", (dir_ / "empty").c_str(), 1);
    // The bundled interpreter must go as well, since it would be found without PATH.
    fs::remove_all(fs::path(folders_.launcher) / "python");
    const ZovPrepareOutcome none = ZovLauncherPrepare(folders_, game_, on_step_);
    EXPECT_EQ(none.ok, 0);
    EXPECT_TRUE(none.error.starts_with("Python 3 is needed for the one-time preparation"));
}

} // namespace
