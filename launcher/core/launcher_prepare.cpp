/*
 * Runs the preparation scripts one after another with a Python 3 interpreter and turns the result
 * into an outcome with a message. The interpreter is found first, then the data folder and log are
 * made, and each script must exit with 0 before the next one starts. The stamp is written after
 * the last script, so a failed run doesn't write one.
 */
#include "launcher_prepare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "launcher_argv.h"
#include "launcher_process.h"

namespace {

constexpr int kProbeLimitMs = 20'000;
constexpr const char* kProbeCode = "import sys; sys.exit(0 if sys.version_info[0] >= 3 else 1)";
constexpr const char* kNoPython =
    "Python 3 is needed for the one-time preparation of the game.\n"
    "Please install Python 3, make sure it is on PATH, and try again.";

std::string StepFailure(int step, const char* reason, const std::string& log) {
    char text[4096];
    std::snprintf(text, sizeof text,
                  "Preparing the game failed at step %d of %d (%s).\nThe details are in:\n%s",
                  step + 1, kZovPrepareSteps, reason, log.c_str());
    return text;
}

} // namespace

int ZovLauncherInterpreter(const std::string& launcher, std::string* interpreter) {
    if (JoinExists(launcher, "python/bin/python3")) {
        *interpreter = launcher + "/python/bin/python3";
        return 1;
    }
    for (const char* name : {"python", "python3", "py"}) {
        int code = -1;
        // A name that can't be started, or that runs past 20 seconds, leaves code at -1 and the
        // next name is tried.
        if (RunHidden({name, "-c", kProbeCode}, "", -1, kProbeLimitMs, &code) && code == 0) {
            *interpreter = name;
            return 1;
        }
    }
    interpreter->clear();
    return 0;
}

ZovPrepareOutcome ZovLauncherPrepare(const ZovLauncherFolders& folders, const std::string& game,
                                     const std::function<void(int step)>& on_step,
                                     int step_limit_ms) {
    std::string interpreter;
    if (!ZovLauncherInterpreter(folders.launcher, &interpreter)) {
        return {0, kNoPython};
    }
    // An error here isn't reported at once: without the folder the stamp can't be written, and the
    // outcome is 0.
    std::error_code ignored;
    std::filesystem::create_directories(folders.data, ignored);
    const std::string log_path = folders.data + "/prepare.log";
    // Without a log the steps still run, their output unkept.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    on_step(0);
    std::string error;
    for (int step = 0; step < kZovPrepareSteps; ++step) {
        ZovArgv argv;
        if (!ZovLauncherStepArgv(step, &argv, folders.tools, folders.data, game)) {
            char text[96];
            std::snprintf(text, sizeof text, "The preparation command is too long (step %d).",
                          step + 1);
            error = text;
            break;
        }
        // The interpreter becomes argv[0], the program RunHidden looks up; the 4096-byte check was
        // made without it.
        argv.insert(argv.begin(), interpreter);
        int code = 0;
        const int ran = RunHidden(argv, folders.tools, log, step_limit_ms, &code);
        if (!ran || code != 0) {
            if (log >= 0) {
                close(log);
            }
            return {0, StepFailure(step, ran ? "the script reported an error" : "it did not finish",
                                   log_path)};
        }
        // Step 0 was announced before the loop, so finishing steps 0 and 1 announces 1 and 2, and
        // finishing the last announces nothing.
        if (step + 1 < kZovPrepareSteps) {
            on_step(step + 1);
        }
    }
    if (log >= 0) {
        close(log);
    }
    // The stamp is tried only when no error was recorded; if writing it fails, the outcome has an
    // empty error text.
    if (!error.empty() || !ZovLauncherWriteStamp(folders.data, game)) {
        return {0, error};
    }
    // Exit codes alone don't prove that the output exists, so the files and the stamp are checked
    // once more.
    return {ZovLauncherPrepared(folders.data, game), ""};
}
